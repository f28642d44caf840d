#pragma once
// What the two older private key formats share: the MD5 passphrase key, 3DES-CBC
// decryption in place, and the check that a decoded pair belongs together.
#include "common/ssh/components/SshKeyPair.hpp"
#include "common/util/SecureBytes.hpp"

#include <optional>
#include <span>
#include <string_view>

namespace common::publickey::legacy {

// MD5(P) followed by MD5(P || MD5(P)): 32 bytes, no salt, no iterations. An absent
// passphrase counts as empty.
common::util::SecureBytes makePassphraseKey(std::optional<std::string_view> passphrase);

// Decrypts data in place with 3DES-CBC under the first 24 bytes of key and the
// first 8 of iv; no padding is removed. The cipher's IOException for a length that
// is not whole blocks.
void decryptTripleDes(common::util::SecureBytes& data, std::span<const uint8_t> key, std::span<const uint8_t> iv);

// True when the private key's signature verifies under the public key; a pair of
// garbled numbers (a wrong passphrase the format cannot see) answers false.
bool pairMatches(const common::ssh::components::SshKeyPair& pair) noexcept;

} // namespace common::publickey::legacy
