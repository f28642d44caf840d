#pragma once
// A private key: it makes raw signatures. Objects are not changed after
// construction, so one key may sign on several threads at once.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace common::ssh::components {

class SshPrivateKey {
public:
    virtual ~SshPrivateKey() = default;

    // The raw signature of data; RSA keys pick the hash by the signature name, the
    // other types ignore it. IOException on failure.
    virtual std::vector<uint8_t> sign(std::span<const uint8_t> data, const std::string& signatureAlgorithm) const = 0;

    virtual bool equals(const SshPrivateKey& other) const = 0;
    virtual std::size_t hashCode() const = 0;
};

inline bool operator==(const SshPrivateKey& a, const SshPrivateKey& b) { return a.equals(b); }

// Marker interfaces: the system uses them only in type tests.
class SshRsaPrivateKey : public virtual SshPrivateKey {};
class SshRsaPrivateCrtKey : public virtual SshRsaPrivateKey {};
class SshDsaPrivateKey : public virtual SshPrivateKey {};
class SshEd25519PrivateKey : public virtual SshPrivateKey {};

} // namespace common::ssh::components
