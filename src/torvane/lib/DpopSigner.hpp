#pragma once
// The device's proof-of-possession key (RFC 9449) and the proofs it signs.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct _cjose_jwk_int; // cjose's key type, kept out of this header

namespace torvane::lib {

// Holds one P-256 key, never changed after construction: safe to share
// between threads.
class DpopSigner {
public:
    // A fresh P-256 key whose "kid" is a random UUID. IllegalStateException
    // "Failed to generate DPoP key pair" carrying the cause.
    static DpopSigner generate();

    // IllegalStateException "Failed to parse DPoP key JWK" carrying the parser's
    // error for text that is not an EC JWK; IllegalArgumentException "JWK does
    // not contain a private key" when "d" is missing.
    static DpopSigner fromPrivateKeyJwk(std::string_view json);

    // The key's "kid"; absent for a key stored without one.
    std::optional<std::string> keyId() const;

    // The private JWK on one line. A secret: the caller wipes it when done.
    std::string toPrivateKeyJwkJson() const;

    // The compact ES256 proof for one request; "ath" only for a token that is
    // not blank. IllegalStateException "Failed to create DPoP proof" carrying
    // the cause (a key that is not on P-256, for one).
    std::string createProof(std::string_view method, std::string_view url,
                            std::optional<std::string_view> accessToken) const;

    // base64url without padding of SHA-256 over the token's bytes.
    static std::string computeAth(std::string_view accessToken);

    // The URL cut before the first "?" or "#", whichever comes first.
    static std::string normalizeHtu(std::string_view url);

private:
    struct JwkRelease {
        void operator()(_cjose_jwk_int* jwk) const noexcept;
    };
    using JwkPtr = std::unique_ptr<_cjose_jwk_int, JwkRelease>;

    DpopSigner(JwkPtr jwk, std::string curve);

    JwkPtr jwk_;
    std::string curve_;
    std::string publicJwk_; // the "jwk" header member, without "d"
};

} // namespace torvane::lib
