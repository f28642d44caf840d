#pragma once
// The base of every packet cipher: the SSH name, security level and priority, fixed
// at construction, and no tag of its own unless an AEAD cipher says otherwise.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/ssh/SecurityLevel.hpp"
#include "common/ssh/components/SshCipher.hpp"

namespace common::ssh::components {

class AbstractSshCipher : public SshCipher {
public:
    std::string getAlgorithm() const override { return algorithm_; }
    int32_t getPriority() const override { return priority_; }
    common::ssh::SecurityLevel getSecurityLevel() const override { return securityLevel_; }
    int32_t getMacLength() const override { return 0; }
    int32_t getTagLength() const override { return 0; }
    LengthFraming getLengthFraming() const override { return LengthFraming::ENCRYPTED_WITH_PACKET; }
    bool isMAC() const override { return false; }
    int32_t readPacketLength(std::span<const uint8_t> encryptedLength,
                             const common::util::UnsignedInteger64& sequence) override;
    std::array<uint8_t, 4> writePacketLength(int32_t packetLength,
                                             const common::util::UnsignedInteger64& sequence) override;

protected:
    AbstractSshCipher(std::string algorithm, common::ssh::SecurityLevel securityLevel, int32_t priority);

    // The range checks every transform makes before touching a byte, for
    // length >= 1: IllegalStateException "Input buffer of <source size> bytes is too
    // small for requested transform length <length>" when fewer than length bytes
    // follow sourceOffset, then the same for the destination with "Output buffer of ".
    // The size named is the whole array's, not what follows the offset.
    static void checkTransformRange(std::span<const uint8_t> source, std::size_t sourceOffset,
                                    std::span<const uint8_t> destination, std::size_t destinationOffset,
                                    int32_t length);

private:
    const std::string algorithm_;
    const common::ssh::SecurityLevel securityLevel_;
    const int32_t priority_;
};

} // namespace common::ssh::components
