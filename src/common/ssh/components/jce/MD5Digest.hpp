#pragma once
// MD5 (RFC 1321), 16 bytes: only the readers of passphrase-protected key files use it.
#include <memory>
#include <string>
#include <vector>

#include "common/ssh/components/DigestFactory.hpp"
#include "common/ssh/components/jce/AbstractDigest.hpp"

namespace common::ssh::components::jce {

class MD5Digest : public AbstractDigest {
public:
    MD5Digest();

    class MD5DigestFactory : public common::ssh::components::DigestFactory {
    public:
        std::unique_ptr<common::ssh::components::Digest> create() const override;
        std::vector<std::string> getKeys() const override;
    };
};

} // namespace common::ssh::components::jce
