// The argument readers, results and request log that every tool handler shares.
#include "mcp/McpToolset.hpp"

#include "common/util/Errors.hpp"
#include "mcp/JsonPrettyPrinter.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace mcp {
namespace {

using Json = McpToolset::Json;
using common::util::IllegalArgumentException;
using common::util::NumberFormatException;

std::atomic<bool> requestLogSwitch{false};
std::atomic<bool> stdioFlag{false};
std::mutex requestLogMutex; // one entry at a time on standard error

// The entry for the key, or null when the map has none or holds a JSON null there.
const Json* present(const Json& args, const std::string& key) {
    if (!args.is_object()) return nullptr;
    const auto it = args.find(key);
    return it == args.end() || it->is_null() ? nullptr : &*it;
}

// Text as it is, whole numbers in decimal, booleans as words, anything else compact JSON.
std::string textForm(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
    if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
    if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Bytes of the white-space character at text[i], 0 when there is none: the
// ASCII blanks and separators and the Unicode spaces, the non-breaking ones
// (U+00A0, U+2007, U+202F) excepted, so that those count as content.
std::size_t whiteSpaceAt(std::string_view text, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D) || (b0 >= 0x1C && b0 <= 0x1F)) return 1;
    if (text.size() - i < 3) return 0;
    const auto b1 = static_cast<unsigned char>(text[i + 1]);
    const auto b2 = static_cast<unsigned char>(text[i + 2]);
    const bool space = (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80)                         // U+1680
                       || (b0 == 0xE2 && b1 == 0x80 && b2 >= 0x80 && b2 <= 0x8A && b2 != 0x87) // U+2000..U+200A
                       || (b0 == 0xE2 && b1 == 0x80 && (b2 == 0xA8 || b2 == 0xA9))      // U+2028, U+2029
                       || (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F)                      // U+205F
                       || (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80);                     // U+3000
    return space ? 3 : 0;
}

bool blank(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = whiteSpaceAt(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

[[noreturn]] void notANumber(const std::string& text) {
    throw NumberFormatException("For input string: \"" + text + "\"");
}

// A decimal integer with an optional sign and nothing else; out of range fails.
template <class T>
T parseDecimal(const std::string& text) {
    using U = std::make_unsigned_t<T>;
    std::size_t i = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) i = 1;
    if (i == text.size()) notANumber(text);
    const U limit = negative ? static_cast<U>(std::numeric_limits<T>::max()) + 1u
                             : static_cast<U>(std::numeric_limits<T>::max());
    U magnitude = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') notANumber(text);
        const U digit = static_cast<U>(c - '0');
        if (magnitude > (limit - digit) / 10) notANumber(text);
        magnitude = static_cast<U>(magnitude * 10 + digit);
    }
    return static_cast<T>(negative ? static_cast<U>(U{0} - magnitude) : magnitude); // modular, as C++20 defines
}

// Numbers out of T's range fail rather than wrap or clamp; fractions are cut toward zero.
template <class T>
T integerArg(const Json& args, const std::string& key, T defaultValue) {
    const Json* value = present(args, key);
    if (value == nullptr) return defaultValue;
    if (value->is_number_unsigned()) {
        const auto n = value->get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) notANumber(std::to_string(n));
        return static_cast<T>(n);
    }
    if (value->is_number_integer()) {
        const auto n = value->get<std::int64_t>();
        if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max()) notANumber(std::to_string(n));
        return static_cast<T>(n);
    }
    if (value->is_number_float()) {
        const double whole = std::trunc(value->get<double>());
        const double lowest = static_cast<double>(std::numeric_limits<T>::min()); // -2^(bits-1), exact
        if (!(whole >= lowest && whole < -lowest)) notANumber(value->dump()); // NaN fails too
        return static_cast<T>(whole);
    }
    const std::string text = textForm(*value);
    if (blank(text)) return defaultValue;
    return parseDecimal<T>(text);
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

Json redactedList(const Json& list) {
    Json copy = Json::array();
    for (const Json& element : list) {
        if (element.is_object()) {
            copy.push_back(McpToolset::redacted(element));
        } else if (element.is_array()) {
            copy.push_back(redactedList(element)); // a list of lists may hold maps too
        } else {
            copy.push_back(element);
        }
    }
    return copy;
}

// Retries interrupted and partial writes; gives up silently otherwise, as the
// request log must never fail a call.
void writeFully(int fd, std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

} // namespace

void McpToolset::setFlags(bool debugRequests, bool stdio) {
    stdioFlag.store(stdio, std::memory_order_release);
    requestLogSwitch.store(debugRequests, std::memory_order_release); // last: who sees it on sees the transport
}

