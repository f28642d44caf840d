// JsonRpc::parse against the JSON library's own parse of the same text. For
// every input both give the same value (types, member order, every number to
// the bit), or both refuse it in the same words; JsonRpc may refuse besides
// only for its own bounds, nesting deeper than kMaxDepth and an object of more
// than kMaxMembers members, and then only where a pass of the library's parser
// of our own finds that bound crossed before anything else went wrong.
//
// Inputs are expanded first, so that a short one reaches the long texts that
// the bounds and the long-string way need (the runs keep inputs to 4 KiB):
//   0x01 b n         the byte b, (n + 1) * 64 times
//   0x02 ... 0x03 n  what lies between, n + 1 times; groups nest
//   0x04             a counter in decimal, one more at each use, for distinct keys
// JSON refuses those bytes wherever they stand, so the expansion takes away
// nothing that would parse.
#include "mcp/protocol/JsonRpc.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using mcp::protocol::Json;
namespace JsonRpc = mcp::protocol::JsonRpc;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// The library's parse of an object is quadratic in its members: an expanded
// text stays small enough for one at the bound to take well under a second.
constexpr std::size_t MAX_TEXT = 128 * 1024;
constexpr std::size_t MAX_STEPS = 4 * 1024 * 1024; // input bytes read, repeats included

class Expander {
public:
    explicit Expander(std::string_view input) : in_(input) {}

    std::string expand() {
        group(0);
        return std::move(out_);
    }

private:
    bool full() const { return out_.size() >= MAX_TEXT || steps_ >= MAX_STEPS; }

    // Up to the 0x03 that closes this group, or the end.
    void group(std::size_t depth) {
        while (pos_ < in_.size() && !full()) {
            ++steps_;
            const auto byte = static_cast<unsigned char>(in_[pos_++]);
            switch (byte) {
            case 0x01: run(); break;
            case 0x02: repeat(depth + 1); break;
            case 0x03:
                if (depth > 0) return;
                break; // a stray close: dropped
            case 0x04: out_ += std::to_string(counter_++); break;
            default: out_ += static_cast<char>(byte);
            }
        }
    }

    void run() {
        if (in_.size() - pos_ < 2) {
            pos_ = in_.size();
            return;
        }
        const char byte = in_[pos_];
        const std::size_t count = (static_cast<unsigned char>(in_[pos_ + 1]) + std::size_t{1}) * 64;
        pos_ += 2;
        out_.append(std::min(count, MAX_TEXT - out_.size()), byte);
    }

    void repeat(std::size_t depth) {
        const std::size_t start = pos_;
        group(depth);
        const std::size_t times = pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_]) + std::size_t{1} : 1;
        const std::size_t after = pos_ < in_.size() ? pos_ + 1 : pos_;
        for (std::size_t i = 1; i < times && !full(); ++i) {
            const std::size_t before = out_.size();
            pos_ = start;
            group(depth);
            if (out_.size() == before) break; // nothing made: no more would be
        }
        pos_ = after;
    }

    std::string_view in_;
    std::size_t pos_ = 0;
    std::string out_;
    std::size_t steps_ = 0;
    std::size_t counter_ = 0;
};

// What the library's parser makes of a text, read through its events: the
// first of our bounds crossed, or its own refusal, or nothing against it.
class Judge {
public:
    enum class Verdict { ACCEPTED, TOO_DEEP, TOO_MANY_MEMBERS, REFUSED };

    Verdict verdict = Verdict::ACCEPTED;
    std::string detail; // the parser's words, for REFUSED

    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(Json::number_integer_t) { return true; }
    bool number_unsigned(Json::number_unsigned_t) { return true; }
    bool number_float(Json::number_float_t, const Json::string_t&) { return true; }
    bool string(Json::string_t&) { return true; }
    bool binary(Json::binary_t&) { return true; }
    bool start_object(std::size_t) { return open(); }
    bool start_array(std::size_t) { return open(); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(Json::string_t&) {
        if (++members_.back() <= static_cast<std::size_t>(JsonRpc::kMaxMembers)) return true;
        verdict = Verdict::TOO_MANY_MEMBERS;
        return false;
    }

    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& e) {
        verdict = Verdict::REFUSED;
        detail = e.what();
        return false;
    }

private:
    // An array has a count too, one that no key raises.
    bool open() {
        if (members_.size() >= static_cast<std::size_t>(JsonRpc::kMaxDepth)) {
            verdict = Verdict::TOO_DEEP;
            return false;
        }
        members_.push_back(0);
        return true;
    }

    bool close() {
        members_.pop_back();
        return true;
    }

    std::vector<std::size_t> members_;
};

// The library's words as a refusal gives them: without the
// "[json.exception...] " prefix, cut at 160 bytes.
std::string asRefusal(const std::string& what) {
    std::string text = what;
    if (const auto close = text.find("] "); text.rfind("[json.exception.", 0) == 0 && close != std::string::npos)
        text.erase(0, close + 2);
    if (text.size() > 160) text = text.substr(0, 160) + "...";
    return text;
}

// Equal as values and as texts would be: same types, same order, same bits.
bool same(const Json& a, const Json& b) {
    if (a.type() != b.type()) return false;
    switch (a.type()) {
    case Json::value_t::object: {
        if (a.size() != b.size()) return false;
        for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
            if (i.key() != j.key() || !same(i.value(), j.value())) return false;
        return true;
    }
    case Json::value_t::array: {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same(a[i], b[i])) return false;
        return true;
    }
    case Json::value_t::number_float:
        return std::bit_cast<std::uint64_t>(a.get<double>()) == std::bit_cast<std::uint64_t>(b.get<double>());
    case Json::value_t::null:
    case Json::value_t::discarded: return true;
    case Json::value_t::string:
    case Json::value_t::boolean:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::binary: return a == b;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = Expander(std::string_view(reinterpret_cast<const char*>(data), size)).expand();

    std::string refusal;
    const auto ours = JsonRpc::parse(text, refusal);

    Judge judge;
    Json::sax_parse(text.begin(), text.end(), &judge, Json::input_format_t::json, true, false);
    switch (judge.verdict) {
    case Judge::Verdict::ACCEPTED: // the library's parse, thrown out of here if it refuses after all
        check(ours.has_value() && same(*ours, Json::parse(text)));
        break;
    case Judge::Verdict::TOO_DEEP:
        check(!ours && refusal == "nesting deeper than " + std::to_string(JsonRpc::kMaxDepth) + " levels");
        break;
    case Judge::Verdict::TOO_MANY_MEMBERS:
        check(!ours && refusal == "an object with more than " + std::to_string(JsonRpc::kMaxMembers) + " members");
        break;
    case Judge::Verdict::REFUSED: check(!ours && refusal == asRefusal(judge.detail)); break;
    }
    return 0;
}
