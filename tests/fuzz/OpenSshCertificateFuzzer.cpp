// Certificate blobs from outside: host keys and user certificates. The first
// byte chooses how the rest is decoded: 0 (and every value past the list) as
// a blob of whatever type it names, 1 to 7 as that certificate type. One
// decode an input: trying all eight made each input eight times dearer. Refusals (SshException, IOException and its SshIOException) are correct
// answers; anything else that escapes, a sanitizer report or a broken invariant
// (trap) is a finding.
#include "common/publickey/OpenSshCertificate.hpp"
#include "common/publickey/SshPublicKeyFileFactory.hpp"
#include "common/ssh/SshException.hpp"
#include "common/util/Errors.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace {

using common::publickey::OpenSshCertificate;
using common::publickey::SshPublicKeyFileFactory;
using common::ssh::SshException;
using common::ssh::components::SshPublicKey;
using common::util::IOException;

// Every refusal writes a trace to std::cerr; the fuzzer's own reports do not go
// through it.
const bool quiet = [] {
    std::cerr.rdbuf(nullptr);
    return true;
}();

const char* const CERTIFICATE_NAMES[] = {
    "ecdsa-sha2-nistp256-cert-v01@openssh.com", "ecdsa-sha2-nistp384-cert-v01@openssh.com",
    "ecdsa-sha2-nistp521-cert-v01@openssh.com", "ssh-ed25519-cert-v01@openssh.com",
    "ssh-rsa-cert-v01@openssh.com",             "rsa-sha2-256-cert-v01@openssh.com",
    "rsa-sha2-512-cert-v01@openssh.com",
};

void check(bool ok) {
    if (!ok) __builtin_trap();
}

template <class Decode>
std::unique_ptr<SshPublicKey> attempt(Decode decode) {
    try {
        return decode();
    } catch (const SshException&) {
    } catch (const IOException&) {
    }
    return nullptr;
}

// A decoded certificate keeps the bytes it was given up to its signature, and
// they decode again to the same certificate.
void checkCertificate(const SshPublicKey& key, std::span<const uint8_t> input) {
    const auto* certificate = dynamic_cast<const OpenSshCertificate*>(&key);
    if (!certificate) return;
    check(certificate->getCertifiedKey() && certificate->getSignedBy());
    check(!dynamic_cast<const OpenSshCertificate*>(certificate->getSignedBy()));
    const std::vector<uint8_t> kept = key.getEncoded();
    check(kept.size() <= input.size() && std::equal(kept.begin(), kept.end(), input.begin()));
    const auto again = attempt([&] { return SshPublicKeyFileFactory::decodeSSH2PublicKey(kept); });
    check(again != nullptr);
    check(again->getEncoded() == kept);
    check(again->getFingerprint() == key.getFingerprint());
    check(again->equals(key) && key.equals(*again));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)quiet;
    if (size == 0) return 0;
    const std::size_t type = data[0];
    const std::span<const uint8_t> input(data + 1, size - 1);
    const auto key = attempt([&] {
        return type >= 1 && type <= std::size(CERTIFICATE_NAMES)
                   ? SshPublicKeyFileFactory::decodeSSH2PublicKey(CERTIFICATE_NAMES[type - 1], input)
                   : SshPublicKeyFileFactory::decodeSSH2PublicKey(input);
    });
    if (key) checkCertificate(*key, input);
    return 0;
}
