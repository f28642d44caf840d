#pragma once
// The calling thread's name for log lines. The kernel keeps only 15 bytes of
// a thread's name, so the whole name is kept here; a thread that never set
// one is shown by its kernel name.
#include <string>

namespace common::logger {

class ThreadName {
public:
    // Ours in full; the kernel gets the first 15 bytes.
    static void set(std::string name);
    static std::string get();
};

} // namespace common::logger
