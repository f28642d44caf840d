#pragma once
// Text to UTF-8 bytes and back. Text in this program is already UTF-8, so these only
// repair: malformed sequences become '?' one way and U+FFFD the other.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta::util {

class EncodingUtils {
public:
    static std::vector<uint8_t> getUTF8Bytes(std::string_view text);
    static std::string getUTF8String(std::span<const uint8_t> bytes);
};

} // namespace orvanta::util
