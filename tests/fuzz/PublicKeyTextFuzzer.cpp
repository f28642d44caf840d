// Feeds public key text parsing arbitrary bytes. A refusal is an IOException;
// a text that parses yields a key, and what it writes parses again to the same key.
#include "common/publickey/SshPublicKeyFile.hpp"
#include "common/publickey/SshPublicKeyFileFactory.hpp"
#include "common/ssh/components/SshPublicKey.hpp"
#include "common/util/Errors.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using common::publickey::SshPublicKeyFileFactory;
    try {
        const auto file = SshPublicKeyFileFactory::parse(std::span<const uint8_t>(data, size));
        const auto key = file->toPublicKey();
        check(key != nullptr);
        const std::string written = file->toString();
        const auto again = SshPublicKeyFileFactory::parse(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(written.data()), written.size()));
        check(again->toPublicKey()->getEncoded() == key->getEncoded());
    } catch (const common::util::IOException&) {
        // a refusal is a correct answer
    }
    return 0;
}
