/*
 * Declares a digest that adds only its own constructor to AbstractDigest, with a nested factory
 * that hands out new instances and lists the names they go by.
 */
#pragma once
// SHA-1 (FIPS 180-4), 20 bytes.
#include <memory>
#include <string>
#include <vector>

#include "common/ssh/components/DigestFactory.hpp"
#include "common/ssh/components/jce/AbstractDigest.hpp"

namespace common::ssh::components::jce {

class SHA1Digest : public AbstractDigest {
public:
    SHA1Digest();

    class SHA1DigestFactory : public common::ssh::components::DigestFactory {
    public:
        std::unique_ptr<common::ssh::components::Digest> create() const override;
        std::vector<std::string> getKeys() const override;
    };
};

} // namespace common::ssh::components::jce
