#pragma once
// The fixed finite-field Diffie-Hellman groups of the key-exchange methods, and the
// range check the methods apply to the values they receive and compute.
#include <cstdint>
#include <span>

namespace common::util { class BigInteger; }

namespace common::ssh::components {

// Static data only, built once on first use (thread-safe) and read-only after.
class DiffieHellmanGroups {
public:
    DiffieHellmanGroups() = delete;

    // The generator of every group here.
    static constexpr int64_t GENERATOR = 2;

    // RFC 2409 Second Oakley Group: "diffie-hellman-group1-sha1".
    static const common::util::BigInteger& MODP_1024();
    // RFC 3526 group 5: in the list of all groups only.
    static const common::util::BigInteger& MODP_1536();
    // RFC 3526 group 14: "diffie-hellman-group14-sha1", "diffie-hellman-group14-sha256".
    static const common::util::BigInteger& MODP_2048();
    // RFC 3526 group 15: "diffie-hellman-group15-sha512".
    static const common::util::BigInteger& MODP_3072();
    // RFC 3526 group 16: "diffie-hellman-group16-sha512".
    static const common::util::BigInteger& MODP_4096();
    // RFC 3526 group 17: "diffie-hellman-group17-sha512".
    static const common::util::BigInteger& MODP_6144();
    // RFC 3526 group 18: "diffie-hellman-group18-sha512".
    static const common::util::BigInteger& MODP_8192();

    // The seven primes above, smallest first; a read-only view.
    static std::span<const common::util::BigInteger> allDefaultGroups();

    // True when 1 < y < p - 1. Otherwise one ERROR line
    // "Invalid DH shared value (1 < y < p-1) <y in lower-case hex>" and false; never
    // throws for a bad value: aborting is the key exchange's decision.
    static bool verifyParameters(const common::util::BigInteger& y, const common::util::BigInteger& p);
    // The bytes read as an unsigned big-endian magnitude (an empty array is 0), then
    // as above: a shared secret whose first byte is 0x80 or more is still positive.
    static bool verifyParameters(std::span<const uint8_t> y, const common::util::BigInteger& p);
};

} // namespace common::ssh::components
