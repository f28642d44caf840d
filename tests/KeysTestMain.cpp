// The main of the test programs that link the keys library: the algorithm
// registry is installed before any test asks for it, as the executable does.
#include "common/publickey/InstallComponents.hpp"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    common::publickey::installComponents();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
