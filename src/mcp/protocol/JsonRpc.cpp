#include "mcp/protocol/JsonRpc.hpp"

#include "mcp/protocol/JsonPlainText.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mcp::protocol {

McpError::McpError(int code, const std::string& message, Json data)
    : std::runtime_error(message), code_(code), data_(std::move(data)) {}

namespace JsonRpc {
namespace {

constexpr std::size_t kMaxDetail = 160; // parse details may quote input: keep them short
constexpr const char* kParseError = "Parse error";

std::string parseDetail(const nlohmann::json::exception& e) {
    std::string text = e.what();
    // Drop the "[json.exception.parse_error.101] " prefix: an implementation detail.
    if (const auto close = text.find("] "); text.rfind("[json.exception.", 0) == 0 && close != std::string::npos)
        text.erase(0, close + 2);
    if (text.size() > kMaxDetail) text = text.substr(0, kMaxDetail) + "...";
    return text;
}

// An object with room for its members, put in one by one: a braced list builds
// each member as a two-element array first, and every answer is built here.
Json objectWithRoom(std::size_t members) {
    Json object = Json::object();
    object.get_ref<Json::object_t&>().reserve(members);
    return object;
}

Json envelope(std::size_t members) {
    Json message = objectWithRoom(members);
    message["jsonrpc"] = "2.0";
    return message;
}

} // namespace

Json request(const Json& id, const std::string& method, Json params) {
    Json message = envelope(4);
    message["id"] = id;
    message["method"] = method;
    if (!params.is_null()) message["params"] = std::move(params);
    return message;
}

Json notification(const std::string& method, Json params) {
    Json message = envelope(3);
    message["method"] = method;
    if (!params.is_null()) message["params"] = std::move(params);
    return message;
}

Json result(const Json& id, Json result) {
    Json message = envelope(3);
    message["id"] = id;
    message["result"] = std::move(result);
    return message;
}

Json error(const Json& id, int code, const std::string& message, const Json& data) {
    Json body = objectWithRoom(3);
    body["code"] = code;
    body["message"] = message;
    if (!data.is_null()) body["data"] = data;
    Json answer = envelope(3);
    answer["id"] = id;
    answer["error"] = std::move(body);
    return answer;
}

namespace {

// Long string values of plain ASCII (a tool call's Base64 data, say) are cut
// out of the text before the parser sees it, which reads a string one byte at
// a time, and put back when it hands over the empty value left in their place.
// The rest of the text is parsed as it stands, so structure, order, limits and
// refusals stay the parser's own.
constexpr std::size_t kMinHole = 4096;

struct Hole {
    std::size_t ordinal; // among all the strings of the text, keys included
    std::size_t begin;   // the content, between the quotes
    std::size_t end;
};

bool isJsonSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The holes in text order. Only string values qualify: a key is kept by the
// parser's own copy. Stops at an unterminated string, which the parser refuses.
std::vector<Hole> findHoles(std::string_view text) {
    std::vector<Hole> holes;
    const std::size_t size = text.size();
    std::size_t ordinal = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (text[i] != '"') continue;
        const std::size_t begin = i + 1;
        std::size_t j = begin;
        bool literal = true;
        for (;;) {
            j = plainRunEnd(text, j);
            if (j >= size || text[j] == '"') break;
            literal = false;
            // An escape's second byte may be past the end: the string is then unterminated.
            j = std::min(j + (text[j] == '\\' ? 2 : 1), size);
        }
        if (j >= size) break;
        std::size_t next = j + 1;
        while (next < size && isJsonSpace(text[next])) ++next;
        const bool key = next < size && text[next] == ':';
        if (literal && !key && j - begin >= kMinHole) holes.push_back({ordinal, begin, j});
        ++ordinal;
        i = j;
    }
    return holes;
}

// The members of one large object in key order, by their places in it, so that
// each key of the text is found in log time: ordered_map finds one by reading
// every key before it, and a message of many members parsed in quadratic time.
// A tree rather than a hash table: its worst case needs no secret seed.
class MemberIndex {
public:
    explicit MemberIndex(Json::object_t& members) : members_(members), places_(ByKey{&members}) {
        for (std::size_t place = 0; place < members.size(); ++place) places_.insert(place);
    }

