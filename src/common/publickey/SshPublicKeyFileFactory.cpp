/*
 * Recognises public key text and decodes SSH key blobs. parse picks the file class by its markers
 * and hands back only objects whose key has been decoded once; both decodeSSH2PublicKey overloads
 * end in decodeAs, which finds the type by name in the registry's table and lets it read the blob.
 * SECSHPublicKeyFile calls back into decodeSSH2PublicKey from its constructor, so for that form
 * decoding runs nested inside parse.
 */
#include "common/publickey/SshPublicKeyFileFactory.hpp"

#include <exception>
#include <new>

#include "common/logger/Log.hpp"
#include "common/publickey/InstallComponents.hpp"
#include "common/publickey/OpenSSHPublicKeyFile.hpp"
#include "common/publickey/SECSHPublicKeyFile.hpp"

#include "common/ssh/SshException.hpp"
#include "common/ssh/SshIOException.hpp"
#include "common/ssh/components/ComponentManager.hpp"
#include "common/util/ByteArrayReader.hpp"
#include "common/util/Errors.hpp"

namespace common::publickey {

using common::ssh::SshException;
using common::ssh::SshIOException;
using common::ssh::components::ComponentManager;
using common::ssh::components::SshPublicKey;

namespace {

std::unique_ptr<SshPublicKey> decodeAs(const std::string& algorithm, std::span<const uint8_t> blob) {
    try {
        // A private copy: the registry's own table is never touched.
        const auto table = ComponentManager::getInstance().supportedPublicKeys().clone();
        auto key = table->getInstance(algorithm);
        key->init(blob, 0, blob.size());
        return key;
    } catch (const SshException& e) {
        throw SshIOException(e);
    }
}

} // namespace

std::unique_ptr<SshPublicKeyFile> SshPublicKeyFileFactory::parse(std::span<const uint8_t> formattedKey) {
    installComponents(); // keys are decoded through the registry
    try {
        if (Base64EncodedFileFormat::isFormatted(formattedKey, SECSHPublicKeyFile::BEGIN, SECSHPublicKeyFile::END))
            return std::make_unique<SECSHPublicKeyFile>(formattedKey);
        if (OpenSSHPublicKeyFile::isFormatted(formattedKey)) {
            auto file = std::make_unique<OpenSSHPublicKeyFile>(formattedKey);
            // The key is dropped; the call makes a bad blob fail here and not at the caller's
            // first use.
            file->toPublicKey();
            return file;
        }
    } catch (const common::util::IOException&) {
        // Must stay ahead of the broader handler, which would swap the reader's message for the
        // general one.
        throw;
    } catch (const std::exception&) {
        if (common::logger::Log::isErrorEnabled())
            common::logger::Log::error("Cannot parse public key", std::current_exception());
        throw common::util::IOException("An error occurred parsing a public key file! Is the file corrupt?");
    }
    throw common::util::IOException("Unable to parse key, format could not be identified");
}

std::unique_ptr<SshPublicKey> SshPublicKeyFileFactory::decodeSSH2PublicKey(std::span<const uint8_t> blob) {
    // Called here as well because this overload is also used without parse, for instance by
    // SECSHPublicKeyFile::toPublicKey.
    installComponents();
    try {
        common::util::ByteArrayReader reader(blob);
        // Only the name is read here, for example 00 00 00 07 and then "ssh-rsa"; the whole blob,
        // name included, goes on to decodeAs.
        const std::string algorithm = reader.readString();
        return decodeAs(algorithm, blob);
    } catch (const std::bad_alloc&) {
        throw common::util::IOException("An error occurred parsing a public key file! Is the file corrupt?");
    }
}

std::unique_ptr<SshPublicKey> SshPublicKeyFileFactory::decodeSSH2PublicKey(const std::string& algorithm,
                                                                           std::span<const uint8_t> blob) {
    installComponents();
    return decodeAs(algorithm, blob);
}

} // namespace common::publickey
