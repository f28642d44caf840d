#pragma once
// Library failures and process switches shared by the block-cipher bases.
#include <atomic>
#include <string>

namespace common::ssh::components::jce::cipher_support {

// An IOException with the message, the library's error nested as its cause.
[[noreturn]] void throwWithLibraryCause(const std::string& message);
// A refused update or final step, named by its kind and the mode ("CBC", "CTR").
[[noreturn]] void throwTransformFailure(const char* mode);
// A process setting read as a switch: "true" in any case.
bool readSwitch(const char* name);
// readSwitch once per process: state is -1 until the first caller reads it.
// Two first callers may both read; they read the same value.
bool readSwitchOnce(std::atomic<int>& state, const char* name);

} // namespace common::ssh::components::jce::cipher_support
