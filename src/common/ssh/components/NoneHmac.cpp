/*
 * A MAC of zero bytes: nothing is keyed or written, and each check passes.
 */
#include "common/ssh/components/NoneHmac.hpp"

namespace common::ssh::components {

void NoneHmac::generate(uint64_t, std::span<const uint8_t>, std::size_t, std::size_t, std::span<uint8_t>,
                        std::size_t) {}

void NoneHmac::init(std::span<const uint8_t>) {}

bool NoneHmac::verify(uint64_t, std::span<const uint8_t>, std::size_t, std::size_t, std::span<const uint8_t>,
                      std::size_t) {
    // getMacLength() is 0, so there are no bytes to compare and mac may be empty.
    return true;
}

std::unique_ptr<SshHmac> NoneHmac::NoneHmacFactory::create() const { return std::make_unique<NoneHmac>(); }

} // namespace common::ssh::components
