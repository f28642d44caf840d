/*
 * Offers the one key pair of a private key file to the public-key exchange. getNextKey takes the
 * file out of the object, decodes it, with a passphrase when it is protected, and stores the pair
 * that getAuthenticatingKey later hands out for signing. One mutex guards the file, the offered
 * flag and the pair, and it is free while the prompt and the decoding run.
 */
#include "client/PrivateKeyFileAuthenticator.hpp"

#include "client/PassphrasePrompt.hpp"
#include "common/publickey/InvalidPassphraseException.hpp"
#include "common/publickey/SshPrivateKeyFile.hpp"
#include "common/util/Errors.hpp"
#include "common/util/SecureBytes.hpp"

#include <exception>
#include <optional>
#include <utility>

namespace client {

using common::ssh::components::SshKeyPair;

namespace {

constexpr const char* INVALID_PASSPHRASE = "The passphrase supplied was invalid!";

// Wipes the text in place, the short-string buffer included, before it goes.
struct WipedText {
    std::string text;
    ~WipedText() { common::util::secureWipe(text.data(), text.size()); }
};

} // namespace

PrivateKeyFileAuthenticator::PrivateKeyFileAuthenticator(std::filesystem::path path,
                                                         std::shared_ptr<common::publickey::SshPrivateKeyFile> file,
                                                         std::shared_ptr<PassphrasePrompt> prompt)
    : path_(std::move(path)), prompt_(std::move(prompt)), file_(std::move(file)) {}

std::string PrivateKeyFileAuthenticator::getPassphrase() {
    // A missing prompt is reported as an invalid passphrase, which getNextKey turns into an
    // IOException.
    if (!prompt_) throw common::publickey::InvalidPassphraseException(INVALID_PASSPHRASE);
    return prompt_->getPasshrase("Passphrase for " + path_.filename().string() + ": ");
}

bool PrivateKeyFileAuthenticator::hasCredentialsRemaining() {
    std::scoped_lock lock(mutex_);
    return !offered_;
}

std::shared_ptr<common::ssh::components::SshPublicKey> PrivateKeyFileAuthenticator::getNextKey() {
    std::shared_ptr<common::publickey::SshPrivateKeyFile> file;
    {
        std::scoped_lock lock(mutex_);
        // Set before decoding, so a file that fails to decode is not offered a second time.
        offered_ = true;
        // The move leaves file_ null, so a second call throws below, and this reference to the
        // file goes when the function returns.
        file = std::move(file_);
    }
    if (!file) throw common::util::IOException("The key file has already been used");
    SshKeyPair pair;
    try {
        if (file->isPassphraseProtected()) {
            // Scoped to this block, so the passphrase is wiped even when toKeyPair throws.
            const WipedText passphrase{getPassphrase()};
            pair = file->toKeyPair(std::string_view(passphrase.text));
        } else {
            pair = file->toKeyPair(std::nullopt);
        }
    } catch (const common::util::IOException& e) {
        // Both kinds of failure leave as an IOException with the same text, the first exception
        // nested as its cause.
        std::throw_with_nested(common::util::IOException(e.what()));
    } catch (const common::publickey::InvalidPassphraseException& e) {
        std::throw_with_nested(common::util::IOException(e.what()));
    }
    auto publicKey = pair.getPublicKey();
    std::scoped_lock lock(mutex_);
    keyPair_ = std::move(pair);
    return publicKey;
}

SshKeyPair PrivateKeyFileAuthenticator::getAuthenticatingKey() {
    std::scoped_lock lock(mutex_);
    return keyPair_;
}

void PrivateKeyFileAuthenticator::done(bool success) {
    {
        // The inner block frees the mutex before the base's done runs, so that code is not called
        // with it held.
        std::scoped_lock lock(mutex_);
        keyPair_ = SshKeyPair();
        file_.reset();
    }
    PublicKeyAuthenticator::done(success);
}

} // namespace client
