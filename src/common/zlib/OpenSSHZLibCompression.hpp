#pragma once
// "zlib@openssh.com": zlib, switched on only once user authentication has succeeded,
// so nothing an unauthenticated peer sends reaches the inflater.
#include "common/zlib/ZLibCompression.hpp"

namespace common::zlib {

class OpenSSHZLibCompression : public ZLibCompression {
public:
    std::string getAlgorithm() const override { return "zlib@openssh.com"; }
    bool isDelayedUntilAuthenticated() const override { return true; }

    class OpenSSHZLibCompressionFactory : public common::ssh::compression::SshCompressionFactory {
    public:
        std::unique_ptr<common::ssh::compression::SshCompression> create() const override;
        std::vector<std::string> getKeys() const override { return {"zlib@openssh.com"}; }
    };
};

} // namespace common::zlib
