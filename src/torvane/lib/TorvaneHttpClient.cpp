/*
 * Sends the device, token, signing and revocation requests of one server with libcurl. Each such
 * call fills a Request and gives it to execute(), which checks the URL, sets up a new handle, runs
 * it through perform() and decodes the answer to text. Calls that return JSON then go through
 * parseAndWipe(). Handle, sink and progress state belong to one request; the calls share only the
 * settings that the constructor read. Header lines, request bodies and parsed answer texts are
 * overwritten after use.
 */
#include "torvane/lib/TorvaneHttpClient.hpp"

#include "common/util/Cancellation.hpp"
#include "common/util/CharsetCodec.hpp"
#include "common/util/ProcessSettings.hpp"
#include "common/util/SecureBytes.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <charconv>
#include <chrono>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>

namespace torvane::lib {
namespace {

using common::util::IllegalArgumentException;
using common::util::IllegalStateException;
using common::util::IOException;
using nlohmann::ordered_json;

constexpr const char* kRequestTimeoutSetting = "zentrope.torvane.requestTimeoutMs";
constexpr const char* kCaFileSetting = "zentrope.torvane.caFile";

struct EasyCleanup {
    void operator()(CURL* curl) const noexcept { curl_easy_cleanup(curl); }
};
using EasyPtr = std::unique_ptr<CURL, EasyCleanup>;

struct UrlCleanup {
    void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlCleanup>;

// Header lines may hold tokens and proofs: wiped before libcurl frees them.
struct SlistWipeFree {
    void operator()(curl_slist* list) const noexcept {
        // OPENSSL_cleanse is used because a plain memset just before a free may be optimised away.
        for (curl_slist* item = list; item; item = item->next)
            if (item->data) OPENSSL_cleanse(item->data, std::char_traits<char>::length(item->data));
        curl_slist_free_all(list);
    }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistWipeFree>;

// Overwrites the characters in place; the string keeps its length.
void wipe(std::string& text) noexcept {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

// libcurl's process-wide set-up, which is not thread-safe: done once.
bool curlReady() {
    static std::once_flag once;
    static bool ready = false;
    // A failure sticks: later calls return the same false without a new attempt.
    std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return ready;
}

// Null when the set-up or the handle itself fails; both callers turn that into an
// IllegalStateException.
EasyPtr newHandle() {
    if (!curlReady()) return nullptr;
    return EasyPtr(curl_easy_init());
}

struct MultiCleanup {
    void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
};
using MultiPtr = std::unique_ptr<CURLM, MultiCleanup>;

// curl_easy_perform, but a cancellable call's request looks at its
// cancellation at least every POLL_STEP and is dropped once it fires
// (CancelledException). libcurl's progress callback comes only once a second
// while the server is silent: too late, so the transfer runs in a multi
// handle whose poll is bounded.
CURLcode perform(CURL* curl) {
    using common::util::Cancellation;
    // Without a cancellation there is nothing to look at between polls, so the blocking call is
    // enough.
    if (!Cancellation::current()) return curl_easy_perform(curl);
    const MultiPtr multi(curl_multi_init());
    if (!multi || curl_multi_add_handle(multi.get(), curl) != CURLM_OK)
        throw IllegalStateException("Failed to build HTTP client");
    struct Removed { // before the multi handle goes, and whatever ends the transfer
        CURLM* multi;
        CURL* easy;
        ~Removed() { curl_multi_remove_handle(multi, easy); }
    } removed{multi.get(), curl};
    constexpr int step = static_cast<int>(Cancellation::POLL_STEP.count());
    for (;;) {
        // Comes before the first perform as well, so a call that is already cancelled sends
        // nothing.
        Cancellation::throwIfCancelled();
        int running = 0;
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) return CURLE_FAILED_INIT;
        if (running == 0) break;
        // Returns as soon as a socket is ready; step only limits how long a silent server can hold
        // it.
        if (curl_multi_poll(multi.get(), nullptr, 0, step, nullptr) != CURLM_OK) return CURLE_FAILED_INIT;
    }
    int left = 0;
    // A running count of 0 says that the transfer ended, not how; its result comes as a message in
    // the queue.
    while (const CURLMsg* message = curl_multi_info_read(multi.get(), &left))
        if (message->msg == CURLMSG_DONE && message->easy_handle == curl) return message->data.result;
    return CURLE_FAILED_INIT;
}

// Read when a client is built, so a bad setting fails there and not at the first request.
long requestTimeoutFromSettings() {
    const auto text = common::util::ProcessSettings::get(kRequestTimeoutSetting);
    if (!text) return TorvaneHttpClient::kDefaultRequestTimeoutMs;
    long value = 0;
    const auto* end = text->data() + text->size();
    // from_chars takes neither leading spaces nor a plus sign. The ptr test refuses trailing text
    // such as "5000ms", ec covers a number too large for long, and 0 is refused because libcurl
    // would read it as no limit.
    const auto [ptr, ec] = std::from_chars(text->data(), end, value);
    if (ec != std::errc() || ptr != end || value <= 0)
        throw IllegalArgumentException(std::string("Invalid ") + kRequestTimeoutSetting + ": " + *text);
    return value;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// The set for form bodies. It differs from the URI set below in two characters: "*" stays as it is
// and "~" is escaped, while in a URI it is the other way round.
bool isUnreservedForm(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '*' || c == '_';
}

bool isUnreservedUri(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// c must be unsigned: a negative value shifted by 4 would index in front of the table. 0xE9 gives
// "%E9".
void appendEscaped(std::string& out, unsigned char c) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0x0f];
}

// 127.0.0.0/8 in dotted-quad form, ::1 as libcurl gives it, or localhost.
bool isLoopbackHost(std::string_view host) {
    if (equalsIgnoreCase(host, "localhost") || host == "[::1]" || host == "::1") return true;
    int parts = 0;
    std::size_t pos = 0;
    unsigned first = 0;
    // "<=" allows one more round after a trailing dot: "127.0.0.1." leaves an empty fifth part,
    // which is refused. After a normal last part pos is size + 1 and the loop ends.
    while (pos <= host.size()) {
        const std::size_t dot = std::min(host.find('.', pos), host.size());
        unsigned value = 0;
        const auto [ptr, ec] = std::from_chars(host.data() + pos, host.data() + dot, value);
        // from_chars must use up the whole part, so "12a" fails as well as an empty part or 256.
        if (ec != std::errc() || ptr != host.data() + dot || dot == pos || value > 255) return false;
        if (parts == 0) first = value;
        ++parts;
        pos = dot + 1;
    }
    return parts == 4 && first == 127;
}

// A missing part gives an empty string. libcurl allocates the value, so it is copied and then
// given back with curl_free().
std::string urlPart(CURLU* url, CURLUPart part) {
    char* value = nullptr;
    if (curl_url_get(url, part, &value, 0) != CURLUE_OK || !value) return "";
    std::string text(value);
    curl_free(value);
    return text;
}

// Refuses, before anything is sent, a URL that does not parse and plain
// http to a host that is not this machine. True for https.
bool checkUrl(const std::string& text) {
    const UrlPtr url(curl_url());
    if (!url) throw IllegalStateException("Failed to build HTTP client");
    const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0);
    if (rc != CURLUE_OK) throw IllegalArgumentException("Invalid URL " + text + ": " + curl_url_strerror(rc));
    const std::string scheme = urlPart(url.get(), CURLUPART_SCHEME);
    if (equalsIgnoreCase(scheme, "https")) return true;
    if (!equalsIgnoreCase(scheme, "http")) throw IllegalArgumentException("Unsupported URL scheme: " + scheme);
    const std::string host = urlPart(url.get(), CURLUPART_HOST);
    if (!isLoopbackHost(host))
        throw IllegalArgumentException("Plain http is accepted only for loopback hosts, not " + host);
    return false;
}

// The charset parameter of a Content-Type value, when there is one.
std::optional<std::string> charsetOf(const char* contentType) {
    if (!contentType) return std::nullopt;
    std::string_view rest(contentType);
    // The first step skips the media type, and each later one moves to the next parameter. The
    // first "charset" found wins.
    for (std::size_t semi = rest.find(';'); semi != std::string_view::npos; semi = rest.find(';')) {
        rest.remove_prefix(semi + 1);
        std::string_view param = rest.substr(0, rest.find(';'));
        while (!param.empty() && (param.front() == ' ' || param.front() == '\t')) param.remove_prefix(1);
        const auto eq = param.find('=');
        if (eq == std::string_view::npos || !equalsIgnoreCase(param.substr(0, eq), "charset")) continue;
        std::string_view value = param.substr(eq + 1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        // At least two characters, so that a single quote mark is not taken for both ends.
        // charset="utf-8" and charset=utf-8 give the same name.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        return std::string(value);
    }
    return std::nullopt;
}

// Answers may carry tokens: every block the buffer frees, growth included, is wiped.
struct Sink {
    common::util::SecureBytes bytes;
    // Tells execute() that the write error was our own limit and not another failure.
    bool overLimit = false;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const size_t n = size * count;
    // The size never passes the limit, so the subtraction cannot wrap, whereas adding n to the
    // size first might. A chunk that would cross the limit is refused whole.
    if (n > TorvaneHttpClient::kMaxAnswerBytes - sink->bytes.size()) {
        sink->overLimit = true;
        return 0; // libcurl stops with a write error
    }
    sink->bytes.insert(sink->bytes.end(), data, data + n);
    return n;
}

// A tag unrelated to the JSON library's exceptions, so that parseJson() can tell its own stop from
// a syntax error.
struct TooDeep {};

// libcurl's own time-out does not bound everything (a proxy's endless answer
// to CONNECT is read to its end): the progress callback, which runs while
// bytes flow, ends the transfer at our deadline or on the call's cancellation.
// The bound is compared with the time elapsed, in milliseconds: a deadline of
// now + the bound would overflow the clock for a bound past about 9.2e12 ms.
struct Progress {
    // From the steady clock, so a change of the system time neither shortens nor stretches the
    // wait.
    std::chrono::steady_clock::time_point start;
    std::chrono::milliseconds bound;
    bool timedOut = false;
    bool cancelled = false;

    bool expired() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start) >=
               bound;
    }
};

// libcurl takes its own bound as a long but keeps it in a narrower type in some
// versions, where a longer one wraps; past this it gets none, and ours
// (Progress, asked at least once a second) bounds the exchange alone.
constexpr long kMaxCurlTimeoutMs = std::numeric_limits<int>::max();

// A non-zero return makes libcurl abort. Its error code does not say why, so a flag is set first
// for execute() to read. Cancellation is asked about first: a call that is both cancelled and late
// counts as cancelled.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* progress = static_cast<Progress*>(user);
    if (common::util::Cancellation::currentIsCancelled()) {
        progress->cancelled = true;
        return 1;
    }
    if (progress->expired()) {
        progress->timedOut = true;
        return 1;
    }
    return 0;
}

// One header line in a buffer of its final size: growth leaves no stray copy
// of a token behind.
std::string headerLine(std::string_view name, std::string_view prefix, std::string_view value) {
    std::string line;
    // The 2 is for ": ". "Authorization" with the prefix "DPoP " and a token of 100 bytes needs 13
    // + 2 + 5 + 100 = 120.
    line.reserve(name.size() + 2 + prefix.size() + value.size());
    line.append(name).append(": ").append(prefix).append(value);
    return line;
}

} // namespace

