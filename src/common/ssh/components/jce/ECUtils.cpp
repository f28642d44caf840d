/*
 * Converts between the SSH octet form of a point, 04 X Y, and OpenSSL's EC keys and points, with
 * one constant table deciding which curve names, numeric ids and object identifiers are accepted.
 * An incoming public point is wrapped in a DER SubjectPublicKeyInfo, then parsed and checked by
 * OpenSSL before a key is handed out. A private key is assembled from a scalar together with the
 * curve and point read back from a public key, so that public key must exist first. Nothing is
 * kept between calls, and the returned keys and points belong to the caller.
 */
#include "common/ssh/components/jce/ECUtils.hpp"

#include "common/ssh/SshException.hpp"
#include "common/ssh/components/jce/JCEProvider.hpp"
#include "common/ssh/components/jce/OpenSslSupport.hpp"
#include "common/util/BigInteger.hpp"
#include "common/util/Errors.hpp"
#include "common/util/OpenSslHandles.hpp"
#include "common/util/SimpleASNWriter.hpp"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/x509.h>

#include <array>
#include <stdexcept>

namespace common::ssh::components::jce {

using common::util::BigInteger;
using common::util::SimpleASNWriter;

namespace {

using common::util::BignumPtr;
using common::util::EvpPkeyCtxPtr;
using common::util::OsslParamBldPtr;
using common::util::OsslParamPtr;
using common::util::throwOpenSslError;

// One row per supported curve. Lookups by name use names, lookups from an OpenSSL key use nid, and
// libraryName is the single spelling reported back whichever alias was asked for.
struct Curve {
    const char* names[2];
    const char* libraryName;
    int nid;
    std::array<uint8_t, 8> oid; // the identifier's content bytes
    std::size_t oidLength;
};

// DER contents of 1.2.840.10045.3.1.7, 1.3.132.0.34 and 1.3.132.0.35.
const Curve CURVES[] = {
    {{"secp256r1", "nistp256"}, "secp256r1", NID_X9_62_prime256v1, {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}, 8},
    {{"secp384r1", "nistp384"}, "secp384r1", NID_secp384r1, {0x2B, 0x81, 0x04, 0x00, 0x22}, 5},
    {{"secp521r1", "nistp521"}, "secp521r1", NID_secp521r1, {0x2B, 0x81, 0x04, 0x00, 0x23}, 5},
};

// 1.2.840.10045.2.1, id-ecPublicKey.
constexpr std::array<uint8_t, 7> EC_PUBLIC_KEY = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};

// The match is exact and case-sensitive. The reference points into the constant table, so it stays
// valid after the call.
const Curve& curveNamed(const std::string& name) {
    for (const auto& curve : CURVES)
        if (name == curve.names[0] || name == curve.names[1]) return curve;
    throw common::util::IllegalStateException("Unsupported named curve " + name);
}

// The properties that fetch the EC key factory, after proving it is there.
std::string ecKeyFactoryProperties() {
    const std::string algorithm = JCEProvider::getEcdsaAlgorithmName();
    try {
        JCEProvider::getKeyFactory(algorithm);
    } catch (const std::exception&) {
        // Drops what the failed lookup may have queued, so that it cannot surface in the message
        // of a later, unrelated OpenSSL failure.
        ERR_clear_error();
        throw common::util::IllegalStateException("EC key factory not present in runtime");
    }
    return JCEProvider::getFetchProperties(algorithm);
}

// The field size only: RFC 5656 pads each coordinate to it.
std::size_t fieldBytes(const EC_GROUP* curve) {
    if (!curve) throw common::util::IllegalArgumentException("No curve given");
    // Rounds up to whole bytes: 256 bits give 32, 384 give 48, and 521 give (521 + 7) / 8 = 66.
    return (static_cast<std::size_t>(EC_GROUP_get_degree(curve)) + 7) / 8;
}

// Appends value as exactly n big-endian bytes, with leading zeros where it is shorter. A negative
// or too long value is refused before out grows, so out is then unchanged.
bool padInto(const BIGNUM* value, std::size_t n, std::vector<uint8_t>& out) {
    if (BN_is_negative(value) || static_cast<std::size_t>(BN_num_bytes(value)) > n) return false;
    const std::size_t at = out.size();
    out.resize(at + n);
    return BN_bn2binpad(value, out.data() + at, static_cast<int>(n)) == static_cast<int>(n);
}

} // namespace

EcGroupPtr ECUtils::curveOf(const std::string& curveName) {
    EcGroupPtr group(EC_GROUP_new_by_curve_name(curveNamed(curveName).nid));
    if (!group) throwOpenSslError<SshException>("Curve " + curveName + " is not available", SshException::JCE_ERROR);
    return group;
}

