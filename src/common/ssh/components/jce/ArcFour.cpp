#include "common/ssh/components/jce/ArcFour.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "common/util/Errors.hpp"
#include "common/util/OpenSslHandles.hpp"

namespace common::ssh::components::jce {

namespace {

using common::util::IOException;

constexpr const char* TRANSFORMATION = "ARCFOUR";

} // namespace

ArcFour::ArcFour() : ArcFour(16, SSH_NAME, 0, 0) {}

ArcFour::ArcFour(int32_t keyLength, std::string algorithm, int32_t priority, std::size_t discardedBytes)
    : AbstractJCECipher(TRANSFORMATION, TRANSFORMATION, keyLength, std::move(algorithm),
                        common::ssh::SecurityLevel::WEAK, priority),
      discardedBytes_(discardedBytes) {}

void ArcFour::init(int32_t mode, std::span<const uint8_t> /*iv*/, std::span<const uint8_t> key) {
    // A new library cipher: RC4 has no way back to the start of its stream.
    setCipher(createCipher(TRANSFORMATION));
    const auto keyLength = static_cast<std::size_t>(getKeyLength());
    if (key.size() < keyLength || !initializeLibraryCipher(mode, key.first(keyLength), {})) {
        ERR_clear_error(); // reported without a cause
        throw IOException("Invalid encryption key");
    }
    // RFC 4345: the first bytes of the stream leak key bits, so they are skipped.
    uint8_t block[512];
    for (std::size_t left = discardedBytes_; left > 0;) {
        const std::size_t n = std::min(left, sizeof block);
        std::fill_n(block, n, uint8_t{0});
        int written = 0;
        if (EVP_CipherUpdate(cipherContext(), block, &written, block, static_cast<int>(n)) != 1) {
            OPENSSL_cleanse(block, sizeof block);
            throw IOException(common::util::takeOpenSslError(common::util::LAST_LIBRARY_TEXT));
        }
        left -= n;
    }
    OPENSSL_cleanse(block, sizeof block); // key stream
}

std::unique_ptr<common::ssh::components::SshCipher> ArcFour::ArcFourFactory::create() const {
    return std::make_unique<ArcFour>();
}

} // namespace common::ssh::components::jce
