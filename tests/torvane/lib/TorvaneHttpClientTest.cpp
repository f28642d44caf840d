/*
 * Exercises TorvaneHttpClient against a fake certificate service on the local machine, and checks
 * that service too, so that a fault in the client cannot pass unseen. A typical test starts a fake
 * with a JSON config, points a client at its URL, makes calls with proofs from a DpopSigner, and
 * then compares the answers, the error texts and the fake's request log with literal expectations.
 * The fixture shares one test PKI across the suite, while settings, scratch files and fakes belong
 * to a single test. Order matters in many tests: settings are put in place before the client is
 * built, and a proof is made afresh for each request, because the fake refuses a replayed one.
 */
#include "torvane/lib/TorvaneHttpClient.hpp"

#include "common/util/Base64.hpp"
#include "common/util/CommandSupport.hpp"
#include "common/util/Errors.hpp"
#include "common/util/SettingsScope.hpp"
#include "torvane/lib/DpopSigner.hpp"
#include "torvane/lib/FakeCertService.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using common::util::IllegalArgumentException;
using common::util::IOException;
using nlohmann::json;
using nlohmann::ordered_json;
using testsupport::FakeCertService;
using testsupport::TestPki;
using torvane::lib::DpopSigner;
using torvane::lib::TorvaneHttpClient;

// Setting keys. The fixture removes both before each of its tests, so a test that needs a CA file
// or a time limit sets it itself, ahead of constructing the client.
constexpr const char* CA_FILE = "zentrope.torvane.caFile";
constexpr const char* REQUEST_TIMEOUT = "zentrope.torvane.requestTimeoutMs";
constexpr const char* CLIENT_ID = "zentrope-mcp";

// The header names of a logged request, in order, without the two that
// HTTP itself needs.
std::vector<std::string> headerNames(const json& request) {
    // Order and repeats are kept, so comparing the result with a literal vector also fails on an
    // extra, doubled or reordered header. Names are matched exactly as the fake logged them, case
    // included.
    std::vector<std::string> names;
    for (const auto& h : request.at("headers")) {
        const auto name = h.at(0).get<std::string>();
        if (name != "Host" && name != "Content-Length") names.push_back(name);
    }
    return names;
}

// Returns the first match. A missing header gives a marker instead of an exception, so a failed
// EXPECT_EQ shows what was expected and the remaining checks still run.
std::string headerValue(const json& request, const std::string& name) {
    for (const auto& h : request.at("headers"))
        if (h.at(0) == name) return h.at(1);
    return "<absent>";
}

// A form body as a map, checked to hold each name once.
std::map<std::string, std::string> formFields(const std::string& body) {
    // Values stay percent-encoded, so tests compare the wire form. With "a=1&b=2" the first pass
    // takes [0,3) and moves pos to 4; the second finds no '&', takes [4,7) and moves pos to 8,
    // past the size of 7, which ends the loop.
    std::map<std::string, std::string> fields;
    std::size_t pos = 0;
    while (pos <= body.size()) {
        const auto amp = std::min(body.find('&', pos), body.size());
        const auto pair = body.substr(pos, amp - pos);
        // Without a '=' find gives npos: substr(0, npos) is the whole pair, and npos + 1 wraps to
        // 0, so the name and the value both become the whole pair.
        const auto eq = pair.find('=');
        // emplace leaves an existing entry alone and reports false, which is how a repeated name
        // fails the test.
        EXPECT_TRUE(fields.emplace(pair.substr(0, eq), pair.substr(eq + 1)).second) << body;
        pos = amp + 1;
    }
    return fields;
}

// Turns standard Base64 into the URL alphabet that JWS parts use: padding goes, '+' becomes '-'
// and '/' becomes '_'. The single letter "a" encodes to "YQ==" and comes out as "YQ".
std::string base64Url(const std::string& text) {
    std::string out = common::util::Base64::encodeBytes(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()), true);
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return out;
}

// The reverse of base64Url. The alphabet is mapped back and '=' added until the length is a
// multiple of 4, so "YQ" is decoded as "YQ==".
std::string fromBase64Url(std::string text) {
    for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (text.size() % 4) text += '=';
    const auto bytes = common::util::Base64::decodeStrict(text);
    return {bytes.begin(), bytes.end()};
}

// The proof with its header changed and the signature kept.
std::string withHeader(const std::string& proof, void (*edit)(json&)) {
    // Only the text before the first dot is replaced; substr(dot) carries the dot, the claims and
    // the old signature over unchanged. The signature no longer matches the new header, so a test
    // that expects a header error also shows that the header is judged before the signature.
    const auto dot = proof.find('.');
    json header = json::parse(fromBase64Url(proof.substr(0, dot)));
    edit(header);
    return base64Url(header.dump()) + proof.substr(dot);
}

// The proof with one claim changed and the signature kept.
std::string withClaim(const std::string& proof, const std::string& name, const json& value) {
    // The claims lie between the two dots: for "h.c.s" first is 1 and second is 3, so the
    // substring starts at 2 and has length 3 - 1 - 1 = 1. Header and signature are copied as they
    // were, which leaves a signature over other claims.
    const auto first = proof.find('.');
    const auto second = proof.find('.', first + 1);
    json claims = json::parse(fromBase64Url(proof.substr(first + 1, second - first - 1)));
    claims[name] = value;
    return proof.substr(0, first + 1) + base64Url(claims.dump()) + proof.substr(second);
}

