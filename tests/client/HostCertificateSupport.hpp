#pragma once
// Host certificates written field by field and signed with an authority's
// SshKeyPair, for the cases ssh-keygen will not make (a critical option in a
// host certificate). Test code only.
#include "common/publickey/OpenSshCertificate.hpp"
#include "common/publickey/SshPublicKeyFileFactory.hpp"
#include "common/ssh/components/SshKeyPair.hpp"
#include "common/ssh/components/SshPublicKey.hpp"
#include "common/util/ByteArrayReader.hpp"
#include "common/util/ByteArrayWriter.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace host_certificate_test {

// The fields of a host certificate to write, signed by the authority's pair.
struct Draft {
    uint32_t type = common::publickey::OpenSshCertificate::SSH_CERT_TYPE_HOST;
    std::vector<std::string> principals{"127.0.0.1", "localhost"};
    int64_t validAfter = -3600; // seconds from now
    int64_t validBefore = 3600;
    std::vector<std::pair<std::string, std::string>> options;
};

// A certificate of an ssh-ed25519 or ecdsa-sha2-nistp256 key.
inline std::unique_ptr<common::ssh::components::SshPublicKey> certify(
    const common::ssh::components::SshPublicKey& subject, const common::ssh::components::SshKeyPair& authority,
    const Draft& d) {
    using Bytes = std::vector<uint8_t>;
    const Bytes blob = subject.getEncoded();
    common::util::ByteArrayReader reader(blob);
    const auto type = reader.readBinaryString();
    const std::string name(type.begin(), type.end());
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    common::util::ByteArrayWriter out;
    out.writeString(name + "-cert-v01@openssh.com");
    out.writeBinaryString(Bytes(32, 0x6e));
    // The key's fields after its name: Ed25519 one string, ECDSA the curve and the point.
    out.write(std::span<const uint8_t>(blob).subspan(4 + type.size()));
    out.writeUINT64(uint64_t{7});
    out.writeInt(d.type);
    out.writeString("test-host");
    common::util::ByteArrayWriter principals;
    for (const auto& p : d.principals) principals.writeString(p);
    out.writeBinaryString(principals.array());
    out.writeUINT64(static_cast<uint64_t>(now + d.validAfter));
    out.writeUINT64(static_cast<uint64_t>(now + d.validBefore));
    common::util::ByteArrayWriter options;
    for (const auto& [option, data] : d.options) {
        options.writeString(option);
        common::util::ByteArrayWriter inner;
        inner.writeString(data);
        options.writeBinaryString(inner.array());
    }
    out.writeBinaryString(options.array());
    out.writeBinaryString(Bytes{}); // extensions
    out.writeString("");            // reserved
    out.writeBinaryString(authority.getPublicKey()->getEncoded());
    const Bytes signature = authority.sign(nullptr, authority.getPublicKey()->getSigningAlgorithm(), out.array());
    out.writeBinaryString(signature);
    return common::publickey::SshPublicKeyFileFactory::decodeSSH2PublicKey(out.toByteArray());
}

} // namespace host_certificate_test
