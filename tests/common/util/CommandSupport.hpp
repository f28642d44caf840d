/*
 * Gives tests a temporary directory tied to the lifetime of an object, a way to run a shell
 * command and collect its output, and reading and writing of whole files. Failing to create the
 * directory or to write a file throws, whereas a failed command gives an empty optional and a file
 * that cannot be opened reads as no bytes.
 */
#pragma once
// Running the platform's tools (openssl, ssh-keygen) from tests, in a scratch
// directory that is removed afterwards.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace testsupport {

// A fresh directory under the temporary directory, removed with everything in it.
class ScratchDirectory {
public:
    ScratchDirectory() {
        // mkdtemp replaces the X characters in place, so this must be a writable string;
        // afterwards it holds the real path.
        std::string pattern = (std::filesystem::temp_directory_path() / "zentrope-test-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~ScratchDirectory() {
        // Takes a failed removal without throwing, as an exception leaving a destructor would end
        // the process.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    // With two owners, the first to go would remove the directory under the other.
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// The command's standard output, or none when it did not exit with status 0.
inline std::optional<std::string> runCommand(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string out;
    char chunk[4096];
    // Reads to the end before pclose, since closing earlier could break the pipe under a command
    // that is still writing.
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
    const int status = ::pclose(pipe);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

inline bool haveCommand(const std::string& name) {
    // Success gives an empty string, as the output is discarded, and that still counts as a value.
    return runCommand("command -v " + name + " >/dev/null 2>&1").has_value();
}

inline void writeFile(const std::filesystem::path& file, const void* data, std::size_t size) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

inline void writeFile(const std::filesystem::path& file, const std::string& text) {
    writeFile(file, text.data(), text.size());
}

inline void writeFile(const std::filesystem::path& file, const std::vector<uint8_t>& bytes) {
    writeFile(file, bytes.data(), bytes.size());
}

inline std::vector<uint8_t> readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace testsupport
