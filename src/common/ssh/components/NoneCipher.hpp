#pragma once
// "none": the identity cipher. The transport uses one as its built-in cipher before
// the first NEWKEYS; it is never offered in KEXINIT.
#include <memory>
#include <string>
#include <vector>

#include "common/ssh/components/AbstractSshCipher.hpp"
#include "common/ssh/components/SshCipherFactory.hpp"

namespace common::ssh::components {

class NoneCipher : public AbstractSshCipher {
public:
    NoneCipher();

    int32_t getBlockSize() const override { return 8; }
    int32_t getKeyLength() const override { return 8; }
    // Takes any arguments, empty arrays included.
    void init(int32_t /*mode*/, std::span<const uint8_t> /*iv*/, std::span<const uint8_t> /*key*/) override {}
    // In place it changes nothing; into another array it copies the range, so the
    // destination holds what the source held, as for any cipher.
    void transform(std::span<const uint8_t> source, std::size_t sourceOffset, std::span<uint8_t> destination,
                   std::size_t destinationOffset, int32_t length) override;

    class NoneCipherFactory : public SshCipherFactory {
    public:
        std::unique_ptr<SshCipher> create() const override;
        std::vector<std::string> getKeys() const override { return {"none"}; }
    };
};

} // namespace common::ssh::components