// The message and body_ both hold the excerpt, so a long error page is not carried around whole.
// An absent body reads "null" in the message and stays absent in body_.
TorvaneHttpClient::TorvaneApiException::TorvaneApiException(long status, const std::string& operation,
                                                            std::optional<std::string> body)
    : IOException("Server returned " + std::to_string(status) + " for " + operation + ": " +
                  (body ? excerpt(*body) : std::string("null"))),
      body_(body ? std::optional<std::string>(excerpt(*body)) : std::nullopt) {}

std::string TorvaneHttpClient::excerpt(std::string_view text) {
    if (text.size() <= kMaxQuotedBytes) return std::string(text);
    std::size_t cut = kMaxQuotedBytes;
    // Back over continuation bytes to the start of the character the cut splits.
    std::size_t back = cut;
    while (back > 0 && cut - back < 4 && (static_cast<unsigned char>(text[back]) & 0xC0) == 0x80) --back;
    // If the loop stopped at the start of a character, the cut moves there and that character is
    // dropped whole: a cut before the third byte of a three-byte character moves back by two. If
    // four steps back still meet a continuation byte, the text is not UTF-8 and the cut stays.
    if ((static_cast<unsigned char>(text[back]) & 0xC0) != 0x80) cut = back;
    return std::string(text.substr(0, cut)) + " ... (" + std::to_string(text.size()) + " bytes)";
}

