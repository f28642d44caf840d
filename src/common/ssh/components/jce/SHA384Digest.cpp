/*
 * Fixes the AbstractDigest base to SHA-384; the nested factory returns a new, caller-owned digest
 * and lists the name with and without the hyphen.
 */
#include "common/ssh/components/jce/SHA384Digest.hpp"

namespace common::ssh::components::jce {

SHA384Digest::SHA384Digest() : AbstractDigest("SHA-384") {}

std::unique_ptr<common::ssh::components::Digest> SHA384Digest::SHA384DigestFactory::create() const {
    return std::make_unique<SHA384Digest>();
}

std::vector<std::string> SHA384Digest::SHA384DigestFactory::getKeys() const { return {"SHA-384", "SHA384"}; }

} // namespace common::ssh::components::jce
