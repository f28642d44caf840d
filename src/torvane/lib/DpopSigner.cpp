/*
 * Makes or imports an EC key through cjose and signs a compact JWS with it for each request. Both
 * factories install the wiping allocators before they touch a library, then pass the key to the
 * private constructor, which caches its public JSON. That cached text serves as the "jwk" header
 * of the proofs and as the source of keyId(). createProof() builds claims, header and signature in
 * that order, each library object held by a unique_ptr so that a throw releases it.
 */
#include "torvane/lib/DpopSigner.hpp"

#include "common/util/Errors.hpp"
#include "common/util/Uuid.hpp"
#include "torvane/lib/JoseAllocators.hpp"

#include <cjose/base64.h>
#include <cjose/header.h>
#include <cjose/jwk.h>
#include <cjose/jws.h>
#include <cjose/util.h>
#include <jansson.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <exception>

namespace torvane::lib {
namespace {

using common::util::IllegalArgumentException;
using common::util::IllegalStateException;

// The library's error as the cause of one of ours.
class JoseError : public std::runtime_error {
public:
    JoseError(const char* call, const cjose_err& err)
        : std::runtime_error(std::string(call) + ": " + (err.message ? err.message : "failed")) {}
};

struct JsonRelease {
    void operator()(json_t* json) const noexcept { json_decref(json); }
};
using JsonPtr = std::unique_ptr<json_t, JsonRelease>;

struct CjoseFree {
    // Must be cjose's deallocator and not free(): with the wiping allocators the pointer lies
    // behind a size header, so it is not an address that malloc returned.
    void operator()(char* text) const noexcept { cjose_get_dealloc()(text); }
};
using CjoseText = std::unique_ptr<char, CjoseFree>;

struct HeaderRelease {
    void operator()(cjose_header_t* header) const noexcept { cjose_header_release(header); }
};
struct JwsRelease {
    void operator()(cjose_jws_t* jws) const noexcept { cjose_jws_release(jws); }
};

// The key's JSON from cjose; private text goes through the wiping allocator.
std::string jwkJson(const cjose_jwk_t* jwk, bool withPrivate) {
    cjose_err err{};
    CjoseText text(cjose_jwk_to_json(jwk, withPrivate, &err));
    if (!text) throw JoseError("cjose_jwk_to_json", err);
    return std::string(text.get());
}

// Counts space, 0x09 to 0x0d and 0x1c to 0x1f as white space. Empty text is blank too.
bool isBlank(std::string_view text) {
    for (char c : text)
        if (c != ' ' && (c < '\t' || c > '\r') && (c < 0x1c || c > 0x1f)) return false;
    return true;
}

std::string base64Url(const uint8_t* data, std::size_t size) {
    cjose_err err{};
    char* out = nullptr;
    size_t outLength = 0;
    if (!cjose_base64url_encode(data, size, &out, &outLength, &err)) throw JoseError("cjose_base64url_encode", err);
    // Owned before the copy, so the block is freed even if the string cannot be allocated.
    CjoseText owned(out);
    return std::string(out, outLength);
}

int64_t nowSeconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

} // namespace

// Defined here because the header does not include cjose, which declares the release function.
void DpopSigner::JwkRelease::operator()(_cjose_jwk_int* jwk) const noexcept { cjose_jwk_release(jwk); }

// jwk_ is declared before publicJwk_ and so is set by the time jwkJson() reads it; the order of
// the members must stay. curve is not checked here but in createProof().
DpopSigner::DpopSigner(JwkPtr jwk, std::string curve)
    : jwk_(std::move(jwk)), curve_(std::move(curve)), publicJwk_(jwkJson(jwk_.get(), false)) {}

DpopSigner DpopSigner::generate() {
    installWipingJoseAllocators();
    try {
        cjose_err err{};
        JwkPtr jwk(cjose_jwk_create_EC_random(CJOSE_JWK_EC_P_256, &err));
        if (!jwk) throw JoseError("cjose_jwk_create_EC_random", err);
        const std::string kid = common::util::randomUuid();
        // Set before the constructor runs, so that the cached public JSON, and with it the header
        // of each proof, carries the "kid".
        if (!cjose_jwk_set_kid(jwk.get(), kid.data(), kid.size(), &err)) throw JoseError("cjose_jwk_set_kid", err);
        return DpopSigner(std::move(jwk), "P-256");
    } catch (const std::exception&) {
        std::throw_with_nested(IllegalStateException("Failed to generate DPoP key pair"));
    }
}

std::optional<std::string> DpopSigner::keyId() const {
    // With exceptions off, text that does not parse gives a discarded value, which is_object()
    // turns away.
    const auto jwk = nlohmann::json::parse(publicJwk_, nullptr, false); // the public members only
    if (!jwk.is_object()) return std::nullopt;
    const auto kid = jwk.find("kid");
    if (kid == jwk.end() || !kid->is_string()) return std::nullopt;
    return kid->get<std::string>();
}

// Reads the text twice: jansson for the checks on "kty" and "d", then cjose for the key itself.
DpopSigner DpopSigner::fromPrivateKeyJwk(std::string_view json) {
    installWipingJoseAllocators();
    bool hasPrivatePart = false;
    std::string curve;
    try {
        // jansson's blocks are wiped when freed, so the text of "d" does not linger.
        json_error_t parseError{};
        JsonPtr root(json_loadb(json.data(), json.size(), 0, &parseError));
        if (!root) throw std::runtime_error(std::string("Invalid JSON: ") + parseError.text);
        if (!json_is_object(root.get())) throw std::runtime_error("A JWK must be a JSON object");
        // Both jansson calls accept null, so a missing member and one that is not a string give
        // the same null pointer. The text belongs to root.
        const char* kty = json_string_value(json_object_get(root.get(), "kty"));
        if (kty == nullptr || std::string_view(kty) != "EC") throw std::runtime_error("Not an EC key");
        // Copied, because root is released at the end of the block. Without "crv" the name stays
        // empty.
        if (const char* crv = json_string_value(json_object_get(root.get(), "crv"))) curve = crv;
        const char* d = json_string_value(json_object_get(root.get(), "d"));
        // An empty "d" counts as missing. The result is only noted here and thrown after the try
        // block, so that it is not nested in the parse failure.
        hasPrivatePart = d != nullptr && *d != '\0';
    } catch (const std::exception&) {
        std::throw_with_nested(IllegalStateException("Failed to parse DPoP key JWK"));
    }
    if (!hasPrivatePart) throw IllegalArgumentException("JWK does not contain a private key");
    JwkPtr jwk;
    try {
        cjose_err err{};
        jwk.reset(cjose_jwk_import(json.data(), json.size(), &err));
        if (!jwk) throw JoseError("cjose_jwk_import", err);
        if (cjose_jwk_get_kty(jwk.get(), &err) != CJOSE_JWK_KTY_EC) throw std::runtime_error("Not an EC key");
    } catch (const std::exception&) {
        std::throw_with_nested(IllegalStateException("Failed to parse DPoP key JWK"));
    }
    return DpopSigner(std::move(jwk), std::move(curve));
}

std::string DpopSigner::toPrivateKeyJwkJson() const { return jwkJson(jwk_.get(), true); }

std::string DpopSigner::createProof(std::string_view method, std::string_view url,
                                    std::optional<std::string_view> accessToken) const {
    try {
        // cjose would sign with any EC key; ES256 is P-256 only.
        if (curve_ != "P-256") throw std::invalid_argument("ES256 needs a P-256 key, not " + curve_);
        nlohmann::ordered_json claims;
        // A new value per proof, so two proofs for the same request in the same second still
        // differ.
        claims["jti"] = common::util::randomUuid();
        std::string htm(method);
        // ASCII letters only, whatever the locale: "post" becomes "POST".
        for (char& c : htm)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        claims["htm"] = htm;
        claims["htu"] = normalizeHtu(url);
        claims["iat"] = nowSeconds();
        if (accessToken && !isBlank(*accessToken)) claims["ath"] = computeAth(*accessToken);
        // dump() throws on text that is not valid UTF-8, for instance in the URL; the catch below
        // reports that as a failed proof.
        const std::string payload = claims.dump();

        cjose_err err{};
        std::unique_ptr<cjose_header_t, HeaderRelease> header(cjose_header_new(&err));
        if (!header) throw JoseError("cjose_header_new", err);
        // The chain stops at its first failure, so err describes that one. The raw setter takes
        // publicJwk_ as JSON, which makes "jwk" an object in the header and not a quoted string.
        if (!cjose_header_set(header.get(), CJOSE_HDR_ALG, CJOSE_HDR_ALG_ES256, &err) ||
            !cjose_header_set(header.get(), "typ", "dpop+jwt", &err) ||
            !cjose_header_set_raw(header.get(), "jwk", publicJwk_.c_str(), &err))
            throw JoseError("cjose_header_set", err);
        std::unique_ptr<cjose_jws_t, JwsRelease> jws(cjose_jws_sign(
            jwk_.get(), header.get(), reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), &err));
        if (!jws) throw JoseError("cjose_jws_sign", err);
        const char* compact = nullptr;
        if (!cjose_jws_export(jws.get(), &compact, &err)) throw JoseError("cjose_jws_export", err);
        // compact points into jws; the returned string is built from it before jws is released.
        return compact;
    } catch (const std::exception&) {
        std::throw_with_nested(IllegalStateException("Failed to create DPoP proof"));
    }
}

std::string DpopSigner::computeAth(std::string_view accessToken) {
    // As US-ASCII: each character outside it counts as one "?".
    std::string ascii;
    ascii.reserve(accessToken.size());
    for (char c : accessToken) {
        // A lead byte, 0xc0 or above, stands for its whole character, and continuation bytes, 0x80
        // to 0xbf, add nothing: "aé" is 61 c3 a9 and becomes "a?". The cast is needed where char
        // is signed, since such bytes would compare as negative.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) ascii.push_back(c);
        else if (byte >= 0xc0) ascii.push_back('?');
    }
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    try {
        if (!EVP_Digest(ascii.data(), ascii.size(), digest, &length, EVP_sha256(), nullptr))
            throw std::runtime_error("EVP_Digest failed");
    } catch (const std::exception&) {
        std::throw_with_nested(IllegalStateException("SHA-256 unavailable"));
    }
    // The 32 bytes of the digest give 43 characters.
    return base64Url(digest, length);
}

std::string DpopSigner::normalizeHtu(std::string_view url) {
    return std::string(url.substr(0, url.find_first_of("?#")));
}

} // namespace torvane::lib
