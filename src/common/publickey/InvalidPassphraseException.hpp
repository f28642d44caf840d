#pragma once
// The failure of turning a private key file into a key pair with a passphrase:
// the key could not be decrypted or decoded. Not an I/O error; it carries a
// message only, never a cause.
#include <exception>
#include <stdexcept>
#include <string>

namespace common::publickey {

class InvalidPassphraseException : public std::runtime_error {
public:
    explicit InvalidPassphraseException(const std::string& message) : std::runtime_error(message) {}
    // Takes the other failure's message and nothing else.
    explicit InvalidPassphraseException(const std::exception& other) : std::runtime_error(other.what()) {}
};

} // namespace common::publickey
