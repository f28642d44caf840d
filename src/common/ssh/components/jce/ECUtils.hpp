#pragma once
// Conversions between the octet forms in which SSH carries points and keys of the
// NIST prime curves P-256, P-384 and P-521 and OpenSSL's EC keys and points. All
// curve arithmetic and point checks are OpenSSL's.
#include "common/ssh/components/jce/OpenSslSupport.hpp"
#include "common/util/OpenSslHandles.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace common::ssh::components::jce {

using common::util::EcGroupPtr;
using common::util::EcPointPtr;

class ECUtils {
public:
    ECUtils() = delete;

    // A public key from the uncompressed point (04 X Y, or the BIT STRING contents
    // 00 04 X Y) on the named curve ("secp256r1" or "nistp256" and so on).
    // IllegalStateException for an unknown curve, std::out_of_range for an empty
    // point, SshException (JCE_ERROR) for a point that is compressed, of the wrong
    // length, not on the curve or the point at infinity.
    static EvpPkeyPtr decodeKey(std::span<const uint8_t> point, const std::string& curveName);
    // The SubjectPublicKeyInfo of the point on the named curve, byte for byte as DER
    // writes it; the point is not checked.
    static std::vector<uint8_t> createHeadForNamedCurve(const std::string& curveName, std::span<const uint8_t> point);
    // A public key from SubjectPublicKeyInfo bytes; SshException (JCE_ERROR) when
    // OpenSSL refuses them or they hold no EC key.
    static EvpPkeyPtr convertKey(std::span<const uint8_t> subjectPublicKeyInfo);
    // The private key of the unsigned big-endian scalar on the curve of publicKey,
    // which it also carries; SshException (JCE_ERROR) when OpenSSL refuses it.
    static EvpPkeyPtr decodePrivateKey(std::span<const uint8_t> scalar, const EVP_PKEY* publicKey);
    // The point of 04 X Y on the curve; null for another length or first byte
    // (compressed points, infinity). SshException (JCE_ERROR) when OpenSSL refuses
    // the coordinates (a point off the curve).
    static EcPointPtr fromByteArray(std::span<const uint8_t> octets, const EC_GROUP* curve);
    // 04 X Y with each coordinate padded to the field size; none when a coordinate
    // is longer than that or the point has no affine coordinates.
    static std::optional<std::vector<uint8_t>> toByteArray(const EC_POINT* point, const EC_GROUP* curve);

    // The curve of a library curve name ("secp256r1", "secp384r1", "secp521r1");
    // IllegalStateException "Unsupported named curve %s" otherwise.
    static EcGroupPtr curveOf(const std::string& curveName);
    // OpenSSL's group name of a curve name ("prime256v1" for "secp256r1");
    // IllegalStateException "Unsupported named curve %s" otherwise.
    static std::string groupNameOf(const std::string& curveName);
    // Bytes of one coordinate: (field bits + 7) / 8.
    static std::size_t coordinateLength(const EC_GROUP* curve);
    // The point octets of an EC key (public, or a pair); SshException (JCE_ERROR)
    // when the key has none.
    static std::vector<uint8_t> publicOctets(const EVP_PKEY* key);
    // The library curve name of an EC key ("secp256r1" ...); empty when it is not
    // an EC key on one of the three curves.
    static std::string curveNameOf(const EVP_PKEY* key);
};

} // namespace common::ssh::components::jce
