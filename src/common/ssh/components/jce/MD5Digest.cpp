/*
 * Supplies the MD5 digest: the constructor hands the algorithm name to AbstractDigest, and the
 * factory creates instances under the key "MD5".
 */
#include "common/ssh/components/jce/MD5Digest.hpp"

namespace common::ssh::components::jce {

MD5Digest::MD5Digest() : AbstractDigest("MD5") {}

std::unique_ptr<common::ssh::components::Digest> MD5Digest::MD5DigestFactory::create() const {
    return std::make_unique<MD5Digest>();
}

std::vector<std::string> MD5Digest::MD5DigestFactory::getKeys() const { return {"MD5"}; }

} // namespace common::ssh::components::jce
