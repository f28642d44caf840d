#pragma once
// Random identifiers.
#include <string>

namespace common::util {

// A random (version 4, RFC 4122 variant) UUID in its 36-character lower-case
// text form, from the cryptographically strong source. IllegalStateException
// when that source cannot give bytes.
std::string randomUuid();

} // namespace common::util
