#pragma once
// Asked for the passphrase of a protected private key file. The caller wipes
// the text it returns once the key is decoded.
#include <string>

namespace client {

class PassphrasePrompt {
public:
    virtual ~PassphrasePrompt() = default;
    // The name is as it has always been spelt.
    virtual std::string getPasshrase(const std::string& prompt) = 0;
};

} // namespace client
