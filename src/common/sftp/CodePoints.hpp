#pragma once
// Text as code points, for matching names character by character.
#include <string>
#include <string_view>

namespace common::sftp {

// UTF-8 as one wchar_t per code point; a malformed sequence becomes U+FFFD.
std::wstring toCodePoints(std::string_view utf8);

} // namespace common::sftp
