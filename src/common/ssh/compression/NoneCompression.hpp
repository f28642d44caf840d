#pragma once
// "none": payloads pass unchanged.
#include "common/ssh/compression/SshCompression.hpp"
#include "common/ssh/compression/SshCompressionFactory.hpp"

#include <memory>

namespace common::ssh::compression {

class NoneCompression : public SshCompression {
public:
    // Both answer a copy of the range: a span cannot hand its caller's own array back.
    std::vector<uint8_t> compress(std::span<const uint8_t> data, std::size_t offset, std::size_t length) override;
    std::string getAlgorithm() const override { return "none"; }
    void init(int32_t /*type*/, int32_t /*level*/) override {}
    std::vector<uint8_t> uncompress(std::span<const uint8_t> data, std::size_t offset, std::size_t length) override;

    class NoneCompressionFactory : public SshCompressionFactory {
    public:
        std::unique_ptr<SshCompression> create() const override;
        std::vector<std::string> getKeys() const override { return {"none"}; }
    };
};

} // namespace common::ssh::compression
