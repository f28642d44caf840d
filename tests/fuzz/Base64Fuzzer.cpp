// Feeds the Base64 decoders arbitrary bytes. A refusal must come with its message and
// nothing else; an accepted text decodes to at most three quarters of its length, and
// what the encoder makes of the result, in both layouts, decodes back to it. The
// reporting form is used so that refusals do not flood standard error.
#include "common/util/Base64.hpp"

#include "common/util/Errors.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace {

using common::util::Base64;
using common::util::IllegalArgumentException;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

std::span<const uint8_t> bytesOf(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The strict decoder refuses with its own exception only; what it accepts, its
// one-line encoding gives back.
void checkStrict(std::string_view text) {
    try {
        const auto decoded = Base64::decodeStrict(text);
        check(decoded.size() * 4 <= text.size() * 3);
        check(Base64::decodeStrict(Base64::encodeBytes(decoded, true)) == decoded);
    } catch (const IllegalArgumentException& e) {
        check(std::string_view(e.what()).find(" at position ") != std::string_view::npos);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> input(data, size);
    checkStrict(std::string_view(reinterpret_cast<const char*>(data), size));
    std::string message;
    const auto decoded = Base64::decode(input, &message);
    if (!decoded) {
        check(std::string_view(message).starts_with("Bad Base64 input character at "));
        check(std::string_view(message).ends_with("(decimal)"));
        return 0;
    }
    check(message.empty());
    check(decoded->size() * 4 <= size * 3);
    for (const bool oneLine : {true, false}) {
        const std::string text = Base64::encodeBytes(*decoded, oneLine);
        check(text.size() == (decoded->size() + 2) / 3 * 4 + (oneLine ? 0 : decoded->size() / 48));
        const auto again = Base64::decode(bytesOf(text), &message);
        check(again && *again == *decoded);
    }
    // The input as data: encoding it and decoding the text gives it back.
    const auto back = Base64::decode(bytesOf(Base64::encodeBytes(input, false)), &message);
    check(back && back->size() == size && std::equal(back->begin(), back->end(), data));
    return 0; // anything else escapes: a finding
}
