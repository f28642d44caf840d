/*
 * Tests DpopSigner from outside: proofs are taken apart into header, claims and signature and
 * compared with expected values, and several are also handed to the jose package as a second
 * opinion. split and keysOf serve the local checks, while request and verifyWithJose carry proofs
 * to node through a file of JSON lines. Further tests cover storing and restoring the key, keys
 * that must be refused, and the wiping of freed memory. That last one goes through a global
 * observer, which has to be set before the key is made and removed after the signers are gone.
 */
#include "torvane/lib/DpopSigner.hpp"

#include "common/util/Base64.hpp"
#include "common/util/Errors.hpp"
#include "common/util/CommandSupport.hpp"
#include "torvane/lib/JoseAllocators.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

using common::util::IllegalArgumentException;
using common::util::IllegalStateException;
using nlohmann::ordered_json;
using torvane::lib::DpopSigner;

// Version 4 shows as the 4 that opens the third group, and the variant as 8, 9, a or b at the
// start of the fourth.
const std::regex UUID_V4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

std::vector<uint8_t> fromBase64Url(std::string text) {
    // Turns the URL-safe alphabet into the standard one, '-' to '+' and '_' to '/'. No padding is
    // added, so the decoder gets the text at its unpadded length.
    for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
    return common::util::Base64::decodeStrict(text);
}

