#pragma once
// The base of the HMAC packet MACs (RFC 2104 over the SSH framing of RFC 4253
// section 6.4), carried out by OpenSSL's EVP_MAC "HMAC".
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <openssl/types.h>

#include "common/ssh/SecurityLevel.hpp"
#include "common/ssh/components/SshHmac.hpp"
#include "common/util/OpenSslHandles.hpp"

namespace common::ssh::components::jce {

// Owned by one direction of one connection (the transport's queue): keyed once
// per key change, then one generate or verify per packet. No lock, and no
// allocation of ours per packet: the keyed context is re-initialised in place.
class AbstractHmac : public common::ssh::components::SshHmac {
public:
    ~AbstractHmac() override;
    AbstractHmac(const AbstractHmac&) = delete;
    AbstractHmac& operator=(const AbstractHmac&) = delete;

    int32_t getPriority() const override { return priority_; }
    common::ssh::SecurityLevel getSecurityLevel() const override { return securityLevel_; }
    int32_t getMacLength() const override { return macLength_; }
    int32_t getMacSize() const override { return keyLength_; }
    bool isETM() const override { return false; }

    // Keys HMAC with the first getMacSize() bytes of key.
    void init(std::span<const uint8_t> key) override;
    void generate(uint64_t sequenceNo, std::span<const uint8_t> data, std::size_t offset, std::size_t length,
                  std::span<uint8_t> output, std::size_t outputOffset) override;
    // CRYPTO_memcmp over getMacLength() bytes; false too when mac holds fewer.
    bool verify(uint64_t sequenceNo, std::span<const uint8_t> data, std::size_t offset, std::size_t length,
                std::span<const uint8_t> mac, std::size_t macOffset) override;
    // As verify over head's bytes followed by body's, which need not lie
    // together: the packet codec decrypts a packet's body straight into its
    // payload, apart from the header. False too when mac holds fewer than
    // getMacLength() bytes.
    bool verifyPieces(uint64_t sequenceNo, std::span<const uint8_t> head, std::span<const uint8_t> body,
                      std::span<const uint8_t> mac);

    // OpenSSL's name of the provider serving the HMAC ("default"); none before
    // a successful init.
    std::optional<std::string> getProvider() const;
    // The platform MAC name the subclass asks for ("HmacSha256").
    const std::string& getPlatformName() const noexcept { return platformName_; }

protected:
    // platformName is "Hmac" followed by the hash ("HmacMD5", "HmacRipeMd160",
    // "HmacSha1", "HmacSha256", "HmacSha512"), matched without regard to case.
    AbstractHmac(std::string platformName, common::ssh::SecurityLevel securityLevel, int32_t keyLength,
                 int32_t macLength, int32_t priority);

    // The init of every subclass: a new keyed context from the first keyBytes
    // bytes of key, replacing the old one. IllegalArgumentException when key is
    // shorter; SshException (INTERNAL_ERROR, the library's message) when OpenSSL
    // lacks the hash or refuses the key, after which the object stays unusable
    // until a later init succeeds.
    void initWithKeyBytes(std::span<const uint8_t> key, std::size_t keyBytes);
    // 16 when the process setting miscomputes.ssh2.hmac.keys is "true" (any
    // case), else normalKeyBytes; read at every call, as the SHA-1 and SHA-256
    // classes key with it.
    static std::size_t keyBytesUnderSetting(std::size_t normalKeyBytes);

private:
    // The whole HMAC of the framed input, head then body, into full
    // (EVP_MAX_MD_SIZE bytes); its length.
    std::size_t compute(uint64_t sequenceNo, std::span<const uint8_t> head, std::span<const uint8_t> body,
                        uint8_t* full);
    // The range of data that generate and verify take, checked after the key.
    std::span<const uint8_t> inputRange(std::span<const uint8_t> data, std::size_t offset, std::size_t length) const;

    const std::string platformName_;
    const common::ssh::SecurityLevel securityLevel_;
    const int32_t keyLength_;
    const int32_t macLength_;
    const int32_t priority_;
    const EVP_MAC* mac_ = nullptr; // shared, never freed: see the fetch in the source
    common::util::EvpMacCtxPtr context_; // keyed; absent until init succeeds
};

} // namespace common::ssh::components::jce
