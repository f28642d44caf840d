/*
 * Converts between text and UTF-8 bytes through CharsetCodec.
 */
#include "orvanta/util/EncodingUtils.hpp"

#include "common/util/CharsetCodec.hpp"

namespace orvanta::util {

using common::util::Charset;
using common::util::CharsetCodec;

std::vector<uint8_t> EncodingUtils::getUTF8Bytes(std::string_view text) {
    // The input's size is enough room, as a '?' is no longer than what it replaces; resize then
    // drops the unused tail.
    std::vector<uint8_t> out(text.size());
    out.resize(CharsetCodec::encodeInto(text, Charset::UTF_8, out.data()));
    return out;
}

std::string EncodingUtils::getUTF8String(std::span<const uint8_t> bytes) {
    return CharsetCodec::decode(bytes, Charset::UTF_8);
}

} // namespace orvanta::util