// Turns the outcome of a call into text, so success and failure can sit in the same table column.
// The call's own result is dropped, and something thrown that is not a std::exception passes
// through to the test framework.
template <class Call>
std::string errorText(Call call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

// libcurl honours proxy variables: every request here goes direct.
class NoProxyTest : public ::testing::Test {
protected:
    // Both spellings are set, since either may be read, and the last argument 1 replaces a value
    // already in the environment. "*" exempts all hosts. The variables stay set for the rest of
    // the process.
    void SetUp() override {
        ::setenv("no_proxy", "*", 1);
        ::setenv("NO_PROXY", "*", 1);
    }
};

using TorvaneHttpClientUrlTest = NoProxyTest;

// Fixture for tests that talk to a fake. Key material is made once per suite and reached through a
// static pointer. The members are destroyed in reverse order of declaration, so the fakes go
// before the scratch directory and the settings scope.
class TorvaneHttpClientTest : public NoProxyTest {
protected:
    static void SetUpTestSuite() { pki_ = new TestPki(); }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }

    // Replaces the base SetUp, so it has to call it explicitly or the proxy exemption would be
    // lost.
    void SetUp() override {
        NoProxyTest::SetUp();
        settings_.remove(CA_FILE).remove(REQUEST_TIMEOUT);
    }

    // A started fake; "https" with the CA's certificate for 127.0.0.1 unless
    // the config says otherwise.
    FakeCertService& fake(json config = json::object(), const std::string& variant = "server") {
        // config is a copy, so filling in defaults does not touch the caller's table row. The
        // certificate and key are added only for https, while the SSH CA key is added for both
        // schemes, because signing works over plain http too.
        if (!config.contains("scheme")) config["scheme"] = "https";
        if (config["scheme"] == "https") {
            config["cert"] = pki_->cert(variant);
            config["key"] = pki_->key(variant);
        }
        config["sshCaKey"] = pki_->sshCaKey();
        // Held by unique_ptr so that the returned reference stays valid when the vector grows;
        // table tests start a new fake for each row while earlier ones are still alive.
        fakes_.push_back(std::make_unique<FakeCertService>(config));
        // start() reports a failure as text. Throwing here stops the test at once with that
        // reason, instead of letting later calls fail with misleading connection errors.
        const auto why = fakes_.back()->start();
        if (!why.empty()) throw std::runtime_error(why);
        return *fakes_.back();
    }

    FakeCertService& httpFake(json config = json::object()) {
        // Overwrites a scheme given by the caller, and being "http" it makes fake() skip the
        // certificate. Most tests use this form because TLS adds nothing to what they check.
        config["scheme"] = "http";
        return fake(std::move(config));
    }

    void trustTestCa() { settings_.set(CA_FILE, pki_->caFile()); }

    struct Tokens {
        std::string access, refresh, deviceId;
    };

    // The device grant to its end: authorise, then poll until tokens come.
    Tokens enrol(const TorvaneHttpClient& client, const DpopSigner& signer) {
        // Every poll carries its own proof, since the fake refuses one it has seen. pollToken
        // hands back errors such as authorization_pending as ordinary documents, so the loop
        // simply asks again, without a pause, and gives up with an exception after 10 answers that
        // hold no access token.
        const auto authorized = client.deviceAuthorize(CLIENT_ID, "ssh", std::nullopt);
        const auto code = authorized.at("device_code").get<std::string>();
        for (int i = 0; i < 10; ++i) {
            const auto answer =
                client.pollToken(CLIENT_ID, code, signer.createProof("POST", client.tokenEndpointUrl(), std::nullopt));
            if (answer.contains("access_token"))
                return {answer.at("access_token"), answer.at("refresh_token"), answer.at("device_id")};
        }
        throw std::runtime_error("no tokens");
    }

    // The key pair is generated on first use and reused for the rest of the test through the
    // scratch directory. ssh-keygen writes "user" and "user.pub"; the final newline is cut because
    // the text is later compared as a JSON member of the request body.
    std::string userPublicKey() {
        const auto file = scratch_ / "user";
        if (!std::filesystem::exists(file)) {
            EXPECT_TRUE(testsupport::runCommand("ssh-keygen -q -t ed25519 -N '' -f " + file.string()));
        }
        const auto bytes = testsupport::readFile(scratch_ / "user.pub");
        std::string text(bytes.begin(), bytes.end());
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }

    // Static because the suite-level setup runs before a fixture object exists. It is valid from
    // SetUpTestSuite until TearDownTestSuite.
    static TestPki* pki_;
    testsupport::SettingsScope settings_;
    testsupport::ScratchDirectory scratch_;
    // Keeps each started fake alive until the test ends, including those of earlier table rows.
    std::vector<std::unique_ptr<FakeCertService>> fakes_;
};

TestPki* TorvaneHttpClientTest::pki_ = nullptr;

TEST_F(TorvaneHttpClientUrlTest, EndpointUrlsCutOneSlashAndEncodeTheDeviceIdAsOneSegment) {
    const struct {
        const char* name;
        const char* base;
        const char* token;
        const char* sign;
    } BASES[] = {
        {"Plain", "https://certs.example:8443", "https://certs.example:8443/oauth2/token",
         "https://certs.example:8443/api/v1/ssh/sign"},
        {"OneTrailingSlash", "https://certs.example/", "https://certs.example/oauth2/token",
         "https://certs.example/api/v1/ssh/sign"},
        {"TwoTrailingSlashesKeepOne", "https://certs.example//", "https://certs.example//oauth2/token",
         "https://certs.example//api/v1/ssh/sign"},
    };
    for (const auto& c : BASES) {
        SCOPED_TRACE(c.name);
        const TorvaneHttpClient client(c.base, false);
        EXPECT_EQ(client.tokenEndpointUrl(), c.token);
        EXPECT_EQ(client.signEndpointUrl(), c.sign);
    }
    // A device id must remain a single path segment, so "/" becomes %2F. Encoding works on UTF-8
    // bytes: "é" is C3 A9 and gives %C3%A9. A space is %20 here, not the "+" used in form bodies.
    const struct {
        const char* name;
        const char* id;
        const char* url;
    } IDS[] = {
        {"Slash", "a/b", "https://certs.example/api/v1/devices/a%2Fb"},
        {"Unreserved", "Az09-._~", "https://certs.example/api/v1/devices/Az09-._~"},
        {"SpaceAndUtf8", "é x", "https://certs.example/api/v1/devices/%C3%A9%20x"},
        {"Delimiters", "?#%+:@", "https://certs.example/api/v1/devices/%3F%23%25%2B%3A%40"},
    };
    const TorvaneHttpClient client("https://certs.example/", false);
    for (const auto& c : IDS) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(client.revokeDeviceUrl(c.id), c.url);
    }
}

// Form bodies follow other rules than paths: a space becomes "+", "~" is escaped although a path
// keeps it, and "*" is left alone. Characters outside ASCII are escaped byte by byte, so "€" (E2
// 82 AC) gives three escapes.
TEST_F(TorvaneHttpClientUrlTest, FormEncodingKeepsOnlyTheUnreservedBytes) {
    const struct {
        const char* name;
        const char* value;
        const char* encoded;
    } CASES[] = {
        {"SpaceAndAmpersand", "a b&c", "a+b%26c"},
        {"KeptAsTheyAre", "Az09.-*_", "Az09.-*_"},
        {"TildeIsEscaped", "~", "%7E"},
        {"Utf8Bytes", "é€", "%C3%A9%E2%82%AC"},
        {"Delimiters", "=+%/", "%3D%2B%25%2F"},
        {"Empty", "", ""},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TorvaneHttpClient::formEncode({{"k", c.value}}), std::string("k=") + c.encoded);
    }
    // Names are encoded like values, and the pairs come out in the order given.
    EXPECT_EQ(TorvaneHttpClient::formEncode({{"a b", "1"}, {"c", "2"}, {"d", ""}}), "a+b=1&c=2&d=");
}

