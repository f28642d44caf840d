/*
 * Reads the RFC 4716 public key text once, keeps the decoded blob, and from that blob makes a key
 * on request or writes the text again. The key object itself is not kept: toPublicKey decodes
 * afresh.
 */
#include "common/publickey/SECSHPublicKeyFile.hpp"

#include "common/publickey/SshPublicKeyFileFactory.hpp"
#include "common/util/Errors.hpp"

#include <exception>

namespace common::publickey {

using common::ssh::components::SshPublicKey;

SECSHPublicKeyFile::SECSHPublicKeyFile(std::span<const uint8_t> formattedKey)
    : Base64EncodedFileFormat(BEGIN, END) {
    headerLineWidth_ = 70;
    auto blob = getKeyBlob(formattedKey);
    if (!blob) throw common::util::IllegalArgumentException("The public key body is not Base64");
    keyBlob_.assign(blob->begin(), blob->end());
    // The decoded key is dropped: the call is there to throw, so a bad blob fails in the
    // constructor.
    SshPublicKeyFileFactory::decodeSSH2PublicKey(keyBlob_);
}

std::unique_ptr<SshPublicKey> SECSHPublicKeyFile::toPublicKey() {
    return SshPublicKeyFileFactory::decodeSSH2PublicKey(keyBlob_);
}

std::string SECSHPublicKeyFile::toString() const {
    try {
        const auto text = formatKey(keyBlob_);
        return {text.begin(), text.end()};
    } catch (const std::exception&) {
        return "Invalid encoding!";
    }
}

} // namespace common::publickey
