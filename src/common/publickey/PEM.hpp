#pragma once
// The cipher key of an old-style encrypted PEM block: OpenSSL's EVP_BytesToKey
// with MD5, one iteration, the salt being the first 8 bytes of the IV.
#include "common/util/SecureBytes.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace common::publickey {

class PEM {
public:
    PEM() = delete;

    // keyLength bytes. An absent passphrase counts as no bytes.
    // IllegalArgumentException for an IV under 8 bytes; SshIOException carrying the
    // registry's SshException when it has no "MD5".
    static common::util::SecureBytes getKeyFromPassphrase(std::optional<std::string_view> passphrase,
                                                          std::span<const uint8_t> iv, std::size_t keyLength);
};

} // namespace common::publickey
