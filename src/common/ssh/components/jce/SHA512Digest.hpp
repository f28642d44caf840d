/*
 * Declares the type that binds AbstractDigest to one algorithm through its constructor, and the
 * nested factory through which callers obtain it as a plain Digest they own.
 */
#pragma once
// SHA-512 (FIPS 180-4), 64 bytes.
#include <memory>
#include <string>
#include <vector>

#include "common/ssh/components/DigestFactory.hpp"
#include "common/ssh/components/jce/AbstractDigest.hpp"

namespace common::ssh::components::jce {

class SHA512Digest : public AbstractDigest {
public:
    SHA512Digest();

    class SHA512DigestFactory : public common::ssh::components::DigestFactory {
    public:
        std::unique_ptr<common::ssh::components::Digest> create() const override;
        std::vector<std::string> getKeys() const override;
    };
};

} // namespace common::ssh::components::jce
