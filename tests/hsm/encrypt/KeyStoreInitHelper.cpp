// Initialises a key store in a directory and prints the envelope of a text,
// once a byte arrives on standard input: lets a test start several first uses
// of one directory at the same moment.
// Usage: keystore_init_helper DIRECTORY PASSWORD TEXT
#include "hsm/encrypt/SoftwareEncryptionProvider.hpp"

#include <cstdio>
#include <exception>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s DIRECTORY PASSWORD TEXT\n", argv[0]);
        return 2;
    }
    char go;
    if (::read(0, &go, 1) != 1) return 3;
    try {
        auto provider =
            hsm::encrypt::SoftwareEncryptionProvider::Builder().baseDirectory(argv[1]).password(argv[2]).build();
        provider.init();
        std::printf("%s\n", provider.encrypt(argv[3]).c_str());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
