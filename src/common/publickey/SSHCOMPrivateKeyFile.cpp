/*
 * Turns an ssh.com private key container into an RSA or DSA key pair. The constructor only checks
 * the markers and copies the text; isPassphraseProtected and toKeyPair each decode the Base64
 * again, so one object can be tried with several passphrases. toKeyPair reads the clear header,
 * copies the payload, decrypts it in place when the header names 3des-cbc, and hands the result to
 * readKeyData. Failures inside readKeyData are reported as a wrong passphrase or a bad format,
 * depending on whether the payload was encrypted.
 */
#include "common/publickey/SSHCOMPrivateKeyFile.hpp"

#include "common/logger/Log.hpp"
#include "common/publickey/InvalidPassphraseException.hpp"
#include "common/publickey/LegacyKeyFileSupport.hpp"
#include "common/ssh/SshException.hpp"
#include "common/ssh/SshIOException.hpp"
#include "common/ssh/components/ComponentManager.hpp"
#include "common/ssh/components/SshPrivateKey.hpp"
#include "common/ssh/components/SshPublicKey.hpp"
#include "common/util/BigInteger.hpp"
#include "common/util/ByteArrayReader.hpp"
#include "common/util/Errors.hpp"

#include <array>
#include <exception>
#include <string>

namespace common::publickey {

using common::ssh::SshException;
using common::ssh::SshIOException;
using common::ssh::components::ComponentManager;
using common::ssh::components::SshKeyPair;
using common::util::BigInteger;
using common::util::ByteArrayReader;
using common::util::IOException;
using common::util::SecureBytes;

namespace {

// The clear-text part of the blob, needed before the payload can be used: keyType picks the number
// layout, cipher says whether to decrypt.
struct BlobHeader {
    std::string keyType;
    std::string cipher;
};

// Magic, total length (not checked), key type and cipher name.
BlobHeader readHeader(ByteArrayReader& reader) {
    // The fields are read strictly in file order, and the reader is left just before the payload
    // string, where toKeyPair goes on.
    if (reader.readInt() != static_cast<int64_t>(SSHCOMPrivateKeyFile::MAGIC))
        throw IOException("Invalid ssh.com key! Magic number not found");
    reader.readInt();
    BlobHeader header;
    header.keyType = reader.readString();
    header.cipher = reader.readString();
    return header;
}

// Expects data that is already decrypted. The numbers are stored without names, so the order of
// the reads is the format: e, d, n for RSA and p, g, q, y, x for DSA, which differs from the
// argument order of the create calls.
SshKeyPair readKeyData(const SecureBytes& data, const std::string& keyType) {
    ByteArrayReader reader(data, 4, data.size()); // the leading length is not checked
    const auto& manager = ComponentManager::getInstance();
    SshKeyPair pair;
    // Only the start of the name is compared, so whatever follows this prefix is accepted.
    if (keyType.starts_with("if-modn{sign{rsa")) {
        const BigInteger e = reader.readMPINT32();
        const BigInteger d = reader.readMPINT32();
        const BigInteger n = reader.readMPINT32();
        pair.setPublicKey(manager.createRsaPublicKey(n, e));
        pair.setPrivateKey(manager.createRsaPrivateKey(n, d, e));
    } else if (keyType.starts_with("dl-modp{sign{dsa")) {
        if (reader.readInt() != 0)
            throw IOException("Unexpected value in DSA key; this is an unsupported feature of ssh.com private keys");
        const BigInteger p = reader.readMPINT32();
        const BigInteger g = reader.readMPINT32();
        const BigInteger q = reader.readMPINT32();
        const BigInteger y = reader.readMPINT32();
        const BigInteger x = reader.readMPINT32();
        pair.setPublicKey(manager.createDsaPublicKey(p, q, g, y));
        pair.setPrivateKey(manager.createDsaPrivateKey(p, q, g, x, y));
    } else {
        throw IOException("Unsupported ssh.com key type " + keyType);
    }
    // A wrong passphrase can give numbers that still form keys: they must sign and verify.
    if (!legacy::pairMatches(pair)) throw IOException("The private key does not match its public key");
    return pair;
}

} // namespace

SSHCOMPrivateKeyFile::SSHCOMPrivateKeyFile(std::span<const uint8_t> formattedKey)
    : Base64EncodedFileFormat(BEGIN, END) {
    headerLineWidth_ = 70;
    if (!isFormatted(formattedKey, beginMarker_, endMarker_))
        throw IOException("Key is not formatted in the ssh.com format");
    formattedKey_.assign(formattedKey.begin(), formattedKey.end());
}

SecureBytes SSHCOMPrivateKeyFile::makePassphraseKey(std::optional<std::string_view> passphrase) {
    return legacy::makePassphraseKey(passphrase);
}

bool SSHCOMPrivateKeyFile::isPassphraseProtected() {
    try {
        const auto blob = getKeyBlob(formattedKey_);
        if (!blob) return false;
        ByteArrayReader reader(*blob);
        // The name is compared exactly, case included, as in toKeyPair, so the two agree on what
        // is encrypted.
        return readHeader(reader).cipher == "3des-cbc";
    } catch (const IOException&) {
        return false;
    }
}

SshKeyPair SSHCOMPrivateKeyFile::toKeyPair(std::optional<std::string_view> passphrase) {
    bool encrypted = false;
    BlobHeader header;
    SecureBytes data;
    try {
        const auto blob = getKeyBlob(formattedKey_);
        if (!blob) throw IOException("The key body is not valid Base64");
        ByteArrayReader reader(*blob);
        header = readHeader(reader);
        const auto view = reader.readBinaryStringView();
        // A copy, because blob is const and ends with this block, while data is decrypted in place
        // and used after it.
        data.assign(view.begin(), view.end());
        if (header.cipher == "3des-cbc") {
            const std::array<uint8_t, 8> iv{};
            legacy::decryptTripleDes(data, makePassphraseKey(passphrase), iv);
            // Decides below whether unreadable key data is blamed on the passphrase or on the
            // file.
            encrypted = true;
        } else if (header.cipher != "none") {
            throw IOException("Unsupported cipher type " + header.cipher + " in ssh.com private key");
        }
    } catch (const SshException& e) {
        throw SshIOException(e);
    }

    try {
        return readKeyData(data, header.keyType);
    } catch (const std::exception&) {
        // The cause goes to the log only; the caller gets one of two fixed messages.
        if (common::logger::Log::isErrorEnabled())
            common::logger::Log::error("Parsing of ssh.com key failed", std::current_exception());
        if (encrypted) throw InvalidPassphraseException("The passphrase supplied was invalid!");
        throw IOException("Bad SSH.com private key format!");
    }
}

} // namespace common::publickey
