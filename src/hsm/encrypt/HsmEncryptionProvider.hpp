#pragma once
// What the device store seals its secrets with.
#include <string>
#include <string_view>

namespace hsm::encrypt {

class HsmEncryptionProvider {
public:
    virtual ~HsmEncryptionProvider() = default;
    // The stored text of the plaintext's UTF-8 bytes.
    virtual std::string encrypt(std::string_view plaintext) const = 0;
    // The plaintext back; the caller wipes it when done.
    virtual std::string decrypt(std::string_view storedText) const = 0;
};

} // namespace hsm::encrypt