// The lookup goes through the numeric id because OpenSSL's short name can differ from both
// aliases: secp256r1 and nistp256 both give prime256v1.
std::string ECUtils::groupNameOf(const std::string& curveName) { return OBJ_nid2sn(curveNamed(curveName).nid); }

std::size_t ECUtils::coordinateLength(const EC_GROUP* curve) { return fieldBytes(curve); }

// Builds the DER from the inside out, because each enclosing length depends on finished contents.
// For a 65-byte P-256 point the two identifiers take 9 + 10 = 19 bytes, their SEQUENCE 21 and the
// BIT STRING 68, so the outer SEQUENCE holds 89 bytes and the result has 91.
std::vector<uint8_t> ECUtils::createHeadForNamedCurve(const std::string& curveName, std::span<const uint8_t> point) {
    if (point.empty()) throw std::out_of_range("The EC point is empty");
    const Curve& curve = curveNamed(curveName);

    // Tag 0x06 is an OBJECT IDENTIFIER: first the key type, then the curve. The order is fixed by
    // the AlgorithmIdentifier structure.
    SimpleASNWriter identifiers;
    identifiers.writeByte(0x06);
    identifiers.writeData(EC_PUBLIC_KEY);
    identifiers.writeByte(0x06);
    identifiers.writeData(std::span<const uint8_t>(curve.oid.data(), curve.oidLength));

    SimpleASNWriter body;
    body.writeByte(0x30);
    body.writeData(identifiers.toByteArray());
    body.writeByte(0x03);
    // BIT STRING contents start with the number of unused bits, here zero. A leading 00 means the
    // caller already supplied that byte; point octets start with their form byte instead, so 00 is
    // put in front of them.
    if (point[0] == 0x00) {
        body.writeData(point);
    } else {
        std::vector<uint8_t> contents;
        contents.reserve(point.size() + 1);
        contents.push_back(0x00);
        contents.insert(contents.end(), point.begin(), point.end());
        body.writeData(contents);
    }

    SimpleASNWriter info;
    info.writeByte(0x30);
    info.writeData(body.toByteArray());
    return info.toByteArray();
}

// Accepts both spellings of the point and lets convertKey do the curve check on the DER built from
// it.
EvpPkeyPtr ECUtils::decodeKey(std::span<const uint8_t> point, const std::string& curveName) {
    // Runs first because it rejects an empty point, which makes the read of point[0] below valid.
    auto head = createHeadForNamedCurve(curveName, point);
    // Only the uncompressed form travels in SSH (RFC 5656); OpenSSL would take
    // the others too.
    const auto octets = point[0] == 0x00 ? point.subspan(1) : point;
    const auto group = curveOf(curveName);
    // The length is tested before the form byte, so a lone 00, which leaves no octets, never gets
    // indexed. The expected lengths are 65, 97 and 133 bytes.
    if (octets.size() != 2 * fieldBytes(group.get()) + 1 || octets[0] != 0x04)
        throw SshException("The EC point is not an uncompressed point on " + curveName, SshException::JCE_ERROR);
    return convertKey(head);
}

// Parsing alone is not enough: the input must be consumed to its last byte, the key must be of
// type EC, and the public point must pass OpenSSL's check before the key is returned.
EvpPkeyPtr ECUtils::convertKey(std::span<const uint8_t> subjectPublicKeyInfo) {
    const std::string properties = ecKeyFactoryProperties();
    const unsigned char* p = subjectPublicKeyInfo.data();
    EvpPkeyPtr key(d2i_PUBKEY_ex(nullptr, &p, static_cast<long>(subjectPublicKeyInfo.size()), nullptr,
                                 properties.empty() ? nullptr : properties.c_str()));
    if (!key) throwOpenSslError<SshException>("Invalid EC public key encoding", SshException::JCE_ERROR);
    // The decoder moves p past what it consumed, so a p short of the end means extra bytes
    // followed the structure.
    if (p != subjectPublicKeyInfo.data() + subjectPublicKeyInfo.size())
        throw SshException("Trailing bytes after the EC public key", SshException::JCE_ERROR);
    if (!EVP_PKEY_is_a(key.get(), "EC")) throw SshException("The encoded key is not an EC key", SshException::JCE_ERROR);
    // On the curve, not infinity, of the group's order.
    const EvpPkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!check || EVP_PKEY_public_check(check.get()) != 1)
        throwOpenSslError<SshException>("Invalid EC public key", SshException::JCE_ERROR);
    return key;
}

