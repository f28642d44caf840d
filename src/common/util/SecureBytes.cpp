#include "common/util/SecureBytes.hpp"

#include <openssl/crypto.h>

namespace common::util {

void secureWipe(void* p, std::size_t n) noexcept {
    if (p != nullptr && n > 0) OPENSSL_cleanse(p, n);
}

} // namespace common::util
