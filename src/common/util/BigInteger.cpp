/*
 * Converts between OpenSSL BIGNUMs and byte arrays, hexadecimal or decimal text and 64-bit
 * integers. Byte input passes through fromMagnitude, which applies the size limit before it
 * allocates, and text through parse; both hand a finished BIGNUM to the private constructor.
 * OpenSSL keeps sign and magnitude apart, so two's complement is read and written by negating the
 * bytes in place before or after the magnitude call. Failed allocations surface as std::bad_alloc,
 * malformed text as NumberFormatException.
 */
#include "common/util/BigInteger.hpp"

#include "common/util/Errors.hpp"
#include "common/util/SecureBytes.hpp"

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <climits>
#include <new>
#include <string>

namespace common::util {
namespace {

BignumPtr newBignum() {
    BignumPtr bn(BN_new());
    if (!bn) throw std::bad_alloc();
    return bn;
}

// The bound also keeps the narrowing of n to int in fromMagnitude exact.
void checkSize(std::size_t n) {
    if (n > BigInteger::MAX_BYTES)
        throw IllegalArgumentException("Big integer of " + std::to_string(n) + " bytes exceeds the limit of " +
                                       std::to_string(BigInteger::MAX_BYTES) + " bytes");
}

BignumPtr fromMagnitude(const uint8_t* p, std::size_t n) {
    checkSize(n);
    auto bn = newBignum();
    // A new BIGNUM is already zero, so empty input skips the call and p may then be null.
    if (n > 0 && !BN_bin2bn(p, static_cast<int>(n), bn.get())) throw std::bad_alloc();
    return bn;
}

// Two's-complement negation in place: invert, add one.
void negate(uint8_t* p, std::size_t n) noexcept {
    unsigned carry = 1;
    for (std::size_t i = n; i-- > 0;) {
        // The cast drops the high bits that ~ sets after promotion to int; with them v >> 8 would
        // not be the carry. Example: 00 80 becomes 80 with carry 0, then ff, giving ff 80.
        const unsigned v = static_cast<uint8_t>(~p[i]) + carry;
        p[i] = static_cast<uint8_t>(v);
        carry = v >> 8;
    }
}

BignumPtr parse(std::string_view text, bool hex) {
    const bool negative = !text.empty() && text.front() == '-';
    const std::string_view digits = negative ? text.substr(1) : text;
    // OpenSSL accepts a sign of its own, so without the second test "--5" would pass as a negative
    // number. The size limit keeps the later cast to int exact.
    if (digits.empty() || digits.front() == '-' || digits.size() > INT_MAX / 2)
        throw NumberFormatException(std::string(text));
    const std::string copy(digits); // OpenSSL wants a terminated string
    BIGNUM* raw = nullptr;
    const int used = hex ? BN_hex2bn(&raw, copy.c_str()) : BN_dec2bn(&raw, copy.c_str());
    // Ownership is taken before the check, so a partly parsed number is freed when the throw
    // follows.
    BignumPtr bn(raw);
    // OpenSSL stops at the first character that is no digit and returns how many it used: "12x"
    // gives 2 of 3 and is refused. An embedded NUL is caught the same way.
    if (!bn || used != static_cast<int>(copy.size())) throw NumberFormatException(std::string(text));
    BN_set_negative(bn.get(), negative ? 1 : 0); // ignored for zero
    return bn;
}

} // namespace

BigInteger::BigInteger() : bn_(newBignum()) {}

BigInteger::BigInteger(int64_t value) : bn_(newBignum()) {
    // Negation is done in unsigned arithmetic because INT64_MIN has no positive int64_t
    // counterpart; here it gives 2^63.
    const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    if (!BN_set_word(bn_.get(), magnitude)) throw std::bad_alloc();
    BN_set_negative(bn_.get(), value < 0 ? 1 : 0);
}

BigInteger BigInteger::fromUnsigned64(uint64_t value) {
    auto bn = newBignum();
    if (!BN_set_word(bn.get(), value)) throw std::bad_alloc();
    return BigInteger(std::move(bn));
}

BigInteger BigInteger::adopt(BIGNUM* bn) {
    if (!bn) throw IllegalArgumentException("No BIGNUM to adopt");
    return BigInteger(BignumPtr(bn));
}

BigInteger BigInteger::copyOf(const BIGNUM* bn) {
    if (!bn) throw IllegalArgumentException("No BIGNUM to copy");
    BignumPtr copy(BN_dup(bn));
    if (!copy) throw std::bad_alloc();
    return BigInteger(std::move(copy));
}

BigInteger BigInteger::fromTwosComplement(std::span<const uint8_t> bytes) {
    if (bytes.empty() || bytes[0] < 0x80) return BigInteger(fromMagnitude(bytes.data(), bytes.size()));
    // Tested here as well as in fromMagnitude, so that an oversized input is refused before the
    // scratch copy is allocated.
    checkSize(bytes.size());
    SecureBytes scratch(bytes.begin(), bytes.end());
    // Example: ff 7f becomes 00 81, magnitude 129, and the sign set below makes it -129.
    negate(scratch.data(), scratch.size());
    auto bn = fromMagnitude(scratch.data(), scratch.size());
    BN_set_negative(bn.get(), 1);
    return BigInteger(std::move(bn));
}

BigInteger BigInteger::fromUnsigned(std::span<const uint8_t> bytes) {
    return BigInteger(fromMagnitude(bytes.data(), bytes.size()));
}

BigInteger BigInteger::fromHex(std::string_view text) { return BigInteger(parse(text, true)); }

BigInteger BigInteger::fromDecimal(std::string_view text) { return BigInteger(parse(text, false)); }

BigInteger::BigInteger(const BigInteger& other) : bn_(BN_dup(other.bn_.get())) {
    if (!bn_) throw std::bad_alloc();
}

BigInteger& BigInteger::operator=(const BigInteger& other) {
    if (this != &other) {
        // The copy is made first, so a failed allocation leaves this value as it was.
        BigInteger copy(other);
        bn_ = std::move(copy.bn_);
    }
    return *this;
}

int BigInteger::signum() const noexcept {
    if (BN_is_zero(bn_.get())) return 0;
    return BN_is_negative(bn_.get()) ? -1 : 1;
}

bool BigInteger::isZero() const noexcept { return BN_is_zero(bn_.get()); }

bool BigInteger::isNegative() const noexcept { return signum() < 0; }

int BigInteger::bitLength() const noexcept { return BN_num_bits(bn_.get()); }

// Example: 127 has 7 bits and needs 1 byte, 128 has 8 bits and needs 2 (00 80). For -128 the
// answer is also 2, although 1 byte is enough.
std::size_t BigInteger::maxTwosComplementLength() const noexcept {
    // A byte per 8 bits of magnitude, plus one for the sign bit (a power of two, when
    // negative, needs no such byte: writeTwosComplement then drops it).
    return isZero() ? 0 : static_cast<std::size_t>(bitLength()) / 8 + 1;
}

std::size_t BigInteger::writeTwosComplement(std::span<uint8_t> out) const {
    const std::size_t n = maxTwosComplementLength();
    if (out.size() < n) throw IllegalArgumentException("No room for the big integer's bytes");
    if (n == 0) return 0;
    // Pads with zero bytes on the left to exactly n, so the negation below works on the full width
    // and produces the sign bits.
    if (BN_bn2binpad(bn_.get(), out.data(), static_cast<int>(n)) != static_cast<int>(n)) throw std::bad_alloc();
    if (!isNegative()) return n; // a zero byte leads only when the top bit needs one
    // Example: -128 goes from 00 80 to ff 80 and is shortened to 80; -129 goes from 00 81 to ff 7f
    // and keeps both bytes, since 7f alone would read as positive.
    negate(out.data(), n);
    // A leading ff is redundant when the next byte already carries the sign.
    if (n > 1 && out[0] == 0xff && (out[1] & 0x80) != 0) {
        for (std::size_t i = 1; i < n; ++i) out[i - 1] = out[i];
        // Clears the slot freed by the shift, which still holds a copy of the last byte.
        out[n - 1] = 0;
        return n - 1;
    }
    return n;
}

std::vector<uint8_t> BigInteger::toTwosComplement() const {
    std::vector<uint8_t> out(maxTwosComplementLength());
    // The write finishes before resize runs, and resize can only shrink the vector, by one byte at
    // most.
    out.resize(writeTwosComplement(out));
    return out;
}

std::vector<uint8_t> BigInteger::toUnsigned() const {
    // Zero has no significant bytes, so it gives an empty vector.
    std::vector<uint8_t> out(static_cast<std::size_t>(BN_num_bytes(bn_.get())));
    if (!out.empty()) BN_bn2bin(bn_.get(), out.data());
    return out;
}

std::string BigInteger::toString() const {
    char* text = BN_bn2dec(bn_.get());
    if (!text) throw std::bad_alloc();
    std::string out(text);
    OPENSSL_free(text);
    return out;
}

std::string BigInteger::toHex() const {
    char* text = BN_bn2hex(bn_.get());
    if (!text) throw std::bad_alloc();
    std::string raw(text);
    OPENSSL_free(text);
    // The sign is set aside so that zeros can be stripped behind it: "-0A" becomes "-a". The loop
    // stops before the last digit, which keeps "0" for zero.
    const bool negative = !raw.empty() && raw[0] == '-';
    std::size_t first = negative ? 1 : 0;
    while (first + 1 < raw.size() && raw[first] == '0') ++first; // whole bytes come zero-padded
    std::string out = negative ? "-" : "";
    for (std::size_t i = first; i < raw.size(); ++i)
        out.push_back(raw[i] >= 'A' && raw[i] <= 'F' ? static_cast<char>(raw[i] - 'A' + 'a') : raw[i]);
    return out;
}

bool operator==(const BigInteger& a, const BigInteger& b) noexcept { return BN_cmp(a.get(), b.get()) == 0; }

std::strong_ordering operator<=>(const BigInteger& a, const BigInteger& b) noexcept {
    // BN_cmp takes the sign into account, so -5 sorts below 3.
    const int c = BN_cmp(a.get(), b.get());
    return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

} // namespace common::util