    // The value of the member named name, a null one put last when there is
    // none yet, as ordered_map's operator[] does.
    Json& member(Json::string_t& name) {
        const auto at = places_.lower_bound(std::string_view(name));
        if (at != places_.end() && members_.begin()[*at].first == name) return members_.begin()[*at].second;
        members_.emplace_back(std::move(name), nullptr);
        places_.emplace_hint(at, members_.size() - 1);
        return members_.back().second;
    }

private:
    struct ByKey {
        using is_transparent = void;
        const Json::object_t* members;
        // By place: ordered_map's operator[] takes a key.
        std::string_view key(std::size_t place) const { return members->begin()[place].first; }
        bool operator()(std::size_t a, std::size_t b) const { return key(a) < key(b); }
        bool operator()(std::size_t a, std::string_view b) const { return key(a) < b; }
        bool operator()(std::string_view a, std::size_t b) const { return a < key(b); }
    };

    Json::object_t& members_;
    std::set<std::size_t, ByKey> places_;
};

// Objects up to this size find keys by ordered_map's own scan, which costs
// less than a tree for a handful of them.
constexpr std::size_t kIndexedFrom = 32;

// The parser's events built into a value as its own DOM builder does, except
// that a container deeper than kMaxDepth or an object with more than
// kMaxMembers members stops it (the parser is iterative, but dump() and the
// callers' walks recurse, and their lookups read keys one by one) and that a
// refusal is kept, not thrown: a throw through the parser's frames cost more
// than parsing a short line.
// A string value whose ordinal is the next hole's gets the text cut out for it.
class ValueBuilder {
public:
    explicit ValueBuilder(Json& root, std::string_view text = {}, std::span<const Hole> holes = {})
        : root_(root), text_(text), holes_(holes) {}

    bool null() { return add(nullptr); }
    bool boolean(bool value) { return add(value); }
    bool number_integer(Json::number_integer_t value) { return add(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return add(value); }
    bool number_float(Json::number_float_t value, const Json::string_t&) { return add(value); }
    bool binary(Json::binary_t& value) { return add(std::move(value)); }

    bool string(Json::string_t& value) {
        if (next_ < holes_.size() && holes_[next_].ordinal == ordinal_) {
            const Hole& hole = holes_[next_++];
            value.assign(text_.substr(hole.begin, hole.end - hole.begin));
        }
        ++ordinal_;
        return add(std::move(value));
    }

    bool key(Json::string_t& name) {
        ++ordinal_;
        Open& object = open_.back();
        if (++object.members > static_cast<std::size_t>(kMaxMembers)) {
            refusal_ = "an object with more than " + std::to_string(kMaxMembers) + " members";
            return false;
        }
        member_ = &memberNamed(object, name); // a repeated key: the last value, in the first one's place
        return true;
    }

    bool start_object(std::size_t) { return openContainer(Json::value_t::object); }
    bool start_array(std::size_t) { return openContainer(Json::value_t::array); }
    bool end_object() { return closeContainer(); }
    bool end_array() { return closeContainer(); }

    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& e) { // parse_error, or out_of_range for 1e999
        refusal_ = parseDetail(e);
        return false;
    }

    // Every hole filled: the shortened text's strings lined up with the holes.
    bool filledAll() const { return next_ == holes_.size(); }
    std::string takeRefusal() { return std::move(refusal_); }

private:
    struct Open {
        Json* container;
        std::size_t members = 0;            // keys so far, repeated ones too
        std::unique_ptr<MemberIndex> index; // from kIndexedFrom members on
    };