// The constructor itself refuses the setting, before there is a request to send. Accepted values
// are plain positive decimal digits: signs, spaces, units and exponents are out.
// 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds.
TEST_F(TorvaneHttpClientUrlTest, RefusesABadRequestTimeoutSetting) {
    for (const char* value : {"abc", "0", "-5", "10s", "", " 5", "+5", "5 ", "9223372036854775808",
                              "-9223372036854775808", "1e13"}) {
        SCOPED_TRACE(value);
        testsupport::SettingsScope settings;
        settings.set(REQUEST_TIMEOUT, value);
        EXPECT_THROW(TorvaneHttpClient("https://certs.example", false), IllegalArgumentException);
    }
}

// The whole road over HTTPS with the test CA: every request as the fake
// logged it, and every proof accepted by its independent check.
TEST_F(TorvaneHttpClientTest, FiveRequestsCarryExactlyTheirHeadersAndBodies) {
    trustTestCa();
    // The script answers the first poll with authorization_pending and the second with tokens, so
    // both outcomes of a poll appear in the log.
    auto& service = fake({{"deviceScript", {"authorization_pending", "success"}}});
    // The added slash makes the run cover a base URL with a trailing slash; the logged paths below
    // must still begin with a single one.
    const TorvaneHttpClient client(service.url() + "/", false);
    const auto signer = DpopSigner::generate();

    const auto authorized = client.deviceAuthorize(CLIENT_ID, "ssh:sign offline", "my laptop");
    const auto code = authorized.at("device_code").get<std::string>();
    const auto pending =
        client.pollToken(CLIENT_ID, code, signer.createProof("POST", client.tokenEndpointUrl(), std::nullopt));
    EXPECT_EQ(pending.at("error"), "authorization_pending");
    const auto granted =
        client.pollToken(CLIENT_ID, code, signer.createProof("POST", client.tokenEndpointUrl(), std::nullopt));
    const std::string firstRefresh = granted.at("refresh_token");

    const auto refreshed =
        client.refreshToken(firstRefresh, signer.createProof("POST", client.tokenEndpointUrl(), std::nullopt));
    const std::string access = refreshed.at("access_token");
    // The two access tokens have to differ, or the later check of the Authorization header could
    // not tell whether the refreshed one was used.
    ASSERT_NE(access, granted.at("access_token").get<std::string>());

    const auto publicKey = userPublicKey();
    // The proof is tied to the method, the sign URL and the access token. The timezone here is a
    // single blank and the certificate type is absent: log[4] below shows the first left out of
    // the body and the second sent as null.
    const auto signedKey = client.sign(access, signer.createProof("POST", client.signEndpointUrl(), access),
                                       publicKey, "alice", "SHA256:host", " ", std::nullopt);
    const std::string certificate = signedKey.at("certificate");
    EXPECT_EQ(certificate.rfind("ssh-ed25519-cert-v01@openssh.com ", 0), 0u) << certificate;
    // The certificate is written to a file so that ssh-keygen, an independent reader, can list it.
    // The principal is searched with its line breaks and indentation, so that "alice" inside
    // another word or field does not count.
    testsupport::writeFile(scratch_ / "user-cert.pub", certificate + "\n");
    const auto listed = testsupport::runCommand("ssh-keygen -L -f " + (scratch_ / "user-cert.pub").string());
    ASSERT_TRUE(listed);
    EXPECT_NE(listed->find("\n                alice\n"), std::string::npos) << *listed;
    // The second field of "ssh-keygen -l" is the fingerprint, and the output ends in a newline
    // that is cut before the search. The size check above 1 rules out a bare newline, which would
    // shorten the search to the fixed prefix.
    const auto caPrint = testsupport::runCommand("ssh-keygen -l -f " + pki_->sshCaKey() + ".pub | cut -d' ' -f2");
    ASSERT_TRUE(caPrint && caPrint->size() > 1);
    EXPECT_NE(listed->find("Signing CA: ED25519 " + caPrint->substr(0, caPrint->size() - 1)), std::string::npos)
        << *listed;
    // The second signing gives both optional values, so log[5] can show them in the body. It needs
    // a new proof although method, URL and token are the same as before.
    client.sign(access, signer.createProof("POST", client.signEndpointUrl(), access), publicKey, "alice",
                "SHA256:host", "Europe/Paris", "user");

    const std::string deviceId = granted.at("device_id");
    // The same URL text goes into the proof and, built again inside the client, onto the wire; the
    // fake's "ok" for the request confirms that they agree.
    const auto revokeUrl = client.revokeDeviceUrl(deviceId);
    EXPECT_EQ(client.revokeDevice(deviceId, access, signer.createProof("DELETE", revokeUrl, access)), 204);
    // One segment on the wire, and the proof's URL is the one sent.
    EXPECT_EQ(client.revokeDevice("a/b", access, signer.createProof("DELETE", client.revokeDeviceUrl("a/b"), access)),
              404);

    const auto log = service.requests();
    // One authorisation, two polls, one refresh, two signings and two revocations make 8. The
    // check is an ASSERT because the loop below indexes EXPECTED, which has 8 rows, by position in
    // the log.
    ASSERT_EQ(log.size(), 8u);
    const struct {
        const char* method;
        std::string url;
        std::vector<std::string> headers;
        // The fake's verdict on the proof: "absent" when none was sent, "ok" when it passed, or a
        // text starting with "fail: " and the reason.
        const char* dpop;
    } EXPECTED[] = {
        {"POST", "/oauth2/device_authorization", {"Content-Type"}, "absent"},
        {"POST", "/oauth2/token", {"Content-Type", "DPoP"}, "ok"},
        {"POST", "/oauth2/token", {"Content-Type", "DPoP"}, "ok"},
        {"POST", "/oauth2/token", {"Content-Type", "DPoP"}, "ok"},
        {"POST", "/api/v1/ssh/sign", {"Content-Type", "Authorization", "DPoP"}, "ok"},
        {"POST", "/api/v1/ssh/sign", {"Content-Type", "Authorization", "DPoP"}, "ok"},
        {"DELETE", "/api/v1/devices/" + deviceId, {"Authorization", "DPoP"}, "ok"},
        {"DELETE", "/api/v1/devices/a%2Fb", {"Authorization", "DPoP"}, "ok"},
    };
    for (std::size_t i = 0; i < log.size(); ++i) {
        SCOPED_TRACE("request " + std::to_string(i));
        EXPECT_EQ(log[i].at("method"), EXPECTED[i].method);
        EXPECT_EQ(log[i].at("url"), EXPECTED[i].url);
        EXPECT_EQ(headerNames(log[i]), EXPECTED[i].headers);
        EXPECT_EQ(log[i].at("dpop"), EXPECTED[i].dpop);
    }
    // Compared as a whole string, so the field order counts too. The scope "ssh:sign offline"
    // shows both encodings at once: ":" becomes %3A and the space "+".
    EXPECT_EQ(log[0].at("body"), "client_id=zentrope-mcp&scope=ssh%3Asign+offline&device_name=my+laptop");
    EXPECT_EQ(headerValue(log[0], "Content-Type"), "application/x-www-form-urlencoded");
    // A map comparison ignores the order of the fields but not an extra or missing one. The values
    // are still encoded, hence the escaped grant type.
    EXPECT_EQ(formFields(log[1].at("body")),
              (std::map<std::string, std::string>{{"grant_type", "urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code"},
                                                  {"client_id", CLIENT_ID},
                                                  {"device_code", code}}));
    EXPECT_EQ(formFields(log[3].at("body")),
              (std::map<std::string, std::string>{{"grant_type", "refresh_token"}, {"refresh_token", firstRefresh}}));
    EXPECT_EQ(headerValue(log[4], "Content-Type"), "application/json");
    EXPECT_EQ(headerValue(log[4], "Authorization"), "DPoP " + access);
    // ordered_json keeps members in the order written here, which pins their order on the wire.
    // Plain json would sort them by name and put certificate_type first.
    EXPECT_EQ(log[4].at("body"), ordered_json({{"public_key", publicKey},
                                               {"principal", "alice"},
                                               {"server_fingerprint", "SHA256:host"},
                                               {"certificate_type", nullptr}})
                                     .dump());
    EXPECT_EQ(log[5].at("body"), ordered_json({{"public_key", publicKey},
                                               {"principal", "alice"},
                                               {"server_fingerprint", "SHA256:host"},
                                               {"timezone", "Europe/Paris"},
                                               {"certificate_type", "user"}})
                                     .dump());
    EXPECT_EQ(log[6].at("body"), "");
    EXPECT_EQ(headerValue(log[6], "Authorization"), "DPoP " + access);
    // libcurl can add headers such as Accept, or Expect for larger bodies, without being asked, so
    // their absence is checked by name for every request.
    for (const auto& request : log) {
        for (const auto& name : headerNames(request)) {
            EXPECT_NE(name, "Accept");
            EXPECT_NE(name, "User-Agent");
            EXPECT_NE(name, "Expect");
        }
    }
}