bool McpToolset::requestLogEnabled() {
    return requestLogSwitch.load(std::memory_order_acquire);
}

bool McpToolset::stdioTransport() {
    return stdioFlag.load(std::memory_order_acquire);
}

const McpToolset::Json& McpToolset::toolArgs(const std::string& toolName, const Json& arguments) {
    // Lent, not copied: a write's data can be megabytes.
    static const Json none = Json::object();
    const Json& args = arguments.is_null() ? none : arguments;
    debugToolRequest(toolName, args);
    return args;
}

void McpToolset::debugToolRequest(const std::string& toolName, const Json& arguments) {
    if (!requestLogEnabled()) return;
    const std::string entry = std::string("[zentrope-mcp][") + (stdioTransport() ? "STDIO" : "HTTP") +
                              "] tool request=" + toolName + " arguments=" + asJson(redacted(arguments)) + "\n";
    std::scoped_lock lock(requestLogMutex);
    writeFully(STDERR_FILENO, entry);
}

Json McpToolset::redacted(const Json& arguments) {
    Json copy = Json::object();
    if (!arguments.is_object()) return copy;
    // Recursion follows the nesting, which the protocol layer's parser caps.
    for (auto it = arguments.begin(); it != arguments.end(); ++it) {
        const Json& value = it.value();
        if (isSensitiveKey(it.key())) {
            copy[it.key()] = "<redacted>";
        } else if (value.is_object()) {
            copy[it.key()] = redacted(value);
        } else if (value.is_array()) {
            copy[it.key()] = redactedList(value);
        } else {
            copy[it.key()] = value;
        }
    }
    return copy;
}

bool McpToolset::isSensitiveKey(const std::string& key) {
    static constexpr std::string_view MARKERS[] = {"password", "passphrase", "token",
                                                   "secret",   "privatekey", "devicecode"};
    std::string lower = key;
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (std::string_view marker : MARKERS) {
        if (lower.find(marker) != std::string::npos) return true;
    }
    return false;
}

std::optional<std::string> McpToolset::stringArg(const Json& args, const std::string& key, bool required) {
    const Json* value = present(args, key);
    if (value == nullptr) {
        if (required) throw IllegalArgumentException("Missing required argument: " + key);
        return std::nullopt;
    }
    std::string text = textForm(*value);
    if (required && blank(text)) throw IllegalArgumentException("Blank argument: " + key);
    return text;
}

const std::string& McpToolset::requiredText(const Json& args, const std::string& key, std::string& converted) {
    const Json* value = present(args, key);
    if (value == nullptr || !value->is_string()) return converted = *stringArg(args, key, true);
    const std::string& text = value->get_ref<const std::string&>();
    if (blank(text)) throw IllegalArgumentException("Blank argument: " + key);
    return text;
}

int32_t McpToolset::intArg(const Json& args, const std::string& key, int32_t defaultValue) {
    return integerArg<int32_t>(args, key, defaultValue);
}

int64_t McpToolset::longArg(const Json& args, const std::string& key, int64_t defaultValue) {
    return integerArg<int64_t>(args, key, defaultValue);
}

bool McpToolset::boolArg(const Json& args, const std::string& key, bool defaultValue) {
    const Json* value = present(args, key);
    if (value == nullptr) return defaultValue;
    if (value->is_boolean()) return value->get<bool>();
    return equalsIgnoreCase(textForm(*value), "true");
}

Json McpToolset::mapArg(const Json& args, const std::string& key) {
    const Json* value = present(args, key);
    if (value == nullptr) return Json::object();
    if (!value->is_object()) throw IllegalArgumentException("Argument must be an object: " + key);
    return *value;
}

McpToolset::CallToolResult McpToolset::ok(const Json& map) {
    CallToolResult result = CallToolResult::text(asJson(map), false);
    result.structuredContent = map;
    return result;
}

McpToolset::CallToolResult McpToolset::ok(Json&& map) {
    CallToolResult result = CallToolResult::text(asJson(map), false);
    result.structuredContent = std::move(map);
    return result;
}

McpToolset::CallToolResult McpToolset::error(const std::string& message) {
    return CallToolResult::text(message, true);
}

std::string McpToolset::asJson(const Json& value) {
    try {
        return JsonPrettyPrinter::write(value);
    } catch (const IllegalArgumentException&) {
        return value.dump(-1, ' ', false, Json::error_handler_t::replace); // the plain form never refuses
    }
}

McpToolset::CallToolResult McpToolset::closeResult(const std::string& kind, bool closed) {
    if (!closed) return error(kind + " handle not found or close failed");
    Json body = Json::object();
    body["closed"] = true;
    body["type"] = kind;
    return ok(body);
}