    static Json& memberNamed(Open& object, Json::string_t& name) {
        if (object.index) return object.index->member(name);
        auto& members = object.container->get_ref<Json::object_t&>();
        Json& value = members[name];
        if (members.size() >= kIndexedFrom) object.index = std::make_unique<MemberIndex>(members);
        return value;
    }

    template <class Value>
    bool add(Value&& value) {
        place(std::forward<Value>(value));
        return true;
    }

    template <class Value>
    Json* place(Value&& value) {
        if (open_.empty()) {
            root_ = Json(std::forward<Value>(value));
            return &root_;
        }
        Json& parent = *open_.back().container;
        if (parent.is_array()) {
            auto& elements = parent.get_ref<Json::array_t&>();
            elements.emplace_back(std::forward<Value>(value));
            return &elements.back();
        }
        *member_ = Json(std::forward<Value>(value));
        return member_;
    }

    bool openContainer(Json::value_t type) {
        if (open_.size() >= static_cast<std::size_t>(kMaxDepth)) {
            refusal_ = "nesting deeper than " + std::to_string(kMaxDepth) + " levels";
            return false;
        }
        Json* container = place(type);
        open_.push_back({container, 0, nullptr});
        return true;
    }

    bool closeContainer() {
        open_.pop_back();
        return true;
    }

    Json& root_;
    std::string_view text_;
    std::span<const Hole> holes_;
    std::vector<Open> open_;  // the containers being filled, outermost first
    Json* member_ = nullptr;  // the object member the next value goes to
    std::size_t ordinal_ = 0; // strings so far, keys included
    std::size_t next_ = 0;    // the next hole to fill
    std::string refusal_;
};

// False with the refusal in the builder.
template <class Text>
bool build(const Text& text, ValueBuilder& builder) {
    return Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, true, false);
}

// Nothing when the shortened text does not parse: the whole text is then
// parsed as it stands, for the parser's own words about it.
std::optional<Json> parseAroundHoles(std::string_view text, const std::vector<Hole>& holes) {
    std::size_t cut = 0;
    for (const Hole& hole : holes) cut += hole.end - hole.begin;
    std::string shortened;
    shortened.reserve(text.size() - cut);
    std::size_t from = 0;
    for (const Hole& hole : holes) {
        shortened.append(text, from, hole.begin - from);
        from = hole.end;
    }
    shortened.append(text, from);

    Json parsed;
    ValueBuilder builder(parsed, text, holes);
    if (build(shortened, builder) && builder.filledAll()) return parsed;
    return std::nullopt;
}

} // namespace

std::optional<Json> parse(std::string_view text, std::string& refusal) {
    if (text.size() >= kMinHole) {
        if (const auto holes = findHoles(text); !holes.empty())
            if (auto parsed = parseAroundHoles(text, holes)) return parsed;
    }
    Json parsed;
    ValueBuilder builder(parsed);
    if (!build(text, builder)) {
        refusal = builder.takeRefusal();
        return std::nullopt;
    }
    return parsed;
}

Json parse(std::string_view text) {
    std::string refusal;
    if (auto parsed = parse(text, refusal)) return std::move(*parsed);
    throw McpError(ErrorCode::PARSE_ERROR, kParseError, refusal);
}

Json parseError(const std::string& refusal) {
    return error(nullptr, ErrorCode::PARSE_ERROR, kParseError, refusal);
}