// A bound too long to add to the clock is still a bound far away: every
// exchange goes through, none times out at once.
TEST_F(TorvaneHttpClientTest, AnyRequestTimeoutUpToTheLongestAcceptedLetsExchangesThrough) {
    auto& service = httpFake();
    // Each value strains a different step. The first is the largest signed 64-bit number;
    // 9223372036855 ms overflows once turned into nanoseconds; 9200000000000 ms is 9.2e18 ns,
    // which fits but leaves only about 2.3e16 for the clock's present value; 2147483648 is one
    // more than a 32-bit int holds; 60000 is an ordinary limit.
    for (const char* value : {"9223372036854775807", "9223372036855", "9200000000000", "2147483648", "60000"}) {
        SCOPED_TRACE(value);
        settings_.set(REQUEST_TIMEOUT, value);
        const TorvaneHttpClient client(service.url(), false);
        const auto signer = DpopSigner::generate();
        const auto tokens = enrol(client, signer);
        EXPECT_FALSE(tokens.access.empty());
        EXPECT_EQ(client.revokeDevice(tokens.deviceId, tokens.access,
                                      signer.createProof("DELETE", client.revokeDeviceUrl(tokens.deviceId),
                                                         tokens.access)),
                  204);
    }
}

// Uses a refresh token twice. The proof lambda makes a new proof per call, so the second refusal
// is about the spent token and not about a replayed proof.
TEST_F(TorvaneHttpClientTest, RefreshTokensRotateAndASpentOneIsRefused) {
    auto& service = httpFake();
    const TorvaneHttpClient client(service.url(), false);
    const auto signer = DpopSigner::generate();
    const auto tokens = enrol(client, signer);
    const auto proof = [&] { return signer.createProof("POST", client.tokenEndpointUrl(), std::nullopt); };
    const auto next = client.refreshToken(tokens.refresh, proof());
    EXPECT_NE(next.at("refresh_token"), tokens.refresh);
    try {
        client.refreshToken(tokens.refresh, proof());
        FAIL() << "a spent refresh token was accepted";
    } catch (const TorvaneHttpClient::TorvaneApiException& e) {
        // The message names the client's operation, refresh_token, while the request itself goes
        // to the token endpoint.
        EXPECT_STREQ(e.what(), R"(Server returned 400 for refresh_token: {"error":"invalid_grant"})");
        EXPECT_EQ(e.body(), R"({"error":"invalid_grant"})");
    }
    // The new one works once, and a token of another key never does.
    EXPECT_NO_THROW(client.refreshToken(next.at("refresh_token").get<std::string>(), proof()));
    // A second enrolment supplies a refresh token that nobody has spent, so the refusal below can
    // only come from the proof being signed with another key.
    const auto other = enrol(client, signer);
    EXPECT_THROW(client.refreshToken(other.refresh,
                                     DpopSigner::generate().createProof("POST", client.tokenEndpointUrl(), std::nullopt)),
                 TorvaneHttpClient::TorvaneApiException);
}

// Selects the operation a table row runs; callOnce maps each value to one client call.
enum class Call { DeviceAuthorize, PollToken, RefreshToken, Sign, Revoke };

// Runs one operation with fixed secrets; the document's text or the status.
std::string callOnce(const TorvaneHttpClient& client, Call call) {
    // The device code, tokens and proofs passed here all contain the word "secret", which lets a
    // test search an error text for that one word to detect a leak. Exceptions from the client
    // pass through to the caller.
    switch (call) {
    case Call::DeviceAuthorize:
        return client.deviceAuthorize(CLIENT_ID, "ssh", "laptop").dump();
    case Call::PollToken:
        return client.pollToken(CLIENT_ID, "device-code-secret", "proof-secret").dump();
    case Call::RefreshToken:
        return client.refreshToken("refresh-secret", "proof-secret").dump();
    case Call::Sign:
        return client.sign("access-secret", "proof-secret", "ssh-ed25519 AAAA", "alice", "SHA256:h", std::nullopt,
                           std::nullopt)
            .dump();
    case Call::Revoke:
        return std::to_string(client.revokeDevice("device-1", "access-secret", "proof-secret"));
    }
    return "";
}

