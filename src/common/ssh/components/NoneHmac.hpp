#pragma once
// "none": the empty MAC. The transport uses one as its built-in MAC before the
// first NEWKEYS; it is never offered in KEXINIT.
#include <memory>
#include <string>
#include <vector>

#include "common/ssh/components/SshHmac.hpp"
#include "common/ssh/components/SshHmacFactory.hpp"

namespace common::ssh::components {

class NoneHmac : public SshHmac {
public:
    std::string getAlgorithm() const override { return "none"; }
    int32_t getPriority() const override { return 0; }
    SecurityLevel getSecurityLevel() const override { return SecurityLevel::WEAK; }

    // Writes nothing.
    void generate(uint64_t sequenceNo, std::span<const uint8_t> data, std::size_t offset, std::size_t length,
                  std::span<uint8_t> output, std::size_t outputOffset) override;
    int32_t getMacLength() const override { return 0; }
    int32_t getMacSize() const override { return 0; }
    void init(std::span<const uint8_t> key) override;
    bool isETM() const override { return false; }
    // True, whatever it is given.
    bool verify(uint64_t sequenceNo, std::span<const uint8_t> data, std::size_t offset, std::size_t length,
                std::span<const uint8_t> mac, std::size_t macOffset) override;

    class NoneHmacFactory : public SshHmacFactory {
    public:
        std::unique_ptr<SshHmac> create() const override;
        std::vector<std::string> getKeys() const override { return {"none"}; }
    };
};

} // namespace common::ssh::components
