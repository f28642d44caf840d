#pragma once
// One PEM block read from text: the begin boundary's type, the header lines and
// the Base64 body, and the old OpenSSL "DEK-Info" decryption of that body.
// Read at construction; nothing is cached between readers. Error messages name
// line numbers, never the text of the file.
#include "common/util/SecureBytes.hpp"

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace common::publickey {

class PEMReader {
public:
    // Reads the block at once; IOException when the text is not a PEM block.
    explicit PEMReader(std::string_view text);

    // The type from the begin boundary ("RSA PRIVATE KEY").
    const std::optional<std::string>& getType() const noexcept { return type_; }
    // Header names are case-sensitive; a later header replaces an earlier one.
    const std::map<std::string, std::string>& getHeader() const noexcept { return header_; }
    // The decoded body; IOException when the body is not Base64.
    const common::util::SecureBytes& getPayload() const;

    // The payload as it is without "DEK-Info", else a decrypted copy of the same
    // length (padding kept). IOException "Unsupported passphrase algorithm: <name>"
    // for a cipher other than DES-EDE3-CBC and AES-128-CBC; IllegalArgumentException
    // for a malformed value or IV; the cipher's IOException for a payload that is
    // not whole blocks.
    common::util::SecureBytes decryptPayload(std::optional<std::string_view> passphrase) const;

private:
    void read();
    std::optional<std::string_view> nextLine();

    std::string_view text_;
    std::size_t position_ = 0;
    std::size_t lineCount_ = 0;
    std::optional<std::string> type_;
    std::map<std::string, std::string> header_;
    std::optional<common::util::SecureBytes> payload_;
};

} // namespace common::publickey