TorvaneHttpClient::TorvaneHttpClient(std::string_view baseUrl, bool ignoreTrust)
    : baseUrl_(baseUrl), ignoreTrust_(ignoreTrust), requestTimeoutMs_(requestTimeoutFromSettings()),
      caFile_(common::util::ProcessSettings::get(kCaFileSetting)) {
    // The endpoint paths begin with "/", so a slash left here would be doubled.
    if (!baseUrl_.empty() && baseUrl_.back() == '/') baseUrl_.pop_back();
    // The handle is dropped at once. It only makes a libcurl that cannot start fail here;
    // execute() opens a new one for each request.
    if (!newHandle()) throw IllegalStateException("Failed to build HTTP client");
}

std::string TorvaneHttpClient::formEncode(const std::vector<std::pair<std::string_view, std::string_view>>& fields) {
    std::size_t most = 0;
    // The worst case: each byte becomes "%XX", and each field adds "=" and "&". For "a" with the
    // two-byte value "é" that is 3 * 3 + 2 = 11, while "a=%C3%A9" takes 8.
    for (const auto& [name, value] : fields) most += 3 * (name.size() + value.size()) + 2;
    std::string out;
    out.reserve(most); // no reallocation leaves a copy of a secret behind
    auto encode = [&out](std::string_view text) {
        for (const char ch : text) {
            const auto c = static_cast<unsigned char>(ch);
            if (isUnreservedForm(c)) out += ch;
            else if (c == ' ') out += '+';
            else appendEscaped(out, c);
        }
    };
    for (const auto& [name, value] : fields) {
        // out is empty only before the first field, because even a field with empty name and value
        // adds "=".
        if (!out.empty()) out += '&';
        encode(name);
        out += '=';
        encode(value);
    }
    return out;
}

