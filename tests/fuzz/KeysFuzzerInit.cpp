// libFuzzer's start-up hook for the targets that link the keys library (the
// replay main calls it too): the algorithm registry is installed before the
// first input, as the executable does.
#include "common/publickey/InstallComponents.hpp"

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    common::publickey::installComponents();
    return 0;
}
