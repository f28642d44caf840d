/*
 * Decodes an OpenSSH certificate from its wire form and accepts it only when the authority's
 * signature holds over the bytes as received. init drives the decoding: it checks the name, reads
 * the nonce, lets the concrete type read its key fields, and hands the rest to decodeCertificate,
 * which ends in verify. Those steps share received_ and signedLength_, so both must be set before
 * verify runs. Encoding has two routes: getEncoded returns the kept bytes, while encodeCertificate
 * rebuilds the fields from their decoded values.
 */
#include "common/publickey/OpenSshCertificate.hpp"

#include "common/logger/DefaultLoggerContext.hpp"
#include "common/publickey/SshPublicKeyFileFactory.hpp"
#include "common/ssh/SshException.hpp"
#include "common/ssh/SshKeyFingerprint.hpp"
#include "common/util/ByteArrayReader.hpp"
#include "common/util/ByteArrayWriter.hpp"

#include <algorithm>
#include <iostream>
#include <string_view>

namespace common::publickey {

using common::ssh::SshException;
using common::ssh::SshKeyFingerprint;
using common::util::ByteArrayReader;
using common::util::ByteArrayWriter;

namespace {

// Flags: whatever data they carry is dropped.
constexpr std::string_view FLAG_EXTENSIONS[] = {
    "no-presence-required", "permit-X11-forwarding", "permit-agent-forwarding",
    "permit-port-forwarding", "permit-pty", "permit-user-rc",
};

// Trims bytes up to 32 from both ends and leaves those inside alone, so " permit-pty" followed by
// a line feed becomes "permit-pty". The cast to unsigned keeps bytes from 128 up, which a signed
// char would make negative and so strip.
std::string stripControlAndSpace(const std::string& text) {
    const auto kept = [](char c) { return static_cast<unsigned char>(c) > 32; };
    const auto first = std::find_if(text.begin(), text.end(), kept);
    const auto last = std::find_if(text.rbegin(), text.rend(), kept).base();
    // With nothing to keep, first is the end and last the beginning, so the comparison fails and
    // the result is empty.
    return first < last ? std::string(first, last) : std::string();
}

// Only builds the exception; the caller has to throw it.
SshException refused(const std::string& message) { return SshException(message, SshException::INTERNAL_ERROR); }

} // namespace

// The data must be exactly one SSH string. The bytes 0 0 0 2 'l' 's' give "ls"; one more byte
// after them, or a length beyond the end, gives nullopt instead of an exception.
std::optional<std::string> EncodedExtension::getStringValue() const {
    if (!data_ || data_->empty()) return std::nullopt;
    try {
        ByteArrayReader reader(*data_);
        const auto value = reader.readBinaryStringView();
        if (reader.available() != 0) return std::nullopt;
        return std::string(value.begin(), value.end());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

CriticalOption CriticalOption::createKnownOption(const std::string& name, std::vector<uint8_t> data) {
    return CriticalOption(name, std::move(data));
}

// The exact name picks the class. An unknown name is not an error: it keeps its data in the
// default class.
std::shared_ptr<CertificateExtension> CertificateExtension::createKnownExtension(const std::string& name,
                                                                                 std::vector<uint8_t> data) {
    if (std::find(std::begin(FLAG_EXTENSIONS), std::end(FLAG_EXTENSIONS), name) != std::end(FLAG_EXTENSIONS))
        return std::make_shared<NamedCertificateExtension>(name);
    if (name == "force-command" || name == "source-address")
        return std::make_shared<StringCertificateExtension>(name, std::move(data));
    return std::make_shared<DefaultCertificateExtension>(name, std::move(data));
}

std::vector<uint8_t> OpenSshCertificate::getEncoded() const {
    // A failed init clears received_, so a refused certificate cannot be encoded either.
    if (received_.empty()) throw refused("Failed to encode certificate: nothing decoded");
    return received_;
}

std::string OpenSshCertificate::getFingerprint() const {
    if (!publicKey_) throw refused("Failed to fingerprint certificate: nothing decoded");
    return SshKeyFingerprint::getFingerprint(publicKey_->getEncoded(), SshKeyFingerprint::SHA256_FINGERPRINT);
}

void OpenSshCertificate::init(std::span<const uint8_t> blob, std::size_t /*offset*/, std::size_t length) {
    try {
        // span::first must not be asked for more than the span holds, so a length above the blob's
        // size is cut down to it.
        const auto bytes = blob.first(std::min(length, blob.size()));
        ByteArrayReader reader(bytes);
        const std::string name = reader.readString();
        if (name != getEncodingAlgorithm()) throw refused("The encoded certificate is not " + getEncodingAlgorithm());
        nonce_ = reader.readBinaryString();
        decodePublicKey(reader);
        // Must come before decodeCertificate, because verify reads the signed bytes from
        // received_. The reader started at the same first byte, so its positions are also offsets
        // into received_.
        received_.assign(bytes.begin(), bytes.end());
        decodeCertificate(reader);
        // Kept up to the signature's end; anything after it was never signed.
        received_.resize(reader.position());
    } catch (const std::exception&) {
        // Clearing both makes getEncoded throw and verify refuse after a failure.
        received_.clear();
        signedLength_ = 0;
        const auto failure = std::current_exception();
        writeTrace(failure);
        throw SshException("Failed to obtain certificate key instance from JCE", SshException::INTERNAL_ERROR,
                           failure);
    }
}

// Reads the fields in wire order, so no read can be moved. Each list gets a reader over its own
// bytes alone, which keeps a bad entry length from running into the next field.
void OpenSshCertificate::decodeCertificate(ByteArrayReader& reader) {
    serial_ = reader.readUINT64();
    type_ = static_cast<uint32_t>(reader.readInt());
    keyId_ = reader.readString();

    // The lists are cleared first because a second init on the same object would otherwise append
    // to the earlier entries.
    principals_.clear();
    {
        ByteArrayReader list(reader.readBinaryStringView());
        while (list.available() > 0) principals_.push_back(list.readString());
    }
    validAfter_ = reader.readUINT64();
    validBefore_ = reader.readUINT64();

    criticalOptions_.clear();
    {
        ByteArrayReader list(reader.readBinaryStringView());
        while (list.available() > 0) {
            // The name is read in its own statement because C++ leaves the order of evaluating
            // arguments open, and the data could otherwise be read first.
            const std::string optionName = list.readString();
            criticalOptions_.push_back(CriticalOption::createKnownOption(optionName, list.readBinaryString()));
        }
    }
    extensions_.clear();
    {
        ByteArrayReader list(reader.readBinaryStringView());
        while (list.available() > 0) {
            // Stripped before the lookup, so a padded flag name still finds its class.
            const std::string extensionName = stripControlAndSpace(list.readString());
            extensions_.push_back(CertificateExtension::createKnownExtension(extensionName, list.readBinaryString()));
        }
    }
    reserved_ = reader.readString();

    // An authority that is itself certified would make trust depend on a chain
    // nobody checks; its name is looked at before anything of it is decoded, so
    // nesting cannot recurse either.
    const auto authority = reader.readBinaryStringView();
    {
        ByteArrayReader head(authority);
        if (head.readString().ends_with(CERTIFICATE_SUFFIX))
            throw refused("The certificate authority key is itself a certificate");
    }
    signedBy_ = SshPublicKeyFileFactory::decodeSSH2PublicKey(authority);
    // Looks at the decoded type as well, which does not depend on how the name is spelled.
    if (dynamic_cast<const OpenSshCertificate*>(signedBy_.get()))
        throw refused("The certificate authority key is itself a certificate");

    // Taken before the signature is read: the signed part runs from the start of the blob to the
    // end of the authority key, without the signature's length field.
    signedLength_ = reader.position();
    signature_ = reader.readBinaryString();
    verify();
}

// Starts at the serial; the name, nonce and key fields are not written here. A missing authority
// key is noticed last, when the writer already holds the other fields.
void OpenSshCertificate::encodeCertificate(ByteArrayWriter& writer) const {
    writer.writeUINT64(serial_);
    writer.writeInt(type_);
    writer.writeString(keyId_);

    ByteArrayWriter principals;
    for (const auto& principal : principals_) principals.writeString(principal);
    writer.writeBinaryString(principals.array());

    writer.writeUINT64(validAfter_);
    writer.writeUINT64(validBefore_);

    const auto writePairs = [&writer](const auto& list) {
        ByteArrayWriter pairs;
        for (const auto& entry : list) {
            const EncodedExtension& pair = *entry;
            pairs.writeString(pair.getName());
            // Absent data is written as a zero length, the same four bytes as an empty string.
            if (pair.getData())
                pairs.writeBinaryString(*pair.getData());
            else
                pairs.writeInt(0);
        }
        writer.writeBinaryString(pairs.array());
    };
    // Options are held by value and extensions by shared_ptr; a list of pointers lets writePairs
    // dereference the entries of both alike.
    std::vector<const EncodedExtension*> options;
    for (const auto& option : criticalOptions_) options.push_back(&option);
    writePairs(options);
    writePairs(extensions_);

    writer.writeString(reserved_);
    if (!signedBy_) throw refused("Failed to encode certificate: no signature key");
    writer.writeBinaryString(signedBy_->getEncoded());
}

void OpenSshCertificate::encodeSignature(ByteArrayWriter& writer) const { writer.writeBinaryString(signature_); }

void OpenSshCertificate::verify() const {
    if (!signedBy_ || signedLength_ == 0 || signedLength_ > received_.size())
        throw refused("Failed to process signature verification");
    // The signature must be a whole blob: a raw one would be checked under the
    // key's default algorithm, which for RSA is SHA-1.
    ByteArrayReader reader(signature_);
    const std::string algorithm = reader.readString();
    // Skips the signature bytes so that available() counts only what follows them.
    reader.readBinaryStringView();
    if (reader.available() != 0) throw refused("The certificate signature has trailing data");
    // SHA-1 signatures can be forged by chosen-prefix collisions, and a
    // certificate is exactly such a prefix; OpenSSH refuses them from authorities
    // too.
    if (algorithm == "ssh-rsa") throw refused("Certificate signatures with ssh-rsa (SHA-1) are not accepted");
    const std::span<const uint8_t> signedData(received_.data(), signedLength_);
    // The key gets the whole blob, algorithm name included, not just the raw signature bytes.
    if (!signedBy_->verifySignature(signature_, signedData)) throw refused("Failed to verify signature of certificate");
}

void OpenSshCertificate::writeTrace(const std::exception_ptr& failure) {
    // The trace the log writes with a failure, type and message of each cause.
    std::cerr << common::logger::DefaultLoggerContext::formatError(failure) << std::flush;
}

} // namespace common::publickey
