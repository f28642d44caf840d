/*
 * Declares a thin AbstractDigest subclass whose constructor takes no arguments, so that its nested
 * factory can create instances and report the names under which they are offered.
 */
#pragma once
// SHA-256 (FIPS 180-4), 32 bytes.
#include <memory>
#include <string>
#include <vector>

#include "common/ssh/components/DigestFactory.hpp"
#include "common/ssh/components/jce/AbstractDigest.hpp"

namespace common::ssh::components::jce {

class SHA256Digest : public AbstractDigest {
public:
    SHA256Digest();

    class SHA256DigestFactory : public common::ssh::components::DigestFactory {
    public:
        std::unique_ptr<common::ssh::components::Digest> create() const override;
        std::vector<std::string> getKeys() const override;
    };
};

} // namespace common::ssh::components::jce
