// Runs a libFuzzer target without libFuzzer: every file named (or inside a directory
// named) on the command line, and every prefix of it, so that each seed is also tried
// cut short at every field. A crash, a sanitizer report or an escaped exception fails.
// Arguments that start with "-" are libFuzzer's flags and are skipped.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Optional, as under libFuzzer: a target that needs set-up defines it.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

namespace {

constexpr std::size_t MAX_PREFIXED = 4096; // longer inputs run whole only

void replay(const std::filesystem::path& file, std::size_t& runs) {
    std::ifstream in(file, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t from = bytes.size() <= MAX_PREFIXED ? 0 : bytes.size();
    for (std::size_t n = from; n <= bytes.size(); ++n) {
        // A copy of exactly n bytes, so that a read past the end is a sanitizer report.
        const std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
        LLVMFuzzerTestOneInput(prefix.data(), prefix.size());
        ++runs;
    }
}

} // namespace

int main(int argc, char** argv) {
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    std::size_t files = 0, runs = 0;
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '-') continue;
        const std::filesystem::path arg(argv[i]);
        std::vector<std::filesystem::path> paths;
        if (std::filesystem::is_directory(arg)) {
            for (const auto& e : std::filesystem::directory_iterator(arg))
                if (e.is_regular_file()) paths.push_back(e.path());
            std::sort(paths.begin(), paths.end());
        } else {
            paths.push_back(arg);
        }
        for (const auto& p : paths) {
            replay(p, runs);
            ++files;
        }
    }
    if (files == 0) {
        std::fprintf(stderr, "no inputs to replay\n");
        return 1;
    }
    std::printf("replayed %zu inputs (%zu runs with their prefixes)\n", files, runs);
    return 0;
}