// Curve and public point come from publicKey, and only the private value comes from scalar. All
// three go to OpenSSL as one key pair.
EvpPkeyPtr ECUtils::decodePrivateKey(std::span<const uint8_t> scalar, const EVP_PKEY* publicKey) {
    const std::string properties = ecKeyFactoryProperties();
    const std::string curveName = curveNameOf(publicKey);
    if (curveName.empty()) throw SshException("The public key is not on a supported curve", SshException::JCE_ERROR);
    const std::vector<uint8_t> publicPoint = publicOctets(publicKey);
    const std::string groupName = groupNameOf(curveName);
    const BigInteger d = BigInteger::fromUnsigned(scalar); // cleared when freed

    // The builder keeps references to the pushed values until OSSL_PARAM_BLD_to_param copies them,
    // so groupName, publicPoint and d must outlive that call.
    const OsslParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld ||
        !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, groupName.c_str(), 0) ||
        !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, publicPoint.data(),
                                          publicPoint.size()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()))
        throwOpenSslError<SshException>("EC private key parameters", SshException::JCE_ERROR);
    const OsslParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    const EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(
        nullptr, JCEProvider::getEcdsaAlgorithmName().c_str(), properties.empty() ? nullptr : properties.c_str()));
    EVP_PKEY* key = nullptr;
    // Null params or ctx short-circuits into the same error path. The raw key pointer gets its
    // owner only after success.
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1)
        throwOpenSslError<SshException>("Invalid EC private key", SshException::JCE_ERROR);
    return EvpPkeyPtr(key);
}

// The curve is needed even to judge the length, so a null curve throws before any octet is looked
// at.
EcPointPtr ECUtils::fromByteArray(std::span<const uint8_t> octets, const EC_GROUP* curve) {
    const std::size_t n = fieldBytes(curve);
    if (octets.size() != 2 * n + 1 || octets[0] != 0x04) return nullptr;
    const BigInteger x = BigInteger::fromUnsigned(octets.subspan(1, n));
    const BigInteger y = BigInteger::fromUnsigned(octets.subspan(1 + n, n));
    EcPointPtr point(EC_POINT_new(curve));
    if (!point) throwOpenSslError<SshException>("EC_POINT_new", SshException::JCE_ERROR);
    // OpenSSL checks here that the pair satisfies the curve equation, so a point off the curve
    // throws instead of yielding null.
    if (EC_POINT_set_affine_coordinates(curve, point.get(), x.get(), y.get(), nullptr) != 1)
        throwOpenSslError<SshException>("Invalid EC point", SshException::JCE_ERROR);
    return point;
}

// A null curve throws, but a null point is an ordinary "none", as is the point at infinity.
std::optional<std::vector<uint8_t>> ECUtils::toByteArray(const EC_POINT* point, const EC_GROUP* curve) {
    const std::size_t n = fieldBytes(curve);
    if (!point) return std::nullopt;
    const BignumPtr x(BN_new());
    const BignumPtr y(BN_new());
    if (!x || !y) throwOpenSslError<SshException>("BN_new", SshException::JCE_ERROR);
    if (EC_POINT_get_affine_coordinates(curve, point, x.get(), y.get(), nullptr) != 1) {
        ERR_clear_error(); // the point at infinity has no coordinates
        return std::nullopt;
    }
    std::vector<uint8_t> out{0x04};
    out.reserve(2 * n + 1);
    if (!padInto(x.get(), n, out) || !padInto(y.get(), n, out)) return std::nullopt;
    return out;
}

// Rebuilds the octets from X and Y, which gives the uncompressed form whatever point format the
// key itself is set to export.
std::vector<uint8_t> ECUtils::publicOctets(const EVP_PKEY* key) {
    const std::string curveName = curveNameOf(key);
    if (curveName.empty()) throw SshException("The key is not an EC key on a supported curve", SshException::JCE_ERROR);
    BIGNUM* rawX = nullptr;
    BIGNUM* rawY = nullptr;
    const bool got = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &rawX) == 1 &&
                     EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &rawY) == 1;
    // Both values get their owners before got is tested, so X is still freed when reading Y fails.
    const BignumPtr x(rawX);
    const BignumPtr y(rawY);
    if (!got) throwOpenSslError<SshException>("The EC key has no public point", SshException::JCE_ERROR);
    const std::size_t n = fieldBytes(curveOf(curveName).get());
    std::vector<uint8_t> out{0x04};
    out.reserve(2 * n + 1);
    if (!padInto(x.get(), n, out) || !padInto(y.get(), n, out))
        throw SshException("The EC point does not fit the curve", SshException::JCE_ERROR);
    return out;
}

// Compares numeric ids, not text, so a key whose group OpenSSL calls prime256v1 is reported as
// secp256r1. A null key, another key type, or a group outside the table gives an empty string.
std::string ECUtils::curveNameOf(const EVP_PKEY* key) {
    if (!key || !EVP_PKEY_is_a(key, "EC")) return {};
    char name[80] = {};
    std::size_t length = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &length) != 1) {
        ERR_clear_error();
        return {};
    }
    const int nid = OBJ_txt2nid(name);
    for (const auto& curve : CURVES)
        if (curve.nid == nid) return curve.libraryName;
    return {};
}

} // namespace common::ssh::components::jce
