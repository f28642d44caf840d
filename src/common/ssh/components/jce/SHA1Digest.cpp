/*
 * Passes the name SHA-1 to the shared AbstractDigest base and gives the nested factory its two
 * lookup spellings, hyphenated and plain.
 */
#include "common/ssh/components/jce/SHA1Digest.hpp"

namespace common::ssh::components::jce {

SHA1Digest::SHA1Digest() : AbstractDigest("SHA-1") {}

std::unique_ptr<common::ssh::components::Digest> SHA1Digest::SHA1DigestFactory::create() const {
    return std::make_unique<SHA1Digest>();
}

std::vector<std::string> SHA1Digest::SHA1DigestFactory::getKeys() const { return {"SHA-1", "SHA1"}; }

} // namespace common::ssh::components::jce