// One scripted answer and what the client must make of it. "endpoint" is the fake's name for the
// route, whereas error texts use the operation: "token" serves both refresh_token and poll_token.
// The rows show the rule: a status of 400 or more raises for authorise, refresh and sign, a poll
// returns the document whatever its status, and a revocation returns the bare status. An answer
// that should be a document but is not JSON raises even with status 200.
const struct AnswerCase {
    const char* name;
    const char* endpoint;
    json answer;
    Call call;
    const char* result; // the document or status, or the error text
    bool raises;
} ANSWERS[] = {
    {"DeviceAuthorize400", "device_authorization", {{"status", 400}, {"body", {{"error", "invalid_client"}}}},
     Call::DeviceAuthorize, R"(Server returned 400 for device_authorization: {"error":"invalid_client"})", true},
    {"Sign401Denied", "sign", {{"status", 401}, {"body", "denied"}}, Call::Sign, "Server returned 401 for sign: denied",
     true},
    {"Sign500NoBody", "sign", {{"status", 500}}, Call::Sign, "Server returned 500 for sign: null", true},
    {"Refresh401", "token", {{"status", 401}, {"body", {{"error", "invalid_dpop_proof"}}}}, Call::RefreshToken,
     R"(Server returned 401 for refresh_token: {"error":"invalid_dpop_proof"})", true},
    {"PollPendingIsADocument", "token", {{"status", 400}, {"body", {{"error", "authorization_pending"}}}},
     Call::PollToken, R"({"error":"authorization_pending"})", false},
    {"PollServerErrorIsADocument", "token", {{"status", 503}, {"body", {{"error", "slow_down"}}}}, Call::PollToken,
     R"({"error":"slow_down"})", false},
    {"Sign200ErrorWithoutCertificate", "sign", {{"status", 200}, {"body", {{"error", "policy_denied"}}}}, Call::Sign,
     R"({"error":"policy_denied"})", false},
    {"MissingMembersAreTheCallersConcern", "token", {{"status", 200}, {"body", {{"token_type", "DPoP"}}}},
     Call::RefreshToken, R"({"token_type":"DPoP"})", false},
    {"RedirectIsNotFollowed", "device_authorization",
     {{"status", 302}, {"body", {{"moved", true}}}, {"headers", {{"Location", "/oauth2/token"}}}},
     Call::DeviceAuthorize, R"({"moved":true})", false},
    {"Revoke204", "revoke", {{"status", 204}}, Call::Revoke, "204", false},
    {"Revoke404", "revoke", {{"status", 404}, {"body", {{"error", "not_found"}}}}, Call::Revoke, "404", false},
    {"Revoke500RaisesNothing", "revoke", {{"status", 500}, {"body", "oops"}}, Call::Revoke, "500", false},
    {"NotJson", "device_authorization", {{"status", 200}, {"body", "<html>"}}, Call::DeviceAuthorize,
     "The device_authorization answer is not JSON (at byte 1)", true},
    {"EmptyPollAnswer", "token", {{"status", 400}}, Call::PollToken, "The poll_token answer is not JSON (at byte 1)",
     true},
};

TEST_F(TorvaneHttpClientTest, AnswersBecomeDocumentsStatusesOrApiErrors) {
    for (const auto& c : ANSWERS) {
        SCOPED_TRACE(c.name);
        // Each row gets its own fake, so the request count at the end of the loop belongs to that
        // row alone.
        auto& service = httpFake({{"answers", {{c.endpoint, c.answer}}}});
        const TorvaneHttpClient client(service.url(), false);
        std::string result;
        bool raised = false;
        try {
            result = callOnce(client, c.call);
        } catch (const TorvaneHttpClient::TorvaneApiException& e) {
            raised = true;
            result = e.what();
            // Derives the expected body from the scripted answer: no "body" means no value, a
            // string is taken as it stands, and other JSON is taken in its dumped form.
            // Sign500NoBody therefore expects nullopt here although its message ends in "null".
            EXPECT_EQ(e.body(), c.answer.contains("body") ? std::optional<std::string>(
                                                                 c.answer["body"].is_string()
                                                                     ? c.answer["body"].get<std::string>()
                                                                     : c.answer["body"].dump())
                                                           : std::nullopt);
        } catch (const IOException& e) {
            raised = true;
            result = e.what();
        }
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(raised, c.raises);
        for (const char* secret : {"secret"}) EXPECT_EQ(result.find(secret), std::string::npos);
        // A count of 1 shows that a redirect was not followed and that a failed call was not
        // repeated.
        EXPECT_EQ(service.requests().size(), 1u) << "one request, nothing followed";
    }
}

