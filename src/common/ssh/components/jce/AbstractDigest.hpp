#pragma once
// The one Digest implementation, over an OpenSSL message digest.
#include <optional>
#include <string>
#include <string_view>

#include <openssl/types.h>

#include "common/ssh/components/Digest.hpp"
#include "common/util/OpenSslHandles.hpp"

namespace common::ssh::components::jce {

class AbstractDigest : public common::ssh::components::Digest {
public:
    // platformName is OpenSSL's name of the hash ("SHA-256"). The algorithm object is
    // fetched once per process and provider and shared; only the context is ours.
    // Throws SshException (JCE_ERROR) when the library has no such digest.
    explicit AbstractDigest(std::string_view platformName);
    ~AbstractDigest() override;

    AbstractDigest(const AbstractDigest&) = delete;
    AbstractDigest& operator=(const AbstractDigest&) = delete;

    void putBytes(std::span<const uint8_t> data) override;
    void putBytes(std::span<const uint8_t> data, std::size_t offset, std::size_t length) override;
    void putByte(uint8_t b) override;
    void putInt(int64_t i) override;
    void putString(std::string_view s) override;
    void putBigInteger(const common::util::BigInteger& v) override;
    std::vector<uint8_t> doFinal() override;
    void reset() override;

    // Bytes of the hash.
    std::size_t getDigestLength() const noexcept;
    // The OpenSSL provider that serves the digest ("default"), for the self-test's line.
    std::optional<std::string> getProvider() const;

private:
    void update(const void* data, std::size_t length);
    void start();

    const EVP_MD* md_; // shared, never freed: see fetchDigest
    common::util::EvpMdCtxPtr ctx_;
};

} // namespace common::ssh::components::jce
