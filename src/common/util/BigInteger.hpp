#pragma once
// A signed arbitrary-precision integer over an OpenSSL BIGNUM. Any value may be a
// secret (private exponents, shared secrets), so every BIGNUM is freed with
// BN_clear_free and conversion scratch is wiped.
#include "common/util/OpenSslHandles.hpp"

#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace common::util {

class BigInteger {
public:
    // Well past any key or group of the protocols (16384 bits is 2 KiB), well inside
    // what a BIGNUM can hold; conversions of longer input fail instead of allocating.
    static constexpr std::size_t MAX_BYTES = 8u << 20;

    BigInteger(); // zero
    explicit BigInteger(int64_t value);
    static BigInteger fromUnsigned64(uint64_t value);
    static BigInteger adopt(BIGNUM* bn);           // takes ownership; null fails
    static BigInteger copyOf(const BIGNUM* bn);

    // Big-endian two's complement, as an SSH mpint's body: empty is zero, a first byte
    // of 0x80 or more is negative. Leading 00 or ff bytes are accepted.
    static BigInteger fromTwosComplement(std::span<const uint8_t> bytes);
    // Big-endian magnitude, never negative.
    static BigInteger fromUnsigned(std::span<const uint8_t> bytes);
    // Optional '-', then hexadecimal or decimal digits; NumberFormatException otherwise.
    static BigInteger fromHex(std::string_view text);
    static BigInteger fromDecimal(std::string_view text);

    BigInteger(const BigInteger& other);
    BigInteger& operator=(const BigInteger& other);
    BigInteger(BigInteger&& other) noexcept = default; // leaves other fit only for assignment or destruction
    BigInteger& operator=(BigInteger&& other) noexcept = default;
    ~BigInteger() = default;

    const BIGNUM* get() const noexcept { return bn_.get(); }
    BIGNUM* release() noexcept { return bn_.release(); }

    int signum() const noexcept;
    bool isZero() const noexcept;
    bool isNegative() const noexcept;
    int bitLength() const noexcept; // bits of the magnitude

    // The shortest two's-complement form, a sign bit always present; zero gives no bytes.
    std::vector<uint8_t> toTwosComplement() const;
    // Room that writeTwosComplement needs: at most one byte more than the shortest form.
    std::size_t maxTwosComplementLength() const noexcept;
    // Writes the shortest form at the start of out (at least maxTwosComplementLength
    // bytes); returns its length.
    std::size_t writeTwosComplement(std::span<uint8_t> out) const;

    std::vector<uint8_t> toUnsigned() const; // the magnitude, no leading zeros
    std::string toString() const;            // decimal
    std::string toHex() const;               // lower case, '-' for negatives, "0" for zero

    friend bool operator==(const BigInteger& a, const BigInteger& b) noexcept;
    friend std::strong_ordering operator<=>(const BigInteger& a, const BigInteger& b) noexcept;

private:
    explicit BigInteger(BignumPtr bn) noexcept : bn_(std::move(bn)) {}
    BignumPtr bn_;
};

} // namespace common::util