// An error quotes at most 1 KiB of the service's text, cut between UTF-8
// characters, and says how long the whole was; the exception's body is the same.
TEST(TorvaneHttpClientExcerptTest, ServerTextsAreCutAt1KiBBetweenCharacters) {
    // Three bytes in UTF-8. After 1022 letters it would fill bytes 1023 to 1025 and straddle the
    // cut, so the quote ends at 1022; after 1021 letters it ends exactly at 1024 and is kept. The
    // length quoted is that of the uncut text: 1022 + 3 + 1 = 1026.
    const std::string euro = "\xe2\x82\xac";
    const struct {
        const char* name;
        std::string text;
        std::string quoted;
    } rows[] = {
        {"short", "denied", "denied"},
        {"exactly 1 KiB", std::string(1024, 'a'), std::string(1024, 'a')},
        {"one byte more", std::string(1025, 'a'), std::string(1024, 'a') + " ... (1025 bytes)"},
        {"a character across the cut", std::string(1022, 'a') + euro + "b", std::string(1022, 'a') + " ... (1026 bytes)"},
        {"a character ending at the cut", std::string(1021, 'a') + euro + "b", std::string(1021, 'a') + euro + " ... (1025 bytes)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(TorvaneHttpClient::excerpt(row.text), row.quoted);
        // Given the uncut text, so this checks that the exception shortens it itself, both in its
        // message and in its body.
        const TorvaneHttpClient::TorvaneApiException e(500, "sign", row.text);
        EXPECT_EQ(e.what(), "Server returned 500 for sign: " + row.quoted);
        EXPECT_EQ(e.body(), row.quoted);
    }
}

TEST_F(TorvaneHttpClientTest, AnswersAreBoundedInSizeAndNesting) {
    // Pairs of brackets form arrays inside arrays, 128 and 129 levels deep: the last accepted
    // depth and the first refused one.
    const std::string nested128 = std::string(128, '[') + std::string(128, ']');
    const std::string nested129 = std::string(129, '[') + std::string(129, ']');
    // The limits are tested on both sides: 1048576 bytes (1024 * 1024) pass and one more is
    // refused. The size limit wins over the status, since an oversized 401 reports the bound and
    // not "Server returned 401". The depth limit also covers the error documents that a poll
    // returns.
    const struct {
        const char* name;
        json config;
        Call call;
        const char* error; // empty: accepted
    } CASES[] = {
        {"OneMebibyteIsAccepted", {{"oversize", {{"sign", 1048576}}}}, Call::Sign, ""},
        {"OneByteMoreIsRefused", {{"oversize", {{"sign", 1048577}}}}, Call::Sign,
         "The sign answer is longer than the bound of 1048576 bytes"},
        {"ErrorAnswersAreBoundedToo", {{"answers", {{"sign", {{"status", 401}, {"body", std::string(1048577, 'x')}}}}}},
         Call::Sign, "The sign answer is longer than the bound of 1048576 bytes"},
        {"Nesting128IsAccepted", {{"answers", {{"device_authorization", {{"status", 200}, {"body", nested128}}}}}},
         Call::DeviceAuthorize, ""},
        {"Nesting129IsRefused", {{"answers", {{"device_authorization", {{"status", 200}, {"body", nested129}}}}}},
         Call::DeviceAuthorize, "The device_authorization answer nests JSON deeper than 128 levels"},
        {"DeepPollAnswerIsRefused", {{"answers", {{"token", {{"status", 400}, {"body", nested129}}}}}},
         Call::PollToken, "The poll_token answer nests JSON deeper than 128 levels"},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        auto& service = httpFake(c.config);
        const TorvaneHttpClient client(service.url(), false);
        const auto text = errorText([&] { callOnce(client, c.call); });
        EXPECT_EQ(text, *c.error ? c.error : "<no error>");
    }
}

TEST_F(TorvaneHttpClientTest, BodyTextFollowsTheContentTypeCharset) {
    // The same word reaches the client in two encodings and must come out as UTF-8 in the error
    // text: the Latin-1 byte E9 becomes C3 A9. The body is scripted as Base64 because a lone E9 is
    // not valid UTF-8, which JSON strings are made of. An unknown or absent charset is read as
    // UTF-8.
    const struct {
        const char* name;
        const char* base64;
        const char* contentType;
    } CASES[] = {
        {"Latin1", "Y2Fm6Q==", "text/plain; charset=ISO-8859-1"},              // caf\xe9
        {"QuotedLatin1", "Y2Fm6Q==", "text/plain;charset=\"iso-8859-1\""},     // caf\xe9
        {"Utf8Named", "Y2Fmw6k=", "text/plain; charset=UTF-8"},                // caf\xc3\xa9
        {"UnknownCharsetIsUtf8", "Y2Fmw6k=", "text/plain; charset=x-unknown"}, // caf\xc3\xa9
        {"NoCharsetIsUtf8", "Y2Fmw6k=", "text/plain"},                         // caf\xc3\xa9
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        auto& service = httpFake(
            {{"answers", {{"sign", {{"status", 403}, {"bodyBase64", c.base64}, {"contentType", c.contentType}}}}}});
        const TorvaneHttpClient client(service.url(), false);
        EXPECT_EQ(errorText([&] { callOnce(client, Call::Sign); }), "Server returned 403 for sign: café");
    }
}

// Combines three server certificates with the CA file setting and the ignore flag. The wrong-host
// rows matter because trusting the CA must not switch off the name check, and the ignore rows have
// no CA file, so the flag alone accounts for their success.
TEST_F(TorvaneHttpClientTest, CertificatesAndHostNamesAreCheckedUnlessTrustIsIgnored) {
    const struct {
        const char* name;
        const char* variant;
        bool caFile;
        bool ignoreTrust;
        bool reached;
    } CASES[] = {
        {"SystemStoreRefusesTheTestCa", "server", false, false, false},
        {"CaFileAcceptsTheTestCa", "server", true, false, true},
        {"WrongHostRefusedEvenWithTheCaFile", "wronghost", true, false, false},
        {"SelfSignedRefused", "selfsigned", true, false, false},
        {"IgnoreTrustReachesAWrongHost", "wronghost", false, true, true},
        {"IgnoreTrustReachesASelfSignedServer", "selfsigned", false, true, true},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        // A scope per row keeps one row's CA file from being carried over to the next.
        testsupport::SettingsScope settings;
        if (c.caFile) settings.set(CA_FILE, pki_->caFile());
        auto& service = fake(json::object(), c.variant);
        const TorvaneHttpClient client(service.url(), c.ignoreTrust);
        ::testing::internal::CaptureStderr();
        // Two calls on one client show that the warning is printed for each request and not just
        // once per client. Stderr is captured around both and compared in full, so the rows that
        // keep their checks must print nothing.
        const auto first = errorText([&] { client.deviceAuthorize(CLIENT_ID, "ssh", std::nullopt); });
        const auto second = errorText([&] { client.deviceAuthorize(CLIENT_ID, "ssh", std::nullopt); });
        const std::string warnings = ::testing::internal::GetCapturedStderr();
        if (c.reached) {
            EXPECT_EQ(first, "<no error>");
            EXPECT_EQ(second, "<no error>");
            EXPECT_EQ(service.requests().size(), 2u);
        } else {
            EXPECT_EQ(first.rfind("The device_authorization request failed: ", 0), 0u) << first;
            // The fake logs no request because the connection is given up during the TLS
            // handshake, before HTTP data is sent.
            EXPECT_TRUE(service.requests().empty());
        }
        const std::string warning =
            "WARNING: TLS certificate and host name checks are off for " + service.url() + "/oauth2/device_authorization\n";
        EXPECT_EQ(warnings, c.ignoreTrust ? warning + warning : "");
    }
}

TEST_F(TorvaneHttpClientTest, PlainHttpOnlyToLoopback) {
    auto& service = httpFake();
    const auto port = std::to_string(service.port());
    // The name is matched without regard to case, as host names are.
    for (const std::string host : {"127.0.0.1", "localhost", "LocalHost"}) {
        SCOPED_TRACE(host);
        const TorvaneHttpClient client("http://" + host + ":" + port, false);
        EXPECT_EQ(errorText([&] { client.deviceAuthorize(CLIENT_ID, "ssh", std::nullopt); }), "<no error>");
    }
    // Remembered so that the end of the test can show that no later call reached the fake,
    // although the refused URLs carry its real port.
    const auto reached = service.requests().size();
    const struct {
        const char* name;
        const char* host;
    } REFUSED[] = {
        {"Name", "certs.example"},  {"OtherAddress", "10.0.0.1"}, {"Almost127", "128.0.0.1"},
        {"NameStartingLikeLoopback", "127.0.0.1.example"}, {"Ipv6NotLoopback", "[::2]"},
    };
    for (const auto& c : REFUSED) {
        SCOPED_TRACE(c.name);
        // Constructed outside the try block: the constructor accepts such a base, and the refusal
        // comes with the request. The message gives the host without the port and keeps the
        // brackets of an IPv6 address.
        const TorvaneHttpClient client(std::string("http://") + c.host + ":" + port, false);
        const std::string host = std::string(c.host);
        const std::string expected = "Plain http is accepted only for loopback hosts, not " + host;
        try {
            client.revokeDevice("d", "access-secret", "proof-secret");
            ADD_FAILURE() << "sent";
        } catch (const IllegalArgumentException& e) {
            EXPECT_EQ(e.what(), expected);
        }
    }
    // Other loopback forms pass the check (nothing listens there: a
    // connection error, not a refusal).
    for (const std::string host : {"127.1.2.3", "[::1]"}) {
        SCOPED_TRACE(host);
        const TorvaneHttpClient client("http://" + host + ":1", false);
        EXPECT_THROW(client.deviceAuthorize(CLIENT_ID, "ssh", std::nullopt), IOException);
    }
    EXPECT_EQ(service.requests().size(), reached);
}

// Here too the constructor takes the text as it is and the first request throws. The cases are a
// space in the host, a scheme other than http or https, text without a scheme, and a port above
// 65535.
TEST_F(TorvaneHttpClientTest, InvalidUrlsAreRefusedBeforeAnythingIsSent) {
    for (const char* base : {"https://bad host", "ftp://certs.example", "not a url", "https://certs.example:99999"}) {
        SCOPED_TRACE(base);
        const TorvaneHttpClient client(base, false);
        EXPECT_THROW(client.deviceAuthorize(CLIENT_ID, "ssh", std::nullopt), IllegalArgumentException);
    }
}

// The limit of 400 ms applies to each request, so the two calls take about 0.8 s together. The
// second call also shows that a client can still be used after a timeout.
TEST_F(TorvaneHttpClientTest, StalledAnswerFailsAtTheConfiguredLimit) {
    settings_.set(REQUEST_TIMEOUT, "400");
    auto& service = httpFake({{"stall", {"sign", "revoke"}}});
    const TorvaneHttpClient client(service.url(), false);
    const auto start = std::chrono::steady_clock::now();
    const auto signText = errorText([&] { callOnce(client, Call::Sign); });
    const auto revokeText = errorText([&] { callOnce(client, Call::Revoke); });
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(signText.rfind("The sign request timed out: ", 0), 0u) << signText;
    EXPECT_EQ(revokeText.rfind("The revoke_device request timed out: ", 0), 0u) << revokeText;
    EXPECT_EQ(signText.find("secret"), std::string::npos);
    EXPECT_LT(elapsed, std::chrono::seconds(10)); // far below the default of 60 s
    // Both requests arrived and were then left without an answer, so the errors above come from
    // waiting and not from failing to connect. An ASSERT, because the next line reads the first
    // entry.
    ASSERT_EQ(service.requests().size(), 2u);
    EXPECT_EQ(service.requests()[0].at("status"), "stalled");
}

// The fake's own checks: a client fault would pass unseen if the fake
// accepted what a real service refuses.
TEST_F(TorvaneHttpClientTest, FakeServiceRefusesFaultyProofsAndTokens) {
    auto& service = httpFake();
    const TorvaneHttpClient client(service.url(), false);
    const auto signer = DpopSigner::generate();
    const auto tokens = enrol(client, signer);
    const auto tokenUrl = client.tokenEndpointUrl();
    const auto signUrl = client.signEndpointUrl();
    // Spent by the refresh with an unknown token below. The answer invalid_grant shows that the
    // proof itself passed, so its later reuse in the ReplayedJti row fails for being a replay.
    // That call has to stay ahead of the table, whose rows send their requests while it is being
    // initialised.
    const auto replayed = signer.createProof("POST", tokenUrl, std::nullopt);
    const auto fresh = [&] { return signer.createProof("POST", tokenUrl, std::nullopt); };
    EXPECT_NE(errorText([&] { client.refreshToken("unknown", replayed); }).find("invalid_grant"), std::string::npos);

    // Each row reuses the same refresh token. This works because the fake refuses the proof first,
    // so the token is never spent.
    const auto refreshWith = [&](const std::string& proof) {
        return errorText([&] { client.refreshToken(tokens.refresh, proof); });
    };
    const auto signWith = [&](const std::string& token, const std::string& proof) {
        return errorText([&] {
            client.sign(token, proof, "ssh-ed25519 AAAA", "alice", "SHA256:h", std::nullopt, std::nullopt);
        });
    };
    // Braced rows are evaluated in order, so the requests go out here and the loop below only
    // inspects the texts. ClaimsChangedAfterSigning also changes htu, yet expects "signature: ":
    // the signature is checked before the claims are compared. OtherHostName shows that htu is
    // compared as text, since localhost does not stand in for the address in the service's URL.
    const struct {
        const char* name;
        std::string error;
        const char* expected;
    } CASES[] = {
        {"WrongHtu", refreshWith(signer.createProof("POST", service.url() + "/oauth2/other", std::nullopt)), "htu "},
        {"OtherHostName", refreshWith(signer.createProof("POST", service.url("localhost") + "/oauth2/token", std::nullopt)),
         "htu "},
        {"WrongMethod", refreshWith(signer.createProof("PUT", tokenUrl, std::nullopt)), "htm PUT"},
        {"ReplayedJti", refreshWith(replayed), "replayed"},
        {"AthOnATokenRequest", refreshWith(signer.createProof("POST", tokenUrl, tokens.access)),
         "ath on a token request"},
        {"NotAJws", refreshWith("not-a-proof"), "header: "},
        {"TypeNotDpop", refreshWith(withHeader(fresh(), [](json& h) { h["typ"] = "JWT"; })), "typ JWT"},
        {"AlgNotEs256", refreshWith(withHeader(fresh(), [](json& h) { h["alg"] = "ES384"; })), "alg ES384"},
        {"PrivateJwk", refreshWith(withHeader(fresh(), [](json& h) { h["jwk"]["d"] = "AAAA"; })), "jwk is private"},
        {"NotP256", refreshWith(withHeader(fresh(), [](json& h) { h["jwk"]["crv"] = "P-384"; })), "jwk is not P-256"},
        {"ClaimsChangedAfterSigning", refreshWith(withClaim(fresh(), "htu", service.url() + "/other")), "signature: "},
        {"NoAthOnSign", signWith(tokens.access, signer.createProof("POST", signUrl, std::nullopt)), "ath undefined"},
        {"AthOfAnotherToken", signWith(tokens.access, signer.createProof("POST", signUrl, "other")), "ath "},
        {"TokenOfAnotherKey",
         signWith(tokens.access, DpopSigner::generate().createProof("POST", signUrl, tokens.access)),
         "access token bound to another key"},
        {"UnknownToken", signWith("forged", signer.createProof("POST", signUrl, "forged")), "unknown access token"},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.rfind("Server returned 401 for ", 0), 0u) << c.error;
        EXPECT_NE(c.error.find(c.expected), std::string::npos) << c.error;
    }
    // The refused proofs are in the log with the reason.
    std::size_t refused = 0;
    // The type is tested before the text is read, because get<std::string> throws on a value that
    // is not a string.
    for (const auto& r : service.requests())
        if (r.at("dpop").is_string() && r.at("dpop").get<std::string>().rfind("fail: ", 0) == 0) ++refused;
    // The table has 15 rows, but the last two report a fault of the access token and not of the
    // proof, which leaves 13. The earlier refresh with an unknown token does not count either, as
    // its proof passed.
    EXPECT_EQ(refused, 13u);
}

