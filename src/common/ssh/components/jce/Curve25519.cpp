#include "common/ssh/components/jce/Curve25519.hpp"

#include <cstring>
#include <stdexcept>
#include <string>

#include "common/util/SecureBytes.hpp"

namespace common::ssh::components::jce {

namespace {

using common::util::secureWipe;

__extension__ typedef unsigned __int128 u128;

constexpr uint64_t MASK51 = (uint64_t(1) << 51) - 1;

// A field element mod p = 2^255 - 19 as five 51-bit limbs, limb i of weight
// 2^(51 i). Reduced form: limbs a little above 2^51 (what mul and sqr leave);
// add and sub do not carry, which the 13 spare bits of each limb absorb until
// the next multiplication.
struct Fe {
    uint64_t v[5];
};

void checkSize(std::span<const uint8_t> bytes, const char* what) {
    if (bytes.size() < Curve25519::KEY_SIZE)
        throw std::out_of_range(std::string(what) + " of " + std::to_string(bytes.size()) +
                                " bytes, 32 needed");
}

uint64_t load64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

void store64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Bit 255 is dropped, as X25519 requires; a value in [p, 2^255) stays unreduced
// until pack.
Fe unpack(const uint8_t* s) {
    const uint64_t w0 = load64(s), w1 = load64(s + 8), w2 = load64(s + 16), w3 = load64(s + 24);
    return {{w0 & MASK51, (w0 >> 51 | w1 << 13) & MASK51, (w1 >> 38 | w2 << 26) & MASK51,
             (w2 >> 25 | w3 << 39) & MASK51, (w3 >> 12) & MASK51}};
}

Fe add(const Fe& a, const Fe& b) {
    return {{a.v[0] + b.v[0], a.v[1] + b.v[1], a.v[2] + b.v[2], a.v[3] + b.v[3], a.v[4] + b.v[4]}};
}

// a - b + 2p, limb by limb: b is in reduced form, so no limb goes negative.
Fe sub(const Fe& a, const Fe& b) {
    constexpr uint64_t TWO_P0 = 0xFFFFFFFFFFFDAULL, TWO_P = 0xFFFFFFFFFFFFEULL;
    return {{a.v[0] + TWO_P0 - b.v[0], a.v[1] + TWO_P - b.v[1], a.v[2] + TWO_P - b.v[2],
             a.v[3] + TWO_P - b.v[3], a.v[4] + TWO_P - b.v[4]}};
}

// Carries the 128-bit column sums into reduced form; 2^255 = 19 (mod p).
Fe carry(u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) {
    Fe out;
    r1 += r0 >> 51;
    out.v[0] = uint64_t(r0) & MASK51;
    r2 += r1 >> 51;
    out.v[1] = uint64_t(r1) & MASK51;
    r3 += r2 >> 51;
    out.v[2] = uint64_t(r2) & MASK51;
    r4 += r3 >> 51;
    out.v[3] = uint64_t(r3) & MASK51;
    const u128 low = out.v[0] + (r4 >> 51) * 19;
    out.v[4] = uint64_t(r4) & MASK51;
    out.v[0] = uint64_t(low) & MASK51;
    out.v[1] += uint64_t(low >> 51);
    return out;
}

// Inputs below 2^54 per limb, so that 19 times a limb fits in 64 bits.
Fe mul(const Fe& a, const Fe& b) {
    const uint64_t b1 = b.v[1] * 19, b2 = b.v[2] * 19, b3 = b.v[3] * 19, b4 = b.v[4] * 19;
    const u128 r0 = u128(a.v[0]) * b.v[0] + u128(a.v[1]) * b4 + u128(a.v[2]) * b3 + u128(a.v[3]) * b2 +
                    u128(a.v[4]) * b1;
    const u128 r1 = u128(a.v[0]) * b.v[1] + u128(a.v[1]) * b.v[0] + u128(a.v[2]) * b4 + u128(a.v[3]) * b3 +
                    u128(a.v[4]) * b2;
    const u128 r2 = u128(a.v[0]) * b.v[2] + u128(a.v[1]) * b.v[1] + u128(a.v[2]) * b.v[0] +
                    u128(a.v[3]) * b4 + u128(a.v[4]) * b3;
    const u128 r3 = u128(a.v[0]) * b.v[3] + u128(a.v[1]) * b.v[2] + u128(a.v[2]) * b.v[1] +
                    u128(a.v[3]) * b.v[0] + u128(a.v[4]) * b4;
    const u128 r4 = u128(a.v[0]) * b.v[4] + u128(a.v[1]) * b.v[3] + u128(a.v[2]) * b.v[2] +
                    u128(a.v[3]) * b.v[1] + u128(a.v[4]) * b.v[0];
    return carry(r0, r1, r2, r3, r4);
}

// mul(a, a) with each cross product taken once, doubled.
Fe sqr(const Fe& a) {
    const uint64_t d0 = a.v[0] * 2, d1 = a.v[1] * 2, a3_19 = a.v[3] * 19,
                   a4_19 = a.v[4] * 19, d4_19 = a.v[4] * 2 * 19;
    const u128 r0 = u128(a.v[0]) * a.v[0] + u128(d1) * a4_19 + u128(a.v[2] * 2) * a3_19;
    const u128 r1 = u128(d0) * a.v[1] + u128(a.v[2]) * d4_19 + u128(a.v[3]) * a3_19;
    const u128 r2 = u128(d0) * a.v[2] + u128(a.v[1]) * a.v[1] + u128(a.v[3]) * d4_19;
    const u128 r3 = u128(d0) * a.v[3] + u128(d1) * a.v[2] + u128(a.v[4]) * a4_19;
    const u128 r4 = u128(d0) * a.v[4] + u128(d1) * a.v[3] + u128(a.v[2]) * a.v[2];
    return carry(r0, r1, r2, r3, r4);
}

Fe sqrTimes(Fe a, int n) {
    for (int i = 0; i < n; ++i) a = sqr(a);
    return a;
}

Fe mulSmall(const Fe& a, uint64_t k) {
    return carry(u128(a.v[0]) * k, u128(a.v[1]) * k, u128(a.v[2]) * k, u128(a.v[3]) * k, u128(a.v[4]) * k);
}

// x^(p-2) = 1/x by Fermat (0 for 0): 254 squarings, 11 multiplications. The
// chain's powers of the ladder's Z are wiped with the rest of its state.
Fe recip(const Fe& z) {
    struct {
        Fe z2, z9, z11, z2_5_0, z2_10_0, z2_20_0, z2_50_0, z2_100_0, t, out;
    } c;
    c.z2 = sqr(z);
    c.z9 = mul(sqrTimes(c.z2, 2), z);
    c.z11 = mul(c.z9, c.z2);
    c.z2_5_0 = mul(sqr(c.z11), c.z9);                  // z^(2^5 - 1)
    c.z2_10_0 = mul(sqrTimes(c.z2_5_0, 5), c.z2_5_0);   // z^(2^10 - 1)
    c.z2_20_0 = mul(sqrTimes(c.z2_10_0, 10), c.z2_10_0);
    c.t = mul(sqrTimes(c.z2_20_0, 20), c.z2_20_0);      // z^(2^40 - 1)
    c.z2_50_0 = mul(sqrTimes(c.t, 10), c.z2_10_0);
    c.z2_100_0 = mul(sqrTimes(c.z2_50_0, 50), c.z2_50_0);
    c.t = mul(sqrTimes(c.z2_100_0, 100), c.z2_100_0);   // z^(2^200 - 1)
    c.t = mul(sqrTimes(c.t, 50), c.z2_50_0);            // z^(2^250 - 1)
    c.out = mul(sqrTimes(c.t, 5), c.z11);               // z^(2^255 - 21)
    const Fe out = c.out;
    secureWipe(&c, sizeof c);
    return out;
}

// The unique value below p, little-endian, without a branch on the value.
void pack(uint8_t* out, const Fe& in) {
    Fe t = carry(in.v[0], in.v[1], in.v[2], in.v[3], in.v[4]); // now below 2^255 + small
    t = carry(t.v[0], t.v[1], t.v[2], t.v[3], t.v[4]);          // limbs below 2^51
    // q = 1 exactly when t >= p, i.e. when t + 19 reaches 2^255.
    uint64_t q = (t.v[0] + 19) >> 51;
    q = (t.v[1] + q) >> 51;
    q = (t.v[2] + q) >> 51;
    q = (t.v[3] + q) >> 51;
    q = (t.v[4] + q) >> 51;
    t.v[0] += 19 * q;
    t.v[1] += t.v[0] >> 51;
    t.v[0] &= MASK51;
    t.v[2] += t.v[1] >> 51;
    t.v[1] &= MASK51;
    t.v[3] += t.v[2] >> 51;
    t.v[2] &= MASK51;
    t.v[4] += t.v[3] >> 51;
    t.v[3] &= MASK51;
    t.v[4] &= MASK51; // drops the 2^255 that subtracting p leaves
    store64(out, t.v[0] | t.v[1] << 51);
    store64(out + 8, t.v[1] >> 13 | t.v[2] << 38);
    store64(out + 16, t.v[2] >> 26 | t.v[3] << 25);
    store64(out + 24, t.v[3] >> 39 | t.v[4] << 12);
    secureWipe(&t, sizeof t);
}

// Exchanges a and b when swap is 1, leaves them when 0, by mask: the same
// instructions and memory accesses either way.
void conditionalSwap(Fe& a, Fe& b, uint64_t swap) {
    const uint64_t mask = 0 - swap;
    for (int i = 0; i < 5; ++i) {
        const uint64_t x = mask & (a.v[i] ^ b.v[i]);
        a.v[i] ^= x;
        b.v[i] ^= x;
    }
}

// Everything the ladder computes, in one place so that it can be wiped.
struct Ladder {
    Fe x1, x2, z2, x3, z3;
    Fe a, aa, b, bb, e, c, d, da, cb, result;
    uint8_t scalar[32];
    uint64_t swap;
};

// RFC 7748's ladder, run over all 256 bits from bit 255: for a clamped scalar
// bit 255 is zero and the extra first step leaves the points as they are.
void ladder(uint8_t* out, const uint8_t* scalar, const uint8_t* base) {
    Ladder s;
    std::memcpy(s.scalar, scalar, 32);
    s.x1 = base ? unpack(base) : Fe{{9, 0, 0, 0, 0}};
    s.x2 = {{1, 0, 0, 0, 0}};
    s.z2 = {{0, 0, 0, 0, 0}};
    s.x3 = s.x1;
    s.z3 = {{1, 0, 0, 0, 0}};
    s.swap = 0;
    for (int t = 255; t >= 0; --t) {
        const uint64_t bit = (s.scalar[t >> 3] >> (t & 7)) & 1;
        s.swap ^= bit;
        conditionalSwap(s.x2, s.x3, s.swap);
        conditionalSwap(s.z2, s.z3, s.swap);
        s.swap = bit;

        s.a = add(s.x2, s.z2);
        s.aa = sqr(s.a);
        s.b = sub(s.x2, s.z2);
        s.bb = sqr(s.b);
        s.e = sub(s.aa, s.bb);
        s.c = add(s.x3, s.z3);
        s.d = sub(s.x3, s.z3);
        s.da = mul(s.d, s.a);
        s.cb = mul(s.c, s.b);
        s.x3 = sqr(add(s.da, s.cb));
        s.z3 = mul(s.x1, sqr(sub(s.da, s.cb)));
        s.x2 = mul(s.aa, s.bb);
        s.z2 = mul(s.e, add(s.aa, mulSmall(s.e, 121665)));
    }
    conditionalSwap(s.x2, s.x3, s.swap);
    conditionalSwap(s.z2, s.z3, s.swap);
    s.result = mul(s.x2, recip(s.z2)); // Z = 0 (the point at infinity) gives 0
    pack(out, s.result);
    secureWipe(&s, sizeof s);
}

} // namespace

void Curve25519::clamp(std::span<uint8_t> scalar) {
    checkSize(scalar, "Curve25519 scalar");
    scalar[31] = uint8_t((scalar[31] & 0x7F) | 0x40);
    scalar[0] &= 0xF8;
}

void Curve25519::core(std::span<uint8_t> output, std::span<const uint8_t> scalar) {
    checkSize(scalar, "Curve25519 scalar");
    checkSize(output, "Curve25519 output");
    ladder(output.data(), scalar.data(), nullptr);
}

void Curve25519::core(std::span<uint8_t> output, std::span<const uint8_t> scalar, std::span<const uint8_t> base) {
    checkSize(scalar, "Curve25519 scalar");
    checkSize(base, "Curve25519 u-coordinate");
    checkSize(output, "Curve25519 output");
    ladder(output.data(), scalar.data(), base.data());
}

void Curve25519::keygen(std::span<uint8_t> publicValue, std::span<uint8_t> privateValue) {
    checkSize(privateValue, "Curve25519 private value");
    checkSize(publicValue, "Curve25519 public value");
    clamp(privateValue);
    core(publicValue, privateValue);
}

void Curve25519::curve(std::span<uint8_t> sharedSecret, std::span<const uint8_t> privateValue,
                       std::span<const uint8_t> peerPublic) {
    checkSize(privateValue, "Curve25519 private value");
    checkSize(peerPublic, "Curve25519 peer value");
    checkSize(sharedSecret, "Curve25519 shared secret");
    core(sharedSecret, privateValue, peerPublic);
}

} // namespace common::ssh::components::jce
