#pragma once
// Equality and hashing of public keys by their SHA-256 fingerprint, for the key
// classes whose identity is their blob.
#include "common/ssh/SshException.hpp"
#include "common/ssh/components/SshPublicKey.hpp"

#include <cstddef>
#include <functional>
#include <string>

namespace common::ssh::components::jce::fingerprint_identity {

// A key that cannot be fingerprinted equals nothing.
inline bool sameFingerprint(const SshPublicKey& a, const SshPublicKey& b) {
    try {
        return a.getFingerprint() == b.getFingerprint();
    } catch (const SshException&) {
        return false;
    }
}

// 0 for a key that cannot be fingerprinted.
inline std::size_t fingerprintHash(const SshPublicKey& key) {
    try {
        return std::hash<std::string>{}(key.getFingerprint());
    } catch (const SshException&) {
        return 0;
    }
}

} // namespace common::ssh::components::jce::fingerprint_identity