std::string TorvaneHttpClient::tokenEndpointUrl() const { return baseUrl_ + "/oauth2/token"; }

std::string TorvaneHttpClient::signEndpointUrl() const { return baseUrl_ + "/api/v1/ssh/sign"; }

std::string TorvaneHttpClient::revokeDeviceUrl(std::string_view deviceId) const {
    std::string url = baseUrl_ + "/api/v1/devices/";
    // Escaping keeps the id within one path segment: "a/b" becomes "a%2Fb".
    for (const char ch : deviceId) {
        const auto c = static_cast<unsigned char>(ch);
        if (isUnreservedUri(c)) url += ch;
        else appendEscaped(url, c);
    }
    return url;
}

namespace {
bool isBlank(std::optional<std::string_view> text) {
    return !text || text->find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}
} // namespace

ordered_json TorvaneHttpClient::deviceAuthorize(std::string_view clientId, std::string_view scope,
                                                std::optional<std::string_view> deviceName) const {
    std::vector<std::pair<std::string_view, std::string_view>> fields{{"client_id", clientId}, {"scope", scope}};
    // A blank name is left out of the form altogether, not sent as an empty field.
    if (!isBlank(deviceName)) fields.emplace_back("device_name", *deviceName);
    Request request{"POST", baseUrl_ + "/oauth2/device_authorization",
                    {{"Content-Type", "", "application/x-www-form-urlencoded"}}, formEncode(fields), "device_authorization"};
    return executeJsonRequest(request);
}

