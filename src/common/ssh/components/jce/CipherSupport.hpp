#pragma once
// Library failures and process switches shared by the block-cipher bases.
#include <string>

namespace common::ssh::components::jce::cipher_support {

// The last OpenSSL error's text; clears the thread's error queue.
std::string takeLibraryError();
// An IOException with the message, the library's error nested as its cause.
[[noreturn]] void throwWithLibraryCause(const std::string& message);
// A refused update or final step, named by its kind and the mode ("CBC", "CTR").
[[noreturn]] void throwTransformFailure(const char* mode);
// A process setting read as a switch: "true" in any case.
bool readSwitch(const char* name);

} // namespace common::ssh::components::jce::cipher_support
