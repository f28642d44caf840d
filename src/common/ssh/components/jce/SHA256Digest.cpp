/*
 * Passes the name SHA-256 to the AbstractDigest base and has the nested factory build a fresh
 * digest per call, listed under two spellings.
 */
#include "common/ssh/components/jce/SHA256Digest.hpp"

namespace common::ssh::components::jce {

SHA256Digest::SHA256Digest() : AbstractDigest("SHA-256") {}

std::unique_ptr<common::ssh::components::Digest> SHA256Digest::SHA256DigestFactory::create() const {
    return std::make_unique<SHA256Digest>();
}

std::vector<std::string> SHA256Digest::SHA256DigestFactory::getKeys() const { return {"SHA-256", "SHA256"}; }

} // namespace common::ssh::components::jce