ordered_json TorvaneHttpClient::pollToken(std::string_view clientId, std::string_view deviceCode,
                                          std::string_view dpopProof) const {
    Request request{"POST",
                    tokenEndpointUrl(),
                    {{"Content-Type", "", "application/x-www-form-urlencoded"}, {"DPoP", "", dpopProof}},
                    formEncode({{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                                {"client_id", clientId},
                                {"device_code", deviceCode}}),
                    "poll_token"};
    // The status is not checked here, unlike in executeJsonRequest(). In the device flow a server
    // answers with an error document such as "authorization_pending" until the user has approved,
    // and the caller needs to read it.
    Answer answer = execute(request);
    return parseAndWipe(answer, request.operation);
}

ordered_json TorvaneHttpClient::refreshToken(std::string_view refreshToken, std::string_view dpopProof) const {
    Request request{"POST",
                    tokenEndpointUrl(),
                    {{"Content-Type", "", "application/x-www-form-urlencoded"}, {"DPoP", "", dpopProof}},
                    formEncode({{"grant_type", "refresh_token"}, {"refresh_token", refreshToken}}),
                    "refresh_token"};
    return executeJsonRequest(request);
}

ordered_json TorvaneHttpClient::sign(std::string_view accessToken, std::string_view dpopProof,
                                     std::string_view publicKey, std::string_view principal,
                                     std::string_view serverFingerprint, std::optional<std::string_view> timezone,
                                     std::optional<std::string_view> certificateType) const {
    ordered_json body = ordered_json::object();
    body["public_key"] = publicKey;
    body["principal"] = principal;
    body["server_fingerprint"] = serverFingerprint;
    // An absent or blank time zone is left out, while "certificate_type" is always sent, as null
    // when it is not given.
    if (!isBlank(timezone)) body["timezone"] = *timezone;
    body["certificate_type"] = certificateType ? ordered_json(*certificateType) : ordered_json(nullptr);
    // The replace handler puts U+FFFD in place of bytes that are not UTF-8; the default one would
    // throw.
    Request request{"POST",
                    signEndpointUrl(),
                    {{"Content-Type", "", "application/json"},
                     {"Authorization", "DPoP ", accessToken},
                     {"DPoP", "", dpopProof}},
                    body.dump(-1, ' ', false, ordered_json::error_handler_t::replace),
                    "sign"};
    return executeJsonRequest(request);
}

long TorvaneHttpClient::revokeDevice(std::string_view deviceId, std::string_view accessToken,
                                     std::string_view dpopProof) const {
    Request request{"DELETE",
                    revokeDeviceUrl(deviceId),
                    {{"Authorization", "DPoP ", accessToken}, {"DPoP", "", dpopProof}},
                    std::nullopt,
                    "revoke_device"};
    // Only the status goes back: a 404 or 500 does not throw here, so the caller has to look at
    // it.
    return execute(request).status;
}

ordered_json TorvaneHttpClient::executeJsonRequest(Request& request) const {
    Answer answer = execute(request);
    // Looked at before parsing, so an error page that is not JSON is still reported with its
    // status and text. Anything below 400, a redirect included, goes on to the parser.
    if (answer.status >= 400) throw TorvaneApiException(answer.status, request.operation, std::move(answer.body));
    return parseAndWipe(answer, request.operation);
}

ordered_json TorvaneHttpClient::parseJson(const std::optional<std::string>& body, const char* operation) {
    // Deep input is refused while it is read, before dump() or a caller's
    // walk could recurse through it.
    const ordered_json::parser_callback_t limitDepth = [](int depth, ordered_json::parse_event_t event,
                                                          ordered_json&) {
        // The outermost object or array comes with depth 0, so kMaxJsonDepth levels pass and the
        // next one throws.
        if ((event == ordered_json::parse_event_t::object_start || event == ordered_json::parse_event_t::array_start) &&
            depth >= kMaxJsonDepth)
            throw TooDeep{};
        return true;
    };
    // An absent body is parsed as empty text. That is a syntax error, so an answer without content
    // ends in an IOException.
    const std::string_view text = body ? std::string_view(*body) : std::string_view();
    try {
        return ordered_json::parse(text.begin(), text.end(), limitDepth, true, false);
    } catch (const TooDeep&) {
        throw IOException(std::string("The ") + operation + " answer nests JSON deeper than " +
                          std::to_string(kMaxJsonDepth) + " levels");
    } catch (const ordered_json::parse_error& e) {
        // The parser's own text quotes what it last read, which may be a token.
        throw IOException(std::string("The ") + operation + " answer is not JSON (at byte " +
                          std::to_string(e.byte) + ")");
    } catch (const ordered_json::exception&) {
        // For errors other than syntax, such as a number too large for a double.
        throw IOException(std::string("The ") + operation + " answer is not JSON");
    }
}

// Token answers carry secrets: the text goes once the document holds them.
ordered_json TorvaneHttpClient::parseAndWipe(Answer& answer, const char* operation) {
    // A guard object, so that the text is wiped when parseJson() throws as well.
    struct WipeOnExit {
        Answer& a;
        ~WipeOnExit() {
            if (a.body) wipe(*a.body);
        }
    } wipeOnExit{answer};
    return parseJson(answer.body, operation);
}

TorvaneHttpClient::Answer TorvaneHttpClient::execute(Request& request) const {
    // Wipes the body on every way out, exceptions included. A Request can therefore be sent only
    // once: afterwards its body has the same length but not the same content. Declared first, it
    // runs after the handle that points at the body is gone.
    struct WipeOnExit {
        Request& r;
        ~WipeOnExit() {
            if (r.body) wipe(*r.body);
        }
    } wipeOnExit{request};

    const bool https = checkUrl(request.url);

    // Declared before the handle, so that they outlive it.
    Sink sink;
    char error[CURL_ERROR_SIZE] = {};
    SlistPtr headers;
    auto append = [&headers](const std::string& line) {
        // Returns the head of the list, or null on failure with the list unchanged, so headers
        // still owns what was added before.
        curl_slist* head = curl_slist_append(headers.get(), line.c_str());
        if (!head) throw IllegalStateException("Failed to build HTTP client");
        if (!headers) headers.reset(head); // later appends keep the same head
    };
    append("Accept:");
    append("Expect:");
    for (const auto& h : request.headers) {
        std::string line = headerLine(h.name, h.prefix, h.value);
        append(line);
        // The list holds its own copy of the line, which SlistWipeFree clears later.
        wipe(line);
    }

    const EasyPtr handle = newHandle();
    if (!handle) throw IllegalStateException("Failed to build HTTP client");
    CURL* curl = handle.get();
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L); // tool calls run on many threads
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect comes back as the answer. Following it would send the token to another URL with a
    // proof whose "htu" names this one.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, requestTimeoutMs_ <= kMaxCurlTimeoutMs ? requestTimeoutMs_ : 0L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    Progress progress{std::chrono::steady_clock::now(), std::chrono::milliseconds(requestTimeoutMs_)};
    // libcurl has progress reports off by default and would then never call onProgress().
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &progress);
    if (ignoreTrust_) {
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    } else {
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        // 2 asks that the certificate names the host connected to; the peer check covers only the
        // chain of trust.
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
        if (caFile_) { // instead of the system store, not beside it: no CA directory either
            curl_easy_setopt(curl, CURLOPT_CAINFO, caFile_->c_str());
            curl_easy_setopt(curl, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
        }
    }
    if (std::string_view(request.method) == "POST") {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // An empty body instead of none: a POST without POSTFIELDS makes libcurl ask its read
        // callback for data, which by default reads standard input.
        if (!request.body) request.body.emplace();
        // libcurl keeps this pointer and makes no copy, so the body must not change until the
        // transfer has ended.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
        // Given explicitly, so the length is not measured up to the first zero byte.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    } else {
        // Changes only the method word; a body in the request is not sent on this branch.
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method);
    }
    // Plain http has no TLS checks to switch off, so it gives no warning.
    if (ignoreTrust_ && https)
        std::cerr << "WARNING: TLS certificate and host name checks are off for " << request.url << std::endl;

    const CURLcode rc = perform(curl);
    if (rc != CURLE_OK) {
        // Our own reasons are looked at first, since libcurl reports them merely as an aborted
        // callback or a failed write.
        if (progress.cancelled) throw common::util::CancelledException();
        if (progress.timedOut)
            throw IOException(std::string("The ") + request.operation + " request timed out: it did not end within " +
                              std::to_string(requestTimeoutMs_) + " ms");
        if (sink.overLimit)
            throw IOException(std::string("The ") + request.operation + " answer is longer than the bound of " +
                              std::to_string(kMaxAnswerBytes) + " bytes");
        // The buffer has the more exact text, but libcurl does not fill it for every error; the
        // general text for the code then takes its place.
        const std::string detail = error[0] ? error : curl_easy_strerror(rc);
        // libcurl's own limits, the one for connecting included, as against our deadline above.
        if (rc == CURLE_OPERATION_TIMEDOUT)
            throw IOException(std::string("The ") + request.operation + " request timed out: " + detail);
        throw IOException(std::string("The ") + request.operation + " request failed: " + detail);
    }

    Answer answer;
    // An HTTP error status is no failure to libcurl, since CURLOPT_FAILONERROR is not set; a 4xx
    // or 5xx answer arrives here with its body.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    // Without any bytes the body stays absent, which keeps it apart from a text.
    if (!sink.bytes.empty()) {
        const char* contentType = nullptr;
        curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &contentType);
        const auto named = charsetOf(contentType);
        // A missing charset and a name for which forName() finds nothing are both read as UTF-8.
        const auto charset = named ? common::util::CharsetCodec::forName(*named) : std::nullopt;
        answer.body = common::util::CharsetCodec::decode(sink.bytes, charset.value_or(common::util::Charset::UTF_8));
    }
    return answer;
}

} // namespace torvane::lib
