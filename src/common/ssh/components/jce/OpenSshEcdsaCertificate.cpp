/*
 * Decodes and checks ECDSA certificate keys on three NIST curves by handing the work to a plain
 * key. decodePublicKey reads the certified key and stores it in publicKey_; verifySignature,
 * equals and hashCode then ask that key. test needs no decoded key, since it builds a fresh plain
 * one for curve_.
 */
#include "common/ssh/components/jce/OpenSshEcdsaCertificate.hpp"

#include "common/ssh/SshException.hpp"
#include "common/ssh/components/jce/ECUtils.hpp"
#include "common/util/ByteArrayReader.hpp"

#include <cstring>
#include <typeinfo>

namespace common::ssh::components::jce {

namespace {

// The plain key of a curve, as the registry knows it.
std::unique_ptr<Ssh2EcdsaSha2NistPublicKey> plainKeyOf(const std::string& curve) {
    if (curve == "secp256r1") return std::make_unique<Ssh2EcdsaSha2Nist256PublicKey>();
    if (curve == "secp384r1") return std::make_unique<Ssh2EcdsaSha2Nist384PublicKey>();
    if (curve == "secp521r1") return std::make_unique<Ssh2EcdsaSha2Nist521PublicKey>();
    throw SshException("Unsupported curve " + curve, SshException::INTERNAL_ERROR);
}

} // namespace

std::string OpenSshEcdsaCertificate::getSigningAlgorithm() const {
    return name_.substr(0, name_.size() - std::strlen(CERTIFICATE_SUFFIX));
}

std::string OpenSshEcdsaCertificate::test() { return plainKeyOf(curve_)->test(); }

bool OpenSshEcdsaCertificate::verifySignature(std::span<const uint8_t> signature, std::span<const uint8_t> data) const {
    if (!publicKey_) throw SshException("The certificate holds no key", SshException::JCE_ERROR);
    return publicKey_->verifySignature(signature, data);
}

void OpenSshEcdsaCertificate::decodePublicKey(common::util::ByteArrayReader& reader) {
    try {
        const std::string sshName = getSigningAlgorithm();
        // For "ecdsa-sha2-nistp256" the text after the last '-' is "nistp256", and the blob must
        // carry exactly that.
        const std::string curveId = reader.readString();
        // A point is decoded on this type's curve only; an identifier of another
        // curve means the blob is not of this type.
        if (curveId != sshName.substr(sshName.rfind('-') + 1))
            throw SshException("The curve identifier is not that of " + sshName, SshException::INTERNAL_ERROR);
        const auto point = reader.readBinaryStringView();
        const auto params = Ssh2EcdsaSha2NistPublicKey::getCurveParams(curve_);
        if (!ECUtils::fromByteArray(point, params.get()))
            throw SshException("The EC point is not an uncompressed point on " + curve_, SshException::INTERNAL_ERROR);
        const auto key = ECUtils::decodeKey(point, curve_);
        // Assigned last, so a failure above leaves publicKey_ as it was.
        publicKey_ = std::make_unique<Ssh2EcdsaSha2NistPublicKey>(key.get(), curve_);
    } catch (const std::exception&) {
        const auto failure = std::current_exception();
        writeTrace(failure);
        throw SshException("Failed to obtain ECDSA public key instance", SshException::INTERNAL_ERROR, failure);
    }
}

bool OpenSshEcdsaCertificate::equals(const SshPublicKey& other) const {
    // Each curve has its own class, so certificates on different curves already differ here, and
    // the cast below cannot throw.
    if (typeid(other) != typeid(*this)) return false;
    const auto& certificate = dynamic_cast<const OpenSshEcdsaCertificate&>(other);
    if (!publicKey_ || !certificate.publicKey_) return !publicKey_ && !certificate.publicKey_;
    return publicKey_->equals(*certificate.publicKey_);
}

// Gives 31 without a key, so two keyless certificates, which equals treats as equal, hash alike.
std::size_t OpenSshEcdsaCertificate::hashCode() const { return 31 + (publicKey_ ? publicKey_->hashCode() : 0); }

} // namespace common::ssh::components::jce
