#pragma once
// "arcfour" (RFC 4253): RC4 from OpenSSL's legacy provider with a 128-bit key,
// its key stream used from the first byte. Weak and off by default, so never
// registered or negotiated; an instance exists only when made from its class.
// "arcfour128" and "arcfour256" (RFC 4345) differ only in key length, priority
// and the 1536 key-stream bytes they discard when keyed.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/ssh/components/SshCipherFactory.hpp"
#include "common/ssh/components/jce/AbstractJCECipher.hpp"

namespace common::ssh::components::jce {

// Owned by one transport direction; used by one thread at a time, no lock.
class ArcFour : public AbstractJCECipher {
public:
    static constexpr const char* SSH_NAME = "arcfour";

    ArcFour();

    // RC4 has no blocks: 8 is the transport's first piece and padding multiple.
    int32_t getBlockSize() const override { return 8; }
    // Starts a fresh RC4 state from the first key-length bytes of key (the IV is
    // ignored), then discards the key stream the class skips. IOException
    // "Invalid encryption key" when the library refuses the key (or it is too short).
    void init(int32_t mode, std::span<const uint8_t> iv, std::span<const uint8_t> key) override;

    class ArcFourFactory : public common::ssh::components::SshCipherFactory {
    public:
        std::unique_ptr<common::ssh::components::SshCipher> create() const override;
        std::vector<std::string> getKeys() const override { return {SSH_NAME}; }
        bool isEnabledByDefault() const override { return false; }
    };

protected:
    ArcFour(int32_t keyLength, std::string algorithm, int32_t priority, std::size_t discardedBytes);

private:
    const std::size_t discardedBytes_;
};

} // namespace common::ssh::components::jce