namespace {

// The subtype that marks a binary value as the text of rawJson.
constexpr std::uint64_t kRawJson = 0x4A53; // "JS"

// The compact form dump() writes, with strings of ASCII escaped here in runs:
// dump() looks at every byte on its own, which is most of a tool call's time
// when the answer carries a large Base64 text twice. A string with any other
// byte is left to dump(), so the text stays the same.
//
// False, with out as it was, at the first byte above 0x7F. Without the quotes.
bool writeAsciiContent(std::string& out, std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    const std::size_t start = out.size();
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t run = plainRunEnd(text, i);
        out.append(text, i, run - i);
        if (run == text.size()) break;
        const unsigned char byte = bytes[run];
        switch (byte) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (byte >= 0x80) {
                out.resize(start);
                return false;
            }
            out += "\\u00";
            out += HEX[byte >> 4];
            out += HEX[byte & 0x0F];
        }
        i = run + 1;
    }
    return true;
}

void writeString(std::string& out, std::string_view text) {
    out += '"';
    if (writeAsciiContent(out, text)) {
        out += '"';
        return;
    }
    out.pop_back();
    out += Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// What writeString writes between the quotes.
void writeStringContent(std::string& out, std::string_view text) {
    if (writeAsciiContent(out, text)) return;
    const std::string quoted = Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
    out.append(quoted, 1, quoted.size() - 2);
}

// At least the length of the text's string form: an escape takes at most six
// bytes for one, a byte above 0x7F at most three (U+FFFD for a lone one).
std::size_t stringSizeHint(std::string_view text) {
    std::size_t size = text.size() + 2;
    for (std::size_t i = plainRunEnd(text, 0); i < text.size(); i = plainRunEnd(text, i + 1)) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x80) size += 2;
        else if (byte == '"' || byte == '\\' || byte == '\b' || byte == '\f' || byte == '\n' || byte == '\r' ||
                 byte == '\t')
            size += 1;
        else if (byte < 0x20)
            size += 5;
    }
    return size;
}

template <class Number>
void appendNumber(std::string& out, Number number) {
    char digits[24]; // a 64-bit integer with its sign
    const auto written = std::to_chars(digits, digits + sizeof digits, number);
    out.append(digits, written.ptr);
}

// An object or an array, its members written by `member` (which recurses);
// false for any other value.
template <class Value, class Member>
bool writeContainer(std::string& out, Value& value, Member&& member) {
    if (value.is_object()) {
        out += '{';
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!std::exchange(first, false)) out += ',';
            writeString(out, it.key());
            out += ':';
            member(out, it.value());
        }
        out += '}';
        return true;
    }
    if (value.is_array()) {
        out += '[';
        bool first = true;
        for (auto& element : value) {
            if (!std::exchange(first, false)) out += ',';
            member(out, element);
        }
        out += ']';
        return true;
    }
    return false;
}

// Depth as the parser and the handlers' maps allow (kMaxDepth).
void writeValue(std::string& out, const Json& value) {
    if (writeContainer(out, value, writeValue)) return;
    switch (value.type()) {
    case Json::value_t::string: writeString(out, value.get_ref<const std::string&>()); return;
    // Ids, codes and flags in every answer: dump() would set up a writer of its own for each.
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: appendNumber(out, value.get<Json::number_integer_t>()); return;
    case Json::value_t::number_unsigned: appendNumber(out, value.get<Json::number_unsigned_t>()); return;
    case Json::value_t::binary:
        if (isRawJson(value)) {
            const auto& text = value.get_binary();
            out.append(reinterpret_cast<const char*>(text.data()), text.size());
            return;
        }
        [[fallthrough]];
    default: out += value.dump(-1, ' ', false, Json::error_handler_t::replace); return;
    }
}

// The taking serialize writes a text of two pieces or more a piece at a time,
// each piece's pages given back before the next is written.
constexpr std::size_t kPiece = std::size_t{1} << 20;

// The pages of a buffer about to be freed that are done with, given back as
// the writing goes: only pages wholly inside the buffer, so that what the
// allocator keeps beside it stays, and the kernel's zero pages take their place.
class PageRelease {
public:
    explicit PageRelease(const void* buffer) : begin_(static_cast<const char*>(buffer)) {
        released_ = alignUp(reinterpret_cast<std::uintptr_t>(begin_));
    }