// Moves the fake's clock against the client's in both directions. The proof error comes back as a
// document because polls do not raise on an error status.
TEST_F(TorvaneHttpClientTest, FakeServiceRefusesProofsOutsideItsSixtySeconds) {
    // iat has whole seconds and the check runs a moment after signing: a few
    // seconds past the bound so that a slow machine cannot land back inside it.
    for (const int offset : {65, -65}) {
        SCOPED_TRACE(offset);
        auto& service = httpFake({{"clockOffset", offset}});
        const TorvaneHttpClient client(service.url(), false);
        const auto signer = DpopSigner::generate();
        const auto answer =
            client.pollToken(CLIENT_ID, "code", signer.createProof("POST", client.tokenEndpointUrl(), std::nullopt));
        EXPECT_EQ(answer.at("error"), "invalid_dpop_proof");
        EXPECT_EQ(answer.at("error_description").get<std::string>().rfind("iat ", 0), 0u) << answer.dump();
    }
    // An offset of 55 s is inside the window. The device code is still unknown, so reaching
    // invalid_grant proves that the proof check was passed.
    auto& service = httpFake({{"clockOffset", 55}});
    const TorvaneHttpClient client(service.url(), false);
    const auto answer = client.pollToken(CLIENT_ID, "code",
                                         DpopSigner::generate().createProof("POST", client.tokenEndpointUrl(), std::nullopt));
    EXPECT_EQ(answer.at("error"), "invalid_grant") << "within 60 s the proof passes";
}

