#pragma once
// libFuzzer's start-up hook with flags of the target's own (the replay main
// calls it too, and skips flags): the algorithm registry installed, as the
// executable does, then the flags put before the command line's, so that a
// flag given there wins.
#include "common/publickey/InstallComponents.hpp"

#include <vector>

namespace fuzz_support {

inline int startWithFlags(int* argc, char*** argv, const std::vector<const char*>& flags) {
    common::publickey::installComponents();
    static std::vector<char*> args;
    args.assign(*argv, *argv + *argc);
    std::vector<char*> added;
    for (const char* flag : flags) added.push_back(const_cast<char*>(flag));
    args.insert(args.begin() + (args.empty() ? 0 : 1), added.begin(), added.end());
    args.push_back(nullptr);
    *argc = static_cast<int>(args.size()) - 1;
    *argv = args.data();
    return 0;
}

} // namespace fuzz_support