std::string textOf(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// One proof taken apart. ordered_json keeps members in the order they were written, which the
// check of the claim order relies on.
struct Proof {
    std::string headerText, claimsText;
    ordered_json header, claims;
    std::vector<uint8_t> signature;
    std::string signatureText;
};

Proof split(const std::string& proof) {
    const auto first = proof.find('.');
    // The search starts one past the first dot, or it would find the same dot again. The proof
    // must hold two dots: header, claims and signature lie before, between and after them.
    const auto second = proof.find('.', first + 1);
    Proof p;
    p.headerText = textOf(fromBase64Url(proof.substr(0, first)));
    p.claimsText = textOf(fromBase64Url(proof.substr(first + 1, second - first - 1)));
    p.signatureText = proof.substr(second + 1);
    p.signature = fromBase64Url(p.signatureText);
    p.header = ordered_json::parse(p.headerText);
    p.claims = ordered_json::parse(p.claimsText);
    return p;
}

std::vector<std::string> keysOf(const ordered_json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

// The proofs checked by the jose package under the e2e tree's own node.
std::string verifyWithJose(const std::vector<ordered_json>& requests) {
    const std::filesystem::path e2e = ZENTROPE_E2E_DIR;
    const auto node = e2e / "node_modules/.bin/node";
    // A missing tree gives a text that is not empty, so the caller's comparison with "" fails and
    // shows it; the check is not skipped silently.
    if (!std::filesystem::exists(node) || !std::filesystem::exists(e2e / "node_modules/jose"))
        return "the e2e tree is not installed: run scripts/install-deps test";
    testsupport::ScratchDirectory scratch;
    std::string lines;
    for (const auto& r : requests) lines += r.dump() + "\n";
    testsupport::writeFile(scratch / "proofs.jsonl", lines);
    // Standard error is sent after standard output into the same file, so a crash of node itself
    // also ends up in the text reported below.
    const auto ran = testsupport::runCommand(node.string() + " " + (e2e / "dpop-verify.mjs").string() + " < " +
                                             (scratch / "proofs.jsonl").string() + " > " +
                                             (scratch / "verdicts.txt").string() + " 2>&1");
    if (ran) return "";
    const auto verdicts = testsupport::readFile(scratch / "verdicts.txt");
    return "jose refused a proof:\n" + std::string(verdicts.begin(), verdicts.end());
}

ordered_json request(const std::string& proof, const std::string& method, const std::string& url,
                     std::optional<std::string> token) {
    ordered_json r{{"proof", proof}, {"method", method}, {"url", url}};
    // An absent token leaves the member out, while a blank or empty one is still written, so the
    // verifying script can tell the cases apart.
    if (token) r["token"] = *token;
    return r;
}

// Inputs for createProof, with the htm and htu claims expected from them. Method "post" must come
// out as "POST", and the URL ending in "/oauth/token?grant=refresh" must lose its query.
const struct {
    const char* name;
    const char* method;
    const char* url;
    std::optional<std::string> token;
    const char* htm;
    const char* htu;
} REQUEST_KINDS[] = {
    {"DeviceCodePoll", "POST", "https://certs.example:8443/oauth/token", std::nullopt, "POST",
     "https://certs.example:8443/oauth/token"},
    {"RefreshToken", "post", "https://certs.example/oauth/token?grant=refresh", std::nullopt, "POST",
     "https://certs.example/oauth/token"},
    {"CertificateSigning", "POST", "https://certs.example/api/v1/sign#frag", std::string("eyJ.access.token"), "POST",
     "https://certs.example/api/v1/sign"},
    {"DeviceRevocation", "delete", "https://certs.example/api/v1/devices/42", std::string("token-2"), "DELETE",
     "https://certs.example/api/v1/devices/42"},
    {"BlankToken", "POST", "https://certs.example/api/v1/sign", std::string(" \t "), "POST",
     "https://certs.example/api/v1/sign"},
    {"EmptyToken", "POST", "https://certs.example/api/v1/sign", std::string(""), "POST",
     "https://certs.example/api/v1/sign"},
};

TEST(DpopSignerTest, ProofsOfEveryRequestKindPassJose) {
    const auto signer = DpopSigner::generate();
    std::vector<ordered_json> requests;
    for (const auto& c : REQUEST_KINDS) {
        SCOPED_TRACE(c.name);
        // Cut to whole seconds like iat; a finer time could lie after an iat taken in the same
        // second and fail the check below.
        const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
        const std::string proof = signer.createProof(c.method, c.url, c.token);
        const Proof p = split(proof);
        EXPECT_EQ(p.header["alg"], "ES256");
        EXPECT_EQ(p.header["typ"], "dpop+jwt");
        EXPECT_FALSE(p.header["jwk"].contains("d"));
        EXPECT_EQ(p.header["jwk"]["kty"], "EC");
        EXPECT_EQ(p.header["jwk"]["crv"], "P-256");
        // A token of spaces and tabs counts as no token: for " \t " the search finds nothing, so
        // the claims must end at iat, without ath.
        const bool withAth = c.token && c.token->find_first_not_of(" \t") != std::string::npos;
        const std::vector<std::string> order = withAth ? std::vector<std::string>{"jti", "htm", "htu", "iat", "ath"}
                                                       : std::vector<std::string>{"jti", "htm", "htu", "iat"};
        EXPECT_EQ(keysOf(p.claims), order);
        EXPECT_TRUE(std::regex_match(p.claims["jti"].get<std::string>(), UUID_V4));
        EXPECT_EQ(p.claims["htm"], c.htm);
        EXPECT_EQ(p.claims["htu"], c.htu);
        EXPECT_GE(p.claims["iat"].get<int64_t>(), before);
        if (withAth) {
            EXPECT_EQ(p.claims["ath"], DpopSigner::computeAth(*c.token));
        }
        // Base64url text without padding holds none of these characters, so one of them would
        // betray the standard alphabet or leftover padding.
        EXPECT_EQ(proof.find_first_of("=+/"), std::string::npos);
        requests.push_back(request(proof, c.method, c.url, c.token));
    }
    // The proofs are collected and verified together, so node starts once and not once for each
    // request kind.
    EXPECT_EQ(verifyWithJose(requests), "");
}

// ES256 is R and S as 32 bytes each: a value with a leading zero byte keeps it.
TEST(DpopSignerTest, SignaturesAreSixtyFourBytesEvenWithLeadingZeros) {
    const auto signer = DpopSigner::generate();
    std::vector<ordered_json> withZero;
    std::set<std::string> ids;
    // The first byte of R or of S is zero in about 1 of 128 signatures, so three turn up after
    // some 384 rounds on average. The limit of 5000, where about 39 are expected, keeps the loop
    // finite with next to no chance of falling short.
    for (int i = 0; i < 5000 && withZero.size() < 3; ++i) {
        const std::string proof = signer.createProof("POST", "https://certs.example/oauth/token", std::nullopt);
        const Proof p = split(proof);
        // 64 bytes without padding make 86 characters: 63 bytes give 84, and the last byte gives 2
        // more.
        ASSERT_EQ(p.signatureText.size(), 86u);
        ASSERT_EQ(p.signature.size(), 64u);
        EXPECT_TRUE(ids.insert(p.claims["jti"].get<std::string>()).second);
        // R fills bytes 0 to 31 and S bytes 32 to 63, so these two are their leading bytes.
        if (p.signature[0] == 0 || p.signature[32] == 0)
            withZero.push_back(request(proof, "POST", "https://certs.example/oauth/token", std::nullopt));
    }
    ASSERT_EQ(withZero.size(), 3u);
    EXPECT_EQ(verifyWithJose(withZero), "");
}

TEST(DpopSignerTest, TwoProofsForOneRequestDiffer) {
    const auto signer = DpopSigner::generate();
    const auto a = split(signer.createProof("POST", "https://h/t", std::string("tok")));
    const auto b = split(signer.createProof("POST", "https://h/t", std::string("tok")));
    EXPECT_NE(a.claims["jti"], b.claims["jti"]);
    // The signed text already differs through jti, so equal signatures would mean that the claims
    // were not what was signed.
    EXPECT_NE(a.signature, b.signature);
}

TEST(DpopSignerTest, AthMatchesTheExampleOfRfc9449) {
    // A fixed pair from outside the program: the request test above compares ath only with
    // computeAth itself, and would miss an error the two share.
    EXPECT_EQ(DpopSigner::computeAth("Kz~8mXK1EalYznwH-LC-1fBAo.4Ljp~zsPE_NeO.gxU"),
              "fUHyO2r2Z3DZ53EsNrWBb0xWXoaNy59IiKCAqksmQEo");
}

TEST(DpopSignerTest, HtuIsCutAtTheFirstQueryOrFragment) {
    const struct {
        const char* url;
        const char* htu;
    } cases[] = {
        {"https://h/p?q=1#f", "https://h/p"},
        {"https://h/p#f?q=1", "https://h/p"},
        {"https://h/p?", "https://h/p"},
        {"https://h/p#", "https://h/p"},
        {"https://H:8443/P/", "https://H:8443/P/"},
        {"https://h/a?b?c", "https://h/a"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(DpopSigner::normalizeHtu(c.url), c.htu);
    }
}

TEST(DpopSignerTest, PrivateJwkRoundTripsToTheSameKey) {
    const auto signer = DpopSigner::generate();
    const std::string stored = signer.toPrivateKeyJwkJson();
    EXPECT_EQ(stored.find('\n'), std::string::npos);
    const auto jwk = ordered_json::parse(stored);
    EXPECT_EQ(jwk["kty"], "EC");
    EXPECT_EQ(jwk["crv"], "P-256");
    EXPECT_TRUE(std::regex_match(jwk["kid"].get<std::string>(), UUID_V4));
    for (const char* member : {"x", "y", "d"}) {
        SCOPED_TRACE(member);
        const std::string value = jwk[member];
        // The full width of a P-256 number is 32 bytes. A value that had lost a leading zero byte
        // would decode to 31 and fail here.
        EXPECT_EQ(fromBase64Url(value).size(), 32u);
        EXPECT_EQ(value.find('='), std::string::npos);
    }

    const auto restored = DpopSigner::fromPrivateKeyJwk(stored);
    const auto original = split(signer.createProof("POST", "https://h/t", std::nullopt)).header["jwk"];
    const std::string proof = restored.createProof("POST", "https://h/t", std::nullopt);
    const auto again = split(proof).header["jwk"];
    // The kid is compared too, so a restored key must keep its identifier and not draw a new one.
    for (const char* member : {"kid", "x", "y"}) EXPECT_EQ(again[member], original[member]) << member;
    // The proof header carries no d, so the private part has to be compared through a second
    // export.
    EXPECT_EQ(ordered_json::parse(restored.toPrivateKeyJwkJson())["d"], jwk["d"]);
    EXPECT_EQ(verifyWithJose({request(proof, "POST", "https://h/t", std::nullopt)}), "");
}

// A key on P-384, which ES256 cannot sign with.
constexpr const char* P384_JWK =
    R"({"kty":"EC","kid":"p384-test","crv":"P-384","x":"VBgH3TjGZlxJyp44oIJchTaS3jeyIXTSodohnL0IwJpirwjqe2YI-fVXDLFktUoq",)"
    R"("y":"onRl5lqf6mv798EBVb5S4lDT5BQQyIZqDhxKBPSCECKGFf4zRpNmswyLrqxm1S92",)"
    R"("d":"AKkhTYSo8Z5WwRJMQFS-NMbBXmdBXE4jRm-Nvvq-Y84aKedZi3bfGJ1eqpG2K_TE"})";

TEST(DpopSignerTest, RefusesKeysItCannotUse) {
    const auto full = ordered_json::parse(DpopSigner::generate().toPrivateKeyJwkJson());
    // Three ways to lack the private part: member absent, null, and an empty string. They must end
    // in the same message.
    auto withoutD = full, nullD = full, emptyD = full;
    withoutD.erase("d");
    nullD["d"] = nullptr;
    emptyD["d"] = "";
    for (const auto& publicOnly : {withoutD, nullD, emptyD}) {
        SCOPED_TRACE(publicOnly.dump());
        try {
            DpopSigner::fromPrivateKeyJwk(publicOnly.dump());
            // Records the failure and goes on, so the remaining variants are still tried; FAIL
            // would leave the test here.
            ADD_FAILURE() << "a public-only key was taken";
        } catch (const IllegalArgumentException& e) {
            EXPECT_STREQ(e.what(), "JWK does not contain a private key");
        }
    }

    const struct {
        const char* name;
        std::string text;
    } notEcKeys[] = {
        {"NotJson", "{\"kty\":"},
        {"NotAnObject", "[1,2]"},
        {"RsaKey", R"({"kty":"RSA","n":"sXch","e":"AQAB","d":"AQAB"})"},
        {"EcWithoutPoint", R"({"kty":"EC","crv":"P-256","d":"AQAB"})"},
        {"PointNotOnCurve", R"({"kty":"EC","crv":"P-256","x":"AQAB","y":"AQAB","d":"AQAB"})"},
        {"Empty", ""},
    };
    for (const auto& c : notEcKeys) {
        SCOPED_TRACE(c.name);
        try {
            DpopSigner::fromPrivateKeyJwk(c.text);
            FAIL() << "taken";
        } catch (const IllegalStateException& e) {
            EXPECT_STREQ(e.what(), "Failed to parse DPoP key JWK");
            // The message is the same for each of these inputs, so the cause is what still tells a
            // maintainer why the parsing failed.
            EXPECT_NE(common::util::causeOf(e), nullptr);
        }
    }

    // Loading succeeds, since the key is a whole EC key; the curve is refused only when a proof is
    // to be signed. This call stands outside the try block, so an exception from it fails the
    // test.
    const auto p384 = DpopSigner::fromPrivateKeyJwk(P384_JWK);
    try {
        p384.createProof("POST", "https://h/t", std::nullopt);
        FAIL() << "signed with a P-384 key";
    } catch (const IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "Failed to create DPoP proof");
        EXPECT_NE(common::util::causeOf(e), nullptr);
    }
}

// What the wiping allocators saw: blocks that held the private scalar's text
// before they were wiped, and whether each was all zero afterwards.
struct FreedBlocks {
    std::string secret;
    int holdingSecret = 0;
    int leftUnwiped = 0;
    // Addresses of blocks seen with the secret before wiping whose second call, after wiping, has
    // not come yet.
    std::set<const unsigned char*> pending;
};
FreedBlocks* freed = nullptr;

// Called twice for a block, first with its old content and then with wiped set. The first call
// remembers the address if the secret is in it, and the second examines only remembered blocks.
void observeFreedBlock(const unsigned char* block, std::size_t size, bool wiped) {
    // An empty secret would match in any block, so nothing counts until the test has filled it in.
    if (!freed || freed->secret.empty()) return;
    if (!wiped) {
        const void* hit = memmem(block, size, freed->secret.data(), freed->secret.size());
        if (hit) {
            ++freed->holdingSecret;
            freed->pending.insert(block);
        }
        return;
    }
    // Erasing returns 0 for a block that never held the secret. Taking the address out also lets
    // the same memory be counted afresh when it is allocated again.
    if (freed->pending.erase(block) == 0) return;
    for (std::size_t i = 0; i < size; ++i)
        if (block[i] != 0) {
            ++freed->leftUnwiped;
            break;
        }
}

TEST(DpopSignerTest, FreedBlocksThatHeldThePrivateKeyAreWiped) {
    FreedBlocks seen;
    freed = &seen;
    torvane::lib::setFreedBlockObserver(observeFreedBlock);
    {
        // The inner scope destroys both signers while the observer is still set, so the blocks
        // they free at their end are seen as well.
        const auto signer = DpopSigner::generate();
        std::string stored = signer.toPrivateKeyJwkJson();
        // Counting starts here, because the key is random and its text is not known before the
        // first export.
        seen.secret = ordered_json::parse(stored)["d"].get<std::string>();
        // Each of these makes and frees the private JSON inside the libraries.
        const auto restored = DpopSigner::fromPrivateKeyJwk(stored);
        restored.toPrivateKeyJwkJson();
        restored.createProof("POST", "https://h/t", std::string("tok"));
    }
    torvane::lib::setFreedBlockObserver(nullptr);
    freed = nullptr;
    // Without a hit the two checks below would pass with nothing examined.
    EXPECT_GT(seen.holdingSecret, 0);
    EXPECT_EQ(seen.leftUnwiped, 0);
    EXPECT_TRUE(seen.pending.empty());
}

} // namespace