// Plays a script of six poll answers and polls a seventh time: the code is used up by the success,
// so the last answer is invalid_grant. The fake goes on with its script even after access_denied
// and expired_token, which lets one code cover them all.
TEST_F(TorvaneHttpClientTest, FakeServiceScriptsDeviceCodesAndTokenLifetimes) {
    auto& service = httpFake({{"deviceScript", {"authorization_pending", "authorization_pending", "slow_down",
                                                "access_denied", "expired_token", "success"}},
                              {"tokenLifetime", 0}});
    const TorvaneHttpClient client(service.url(), false);
    const auto signer = DpopSigner::generate();
    const auto code = client.deviceAuthorize(CLIENT_ID, "ssh", std::nullopt).at("device_code").get<std::string>();
    std::vector<std::string> seen;
    for (int i = 0; i < 7; ++i) {
        const auto answer = client.pollToken(CLIENT_ID, code, signer.createProof("POST", client.tokenEndpointUrl(), std::nullopt));
        seen.push_back(answer.contains("access_token") ? "success" : answer.at("error").get<std::string>());
        if (answer.contains("access_token")) {
            EXPECT_EQ(answer.at("expires_in"), 0);
            // Lifetime 0: the token is dead on arrival.
            const std::string access = answer.at("access_token");
            // The proof is correct and bound to this token, so the expiry is the only thing left
            // to refuse. The search for the message makes sure of that reason.
            EXPECT_NE(errorText([&] {
                          client.sign(access, signer.createProof("POST", client.signEndpointUrl(), access),
                                      "ssh-ed25519 AAAA", "alice", "SHA256:h", std::nullopt, std::nullopt);
                      }).find("access token expired"),
                      std::string::npos);
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"authorization_pending", "authorization_pending", "slow_down",
                                              "access_denied", "expired_token", "success", "invalid_grant"}));
}

// The client must pass on a document that lacks members without raising, so the caller has to
// check for refresh_token and expires_in itself.
TEST_F(TorvaneHttpClientTest, FakeServiceLeavesOutMembersOnRequest) {
    auto& service = httpFake({{"omitMembers", {{"token", {"refresh_token", "expires_in"}}}}});
    const TorvaneHttpClient client(service.url(), false);
    const auto signer = DpopSigner::generate();
    const auto code = client.deviceAuthorize(CLIENT_ID, "ssh", std::nullopt).at("device_code").get<std::string>();
    const auto answer =
        client.pollToken(CLIENT_ID, code, signer.createProof("POST", client.tokenEndpointUrl(), std::nullopt));
    EXPECT_TRUE(answer.contains("access_token"));
    EXPECT_FALSE(answer.contains("refresh_token"));
    EXPECT_FALSE(answer.contains("expires_in"));
}

// Shares one const client among four threads over HTTPS. The count at the end, 4 threads times 5
// calls, shows that no request was lost or sent twice.
TEST_F(TorvaneHttpClientTest, OneClientServesSeveralThreadsAtOnce) {
    trustTestCa();
    auto& service = fake();
    const TorvaneHttpClient client(service.url(), false);
    std::vector<std::thread> threads;
    // Sized before the threads start and never resized, so each thread can write its own element
    // without a lock. The results are read only after all threads are joined.
    std::vector<std::string> failures(4);
    for (std::size_t t = 0; t < failures.size(); ++t)
        threads.emplace_back([&, t] {
            // A thread stops at its first bad answer, which keeps that answer as the one reported.
            // t is captured by value because the loop variable goes on changing while the threads
            // run.
            for (int i = 0; i < 5 && failures[t].empty(); ++i) {
                const auto answer = client.deviceAuthorize(CLIENT_ID, "ssh", "thread " + std::to_string(t));
                if (!answer.contains("device_code")) failures[t] = answer.dump();
            }
        });
    for (auto& thread : threads) thread.join();
    for (const auto& f : failures) EXPECT_EQ(f, "");
    EXPECT_EQ(service.requests().size(), 20u);
}

} // namespace