McpToolset::CallToolResult McpToolset::failure(const std::string& toolName, const std::exception& e) {
    const char* message = e.what();
    return error(toolName + " failed: " + (message == nullptr || *message == '\0' ? "null" : message));
}

McpToolset::CallToolResult McpToolset::unknownHandle(const std::string& key, const std::string& id) {
    return error("Unknown " + key + ": " + id);
}

} // namespace mcp

namespace mcp {

bool McpToolset::isBlank(std::string_view text) {
    return blank(text);
}

std::string McpToolset::stringArgOr(const Json& args, const std::string& key, const std::string& fallback) {
    const std::optional<std::string> text = stringArg(args, key, false);
    return !text || blank(*text) ? fallback : *text;
}

} // namespace mcp

// The check of names and hosts that every call passes before its handler.
namespace mcp {
namespace {

using Kind = McpToolset::ArgumentKind;

// Every string argument of the catalogue. A tool's own row wins over the row
// for every tool (tool null). registerTools refuses a catalogue with a string
// argument that has no row here, so no tool goes without the check.
struct KindRow {
    const char* tool;
    const char* key;
    Kind kind;
};
constexpr KindRow KINDS[] = {
    // Ids of what this process registered: looked up in a map, never sent.
    {nullptr, "sshHandle", Kind::HANDLE},
    {nullptr, "socketHandle", Kind::HANDLE},
    {nullptr, "socketListenerHandle", Kind::HANDLE},
    {nullptr, "shellHandle", Kind::HANDLE},
    {nullptr, "sftpHandle", Kind::HANDLE},
    {nullptr, "sftpFileHandle", Kind::HANDLE},
    {nullptr, "tunnelHandle", Kind::HANDLE},
    // Hosts: resolved here or by the server, and looked up in known_hosts.
    // A blank bind address of socket_listen_open is its loopback default.
    {nullptr, "host", Kind::HOST},
    {nullptr, "destinationAddress", Kind::HOST},
    {nullptr, "bindAddress", Kind::HOST},
    {"tunnel_open_local", "bindAddress", Kind::BIND_HOST},
    {"tunnel_open_remote", "bindAddress", Kind::BIND_HOST},
    // Names and paths: opened, resolved or sent as text where a NUL ends it
    // (C strings, SFTP and SCP paths, exec and pty requests, URLs).
    {nullptr, "username", Kind::NAME},
    {nullptr, "privateKeyPath", Kind::NAME},
    {nullptr, "serverUrl", Kind::NAME},
    {nullptr, "torvaneServer", Kind::NAME},
    {nullptr, "deviceId", Kind::NAME},
    {nullptr, "command", Kind::NAME},
    {nullptr, "term", Kind::NAME},
    {nullptr, "protocol", Kind::NAME},
    {nullptr, "path", Kind::NAME},
    {nullptr, "remotePath", Kind::NAME},
    {nullptr, "localPath", Kind::NAME},
    {nullptr, "oldPath", Kind::NAME},
    {nullptr, "newPath", Kind::NAME},
    {nullptr, "target", Kind::NAME},
    {nullptr, "linkPath", Kind::NAME},
    {nullptr, "owner", Kind::NAME},
    {nullptr, "group", Kind::NAME},
    {nullptr, "filter", Kind::NAME},
    {nullptr, "bindPath", Kind::NAME},
    {nullptr, "destinationPath", Kind::NAME},
    // Payloads: bytes, secrets, values that travel encoded (forms, JSON
    // bodies) and a mode text parsed here.
    {nullptr, "data", Kind::PAYLOAD},
    {nullptr, "password", Kind::PAYLOAD},
    {nullptr, "privateKeyPassphrase", Kind::PAYLOAD},
    {nullptr, "deviceCode", Kind::PAYLOAD},
    {nullptr, "clientId", Kind::PAYLOAD},
    {nullptr, "scope", Kind::PAYLOAD},
    {nullptr, "deviceName", Kind::PAYLOAD},
    {nullptr, "verificationUri", Kind::PAYLOAD},
    {nullptr, "userCode", Kind::PAYLOAD},
    {nullptr, "torvaneCertificateType", Kind::PAYLOAD},
    {nullptr, "torvaneTimezone", Kind::PAYLOAD},
    {nullptr, "permissions", Kind::PAYLOAD},
};

struct NameArgument {
    std::string key;
    Kind kind;
};
using NameTable = std::unordered_map<std::string, std::vector<NameArgument>>;

// Per tool, its name and host arguments in the schema's order.
const NameTable& nameTable() {
    static const NameTable table = [] {
        NameTable built;
        for (const auto& entry : McpToolset::catalogue()) {
            auto& names = built[entry.name];
            const Json schema = Json::parse(entry.schema);
            for (const auto& [key, property] : schema.at("properties").items()) {
                if (property.value("type", "") != "string") continue;
                const auto kind = McpToolset::argumentKind(entry.name, key);
                if (!kind)
                    throw std::logic_error("No argument kind for " + key + " of tool " + std::string(entry.name));
                if (*kind != Kind::HANDLE && *kind != Kind::PAYLOAD) names.push_back({key, *kind});
            }
        }
        return built;
    }();
    return table;
}

bool isNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
}

constexpr std::size_t MAX_NAME_BYTES = 253;
constexpr std::size_t MAX_SHOWN_BYTES = 256;

// An IPv4 or IPv6 address (an IPv6 one with an optional zone) as inet_ntop writes it.
std::optional<std::string> normalisedAddress(std::string_view text) {
    std::string_view zone;
    if (const auto percent = text.find('%'); percent != std::string_view::npos) {
        zone = text.substr(percent + 1);
        text = text.substr(0, percent);
        if (zone.empty() || !std::all_of(zone.begin(), zone.end(), isNameCharacter)) return std::nullopt;
    }
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    const std::string address(text);
    char written[INET6_ADDRSTRLEN] = {};
    in6_addr v6{};
    if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1 && ::inet_ntop(AF_INET6, &v6, written, sizeof written)) {
        std::string out = written;
        if (!zone.empty()) out.append("%").append(zone);
        return out;
    }
    in_addr v4{};
    if (zone.empty() && ::inet_pton(AF_INET, address.c_str(), &v4) == 1 &&
        ::inet_ntop(AF_INET, &v4, written, sizeof written))
        return std::string(written);
    return std::nullopt;
}

