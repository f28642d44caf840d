/*
 * Fixes the AbstractDigest base to SHA-512 and supplies the factory side: a new caller-owned
 * object per create, and two spellings as keys.
 */
#include "common/ssh/components/jce/SHA512Digest.hpp"

namespace common::ssh::components::jce {

SHA512Digest::SHA512Digest() : AbstractDigest("SHA-512") {}

std::unique_ptr<common::ssh::components::Digest> SHA512Digest::SHA512DigestFactory::create() const {
    return std::make_unique<SHA512Digest>();
}

std::vector<std::string> SHA512Digest::SHA512DigestFactory::getKeys() const { return {"SHA-512", "SHA512"}; }

} // namespace common::ssh::components::jce
