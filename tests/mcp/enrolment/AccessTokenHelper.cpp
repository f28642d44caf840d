// Prints the current access token of one server of a device store, once a
// file appears: lets a test start several processes' refreshes at one moment.
// Usage: access_token_helper BASE_DIRECTORY SERVER_URL PASSWORD GO_FILE
#include "mcp/TorvaneDeviceStore.hpp"
#include "mcp/TorvaneService.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string_view>
#include <thread>

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s BASE_DIRECTORY SERVER_URL PASSWORD GO_FILE\n", argv[0]);
        return 2;
    }
    ::setenv("no_proxy", "*", 1);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(argv[4])) {
        if (std::chrono::steady_clock::now() > end) return 3;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    try {
        mcp::TorvaneService::ensureBouncyCastleProvider();
        const mcp::TorvaneDeviceStore store(argv[1], std::string_view(argv[3]), nullptr);
        std::printf("%s\n", store.getCurrentAccessToken(argv[2], store.loadDpopSigner(argv[2]), false).c_str());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
