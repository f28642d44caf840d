// Feeds envelope decryption arbitrary stored text, with a data-key "wrapping" that
// is the identity, so the lengths, the IV handling and the tag check are reached
// without a key store. A refusal is an invalid-argument error (the Base64 decoder's
// or an envelope length's) or the cipher's state error; nothing forged decrypts.
#include "hsm/encrypt/BaseEnvelopeEncryptionProvider.hpp"

#include "common/util/Errors.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

using common::util::IllegalArgumentException;
using common::util::IllegalStateException;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

class IdentityWrap : public hsm::encrypt::BaseEnvelopeEncryptionProvider {
public:
    std::vector<uint8_t> encryptKey(std::span<const uint8_t> dataKey) const override {
        return {dataKey.begin(), dataKey.end()};
    }
    common::util::SecureBytes decryptKey(std::span<const uint8_t> wrapped) const override {
        if (wrapped.size() != 16 && wrapped.size() != 24 && wrapped.size() != 32)
            throw IllegalStateException("not a data key");
        return {wrapped.begin(), wrapped.end()};
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const IdentityWrap provider;
    const std::string_view stored(reinterpret_cast<const char*>(data), size);
    try {
        provider.decrypt(stored);
        // Only a text with a valid tag opens; an input that does was sealed, which
        // random bytes are not: such a finding would be a broken tag check.
        check(false);
    } catch (const IllegalArgumentException&) {
    } catch (const IllegalStateException&) {
    }
    // What it seals, it opens.
    const std::string text(stored.substr(0, 64));
    check(provider.decrypt(provider.encrypt(text)) == text);
    return 0;
}
