#pragma once
// Public-key authentication with the one key pair of a private key file,
// decoded when it is first offered; a protected file's passphrase comes from
// the prompt. The file is let go once decoded, the pair once the
// authenticator completes, so no key material outlives its use here.
#include "client/PublicKeyAuthenticator.hpp"

#include <filesystem>
#include <memory>
#include <mutex>

namespace common::publickey { class SshPrivateKeyFile; }

namespace client {

class PassphrasePrompt;

class PrivateKeyFileAuthenticator : public PublicKeyAuthenticator {
public:
    PrivateKeyFileAuthenticator(std::filesystem::path path, std::shared_ptr<common::publickey::SshPrivateKeyFile> file,
                                std::shared_ptr<PassphrasePrompt> prompt = nullptr);

    // Asks the prompt with "Passphrase for <file name>: ", the directories left out.
    std::string getPassphrase();
    const std::filesystem::path& getPath() const noexcept { return path_; }

    void done(bool success) override;

protected:
    common::ssh::components::SshKeyPair getAuthenticatingKey() override;
    // Decodes the pair. IOException with the key-file reader's text (its error
    // as the cause) for a wrong passphrase or unreadable key material; a
    // protected file without a prompt is "The passphrase supplied was invalid!".
    std::shared_ptr<common::ssh::components::SshPublicKey> getNextKey() override;
    // The file's key is offered once.
    bool hasCredentialsRemaining() override;

private:
    const std::filesystem::path path_;
    const std::shared_ptr<PassphrasePrompt> prompt_;
    std::mutex mutex_; // the file and the pair, released on any thread
    std::shared_ptr<common::publickey::SshPrivateKeyFile> file_;
    bool offered_ = false;
    common::ssh::components::SshKeyPair keyPair_;
};

} // namespace client