// Letters, digits, '-', '_' and '.', lower-cased, without its one trailing dot.
std::optional<std::string> normalisedName(std::string_view name) {
    if (name.ends_with('.')) name.remove_suffix(1);
    if (name.empty() || name.size() > MAX_NAME_BYTES || name.ends_with('.')) return std::nullopt;
    std::string out;
    out.reserve(name.size());
    for (const char c : name) {
        if (!isNameCharacter(c)) return std::nullopt;
        out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out;
}

// At most 256 bytes, cut at a character's start; NULs and control characters as \xNN.
std::string shown(std::string_view text) {
    std::size_t end = std::min(text.size(), MAX_SHOWN_BYTES);
    while (end > 0 && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (const char c : text.substr(0, end)) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) {
            out += "\\x";
            out += HEX[b >> 4];
            out += HEX[b & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace

std::optional<McpToolset::ArgumentKind> McpToolset::argumentKind(std::string_view toolName, std::string_view key) {
    std::optional<ArgumentKind> kind;
    for (const KindRow& row : KINDS) {
        if (key != row.key) continue;
        if (row.tool == nullptr) kind = kind.value_or(row.kind);
        else if (toolName == row.tool) return row.kind;
    }
    return kind;
}

std::optional<std::string> McpToolset::normalisedHost(std::string_view host) {
    if (host.find('\0') != std::string_view::npos) return std::nullopt; // the C functions would stop there
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (auto address = normalisedAddress(bracketed ? host.substr(1, host.size() - 2) : host)) return address;
    if (bracketed) return std::nullopt; // brackets hold addresses only
    return normalisedName(host);
}

McpToolset::NameCheck McpToolset::checkNames(const std::string& toolName, const Json& args) {
    NameCheck check;
    const auto found = nameTable().find(toolName);
    if (found == nameTable().end() || !args.is_object()) return check;
    // Only the tunnels have a protocol; over Unix sockets their TCP members are not read.
    const Json* protocol = present(args, "protocol");
    const bool unixSockets =
        protocol && protocol->is_string() && equalsIgnoreCase(protocol->get_ref<const std::string&>(), "unix");
    for (const NameArgument& name : found->second) {
        const Json* value = present(args, name.key);
        if (value == nullptr || !value->is_string()) continue; // the schema check answered other types
        const std::string& text = value->get_ref<const std::string&>();
        if (text.find('\0') != std::string::npos) {
            check.refusal = error(toolName + " failed: " + name.key + " must not hold a NUL character");
            return check;
        }
        if (name.kind == Kind::NAME || unixSockets || blank(text)) continue;
        if (name.kind == Kind::BIND_HOST && text == "*") continue;
        const std::optional<std::string> host = normalisedHost(text);
        if (!host) {
            check.refusal = error(toolName + " failed: " + name.key + " is not a host name or address: " + shown(text));
            return check;
        }
        if (*host == text) continue;
        if (!check.arguments) check.arguments = args; // only the connecting tools get here: small maps
        (*check.arguments)[name.key] = *host;
    }
    return check;
}

} // namespace mcp
