#pragma once
// OpenSSH certificates ("-cert-v01@openssh.com", PROTOCOL.certkeys): a public key
// with certificate fields, signed by a certificate-authority key. The concrete key
// types read their own key fields; this class owns the rest of the blob.
//
// The authority's signature is checked over the bytes as received, and the blob
// is kept as received: a re-encoding of the decoded fields could differ from what
// was signed (text that is not UTF-8, padded extension names, flags with data),
// and a verdict over rebuilt bytes would not be a verdict over the certificate.
// Validity, principals, type and options are only decoded here; whoever trusts
// the authority applies them.
#include "common/publickey/CertificateExtension.hpp"
#include "common/ssh/components/SshPublicKey.hpp"
#include "common/util/UnsignedInteger64.hpp"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace common::util {
class ByteArrayReader;
class ByteArrayWriter;
} // namespace common::util

namespace common::publickey {

class OpenSshCertificate : public virtual common::ssh::components::SshPublicKey {
public:
    static constexpr uint32_t SSH_CERT_TYPE_USER = 1;
    static constexpr uint32_t SSH_CERT_TYPE_HOST = 2;
    // Every certificate name ends so; an authority key of such a name is refused.
    static constexpr const char* CERTIFICATE_SUFFIX = "-cert-v01@openssh.com";

    // The certificate blob as received, up to and including the signature; bytes
    // after it are dropped.
    std::vector<uint8_t> getEncoded() const override;
    // The certified key's fingerprint, so a certificate and its plain key agree.
    std::string getFingerprint() const override;
    // Decodes a whole certificate (at most length bytes of blob; the offset is not
    // used) and verifies the authority's signature. SshException "Failed to obtain
    // certificate key instance from JCE" (INTERNAL_ERROR) with the failure as cause.
    void init(std::span<const uint8_t> blob, std::size_t offset, std::size_t length) override;
    // The name at the head of the blob.
    std::string getEncodingAlgorithm() const override { return getAlgorithm(); }

    // Reads the type's key fields, positioned after the nonce, and sets the
    // certified key; SshException on failure.
    virtual void decodePublicKey(common::util::ByteArrayReader& reader) = 0;

    // Serial to signature key, from the decoded fields. For a certificate in
    // canonical form this repeats the received bytes.
    void encodeCertificate(common::util::ByteArrayWriter& writer) const;
    // The signature as one string.
    void encodeSignature(common::util::ByteArrayWriter& writer) const;

    // The fields, as decoded; empty (null keys) before a successful init.
    const common::ssh::components::SshPublicKey* getCertifiedKey() const noexcept { return publicKey_.get(); }
    const std::vector<uint8_t>& getNonce() const noexcept { return nonce_; }
    common::util::UnsignedInteger64 getSerial() const noexcept { return serial_; }
    uint32_t getType() const noexcept { return type_; }
    bool isUserCertificate() const noexcept { return type_ == SSH_CERT_TYPE_USER; }
    bool isHostCertificate() const noexcept { return type_ == SSH_CERT_TYPE_HOST; }
    const std::string& getKeyId() const noexcept { return keyId_; }
    const std::vector<std::string>& getPrincipals() const noexcept { return principals_; }
    // Seconds since the epoch; valid before 2^64-1 means forever.
    common::util::UnsignedInteger64 getValidAfter() const noexcept { return validAfter_; }
    common::util::UnsignedInteger64 getValidBefore() const noexcept { return validBefore_; }
    const std::vector<CriticalOption>& getCriticalOptions() const noexcept { return criticalOptions_; }
    const std::vector<std::shared_ptr<CertificateExtension>>& getExtensions() const noexcept { return extensions_; }
    const std::string& getReserved() const noexcept { return reserved_; }
    const common::ssh::components::SshPublicKey* getSignedBy() const noexcept { return signedBy_.get(); }
    // The SSH signature blob (name and signature) as the certificate carries it.
    const std::vector<uint8_t>& getSignature() const noexcept { return signature_; }

    // Writes "<type>: <message>" for a caught failure and each of its causes to
    // standard error, as the certificate types do before wrapping a failure.
    static void writeTrace(const std::exception_ptr& failure);

protected:
    OpenSshCertificate() = default;

    // Serial to signature, then verify.
    void decodeCertificate(common::util::ByteArrayReader& reader);
    // The authority's signature over the received bytes before the signature field.
    void verify() const;

    std::unique_ptr<common::ssh::components::SshPublicKey> publicKey_;

private:
    std::vector<uint8_t> nonce_;
    common::util::UnsignedInteger64 serial_;
    uint32_t type_ = 0;
    std::string keyId_;
    std::vector<std::string> principals_;
    common::util::UnsignedInteger64 validAfter_;
    common::util::UnsignedInteger64 validBefore_;
    std::vector<CriticalOption> criticalOptions_;
    std::vector<std::shared_ptr<CertificateExtension>> extensions_;
    std::string reserved_;
    std::unique_ptr<common::ssh::components::SshPublicKey> signedBy_;
    std::vector<uint8_t> signature_;

    std::vector<uint8_t> received_; // the blob being decoded, then as kept
    std::size_t signedLength_ = 0;  // bytes of received_ before the signature field
};

} // namespace common::publickey