    // The first `done` bytes are written.
    void upTo(std::size_t done) {
        const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(begin_ + done) & ~(page() - 1);
        if (end <= released_) return;
        ::madvise(reinterpret_cast<void*>(released_), end - released_, MADV_DONTNEED);
        released_ = end;
    }

private:
    static std::uintptr_t page() {
        static const auto size = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        return size;
    }
    static std::uintptr_t alignUp(std::uintptr_t at) { return (at + page() - 1) & ~(page() - 1); }

    const char* begin_;
    std::uintptr_t released_;
};

// A long string, in pieces cut after a byte below 0x80, where the UTF-8 check
// starts afresh, so that the text is the one the whole would give. The string
// is left empty.
void writeStringTaking(std::string& out, std::string& text) {
    if (text.size() < 2 * kPiece) {
        writeString(out, text);
        return;
    }
    out += '"';
    PageRelease release(text.data());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t end = std::min(text.size(), i + kPiece);
        while (end < text.size() && static_cast<unsigned char>(text[end - 1]) >= 0x80) ++end;
        writeStringContent(out, std::string_view(text).substr(i, end - i));
        release.upTo(end);
        i = end;
    }
    out += '"';
    std::string().swap(text);
}

// As writeValue, each long string and raw text emptied once it is written.
void writeTaking(std::string& out, Json& value) {
    if (writeContainer(out, value, writeTaking)) return;
    switch (value.type()) {
    case Json::value_t::string: writeStringTaking(out, value.get_ref<std::string&>()); return;
    case Json::value_t::binary:
        if (isRawJson(value) && value.get_binary().size() >= 2 * kPiece) {
            auto& text = value.get_binary();
            PageRelease release(text.data());
            for (std::size_t i = 0; i < text.size(); i += kPiece) {
                const std::size_t end = std::min(text.size(), i + kPiece);
                out.append(reinterpret_cast<const char*>(text.data()) + i, end - i);
                release.upTo(end);
            }
            value = nullptr;
            return;
        }
        [[fallthrough]];
    default: writeValue(out, value); return;
    }
}

} // namespace

std::size_t sizeHint(const Json& value) {
    switch (value.type()) {
    case Json::value_t::object: {
        std::size_t size = 2;
        for (auto it = value.begin(); it != value.end(); ++it)
            size += stringSizeHint(it.key()) + 2 + sizeHint(it.value());
        return size;
    }
    case Json::value_t::array: {
        std::size_t size = 2;
        for (const auto& element : value) size += 1 + sizeHint(element);
        return size;
    }
    case Json::value_t::string: return stringSizeHint(value.get_ref<const std::string&>());
    case Json::value_t::binary:
        if (isRawJson(value)) return value.get_binary().size();
        return 8 * value.get_binary().size() + 64; // dump()'s list of numbers
    default: return 32;
    }
}

std::string serialize(const Json& message) {
    return serialize(message, {}, {});
}

std::string serialize(const Json& message, std::string_view before, std::string_view after) {
    std::string out;
    out.reserve(before.size() + sizeHint(message) + after.size());
    out += before;
    writeValue(out, message);
    out += after;
    return out;
}

std::string serialize(Json&& message, std::string_view before, std::string_view after) {
    Json taken = std::move(message);
    std::string out;
    out.reserve(before.size() + sizeHint(taken) + after.size());
    out += before;
    writeTaking(out, taken);
    out += after;
    return out;
}

void appendString(std::string& out, std::string_view text) {
    writeString(out, text);
}

Json rawJson(std::vector<std::uint8_t> text) {
    return Json::binary(std::move(text), kRawJson);
}

bool isRawJson(const Json& value) {
    if (!value.is_binary()) return false;
    const auto& bytes = value.get_binary();
    return bytes.has_subtype() && bytes.subtype() == kRawJson;
}

} // namespace JsonRpc
} // namespace mcp::protocol
