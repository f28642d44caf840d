#pragma once
// Picks the reader of a private key file from its bytes, in this order: a PEM
// block of any type (OpenSSHPrivateKeyFile), the vendor markers
// (TarnwickPrivateKeyFile), the SSH2 encrypted markers (SSHCOMPrivateKeyFile).
// Nothing is decrypted here.
#include "common/publickey/SshPrivateKeyFile.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <memory>
#include <span>

namespace common::publickey {

class SshPrivateKeyFileFactory {
public:
    // Key files are small: anything larger is refused before it is read whole.
    static constexpr std::size_t MAX_FILE_SIZE = 1u << 20;

    // IOException "A suitable key format could not be found!" when no reader
    // recognises the bytes; "An error occurred parsing a private key file! Is the file
    // corrupt?" when memory runs out; a reader's own constructor failure unchanged.
    static std::unique_ptr<SshPrivateKeyFile> parse(std::span<const uint8_t> formattedKey);
    // Reads the stream to its end (at most MAX_FILE_SIZE bytes) and closes it,
    // whether or not the bytes parse.
    static std::unique_ptr<SshPrivateKeyFile> parse(std::unique_ptr<std::istream> in);
    // Only a regular file of at most MAX_FILE_SIZE bytes is read; anything else (a
    // directory, a FIFO, a device) is refused without blocking.
    static std::unique_ptr<SshPrivateKeyFile> parse(const std::filesystem::path& file);

    SshPrivateKeyFileFactory() = delete;
};

} // namespace common::publickey
