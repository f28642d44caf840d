/*
 * Takes the service client through an enrolment and what follows it, against scripted services and
 * a store in a scratch directory. A registration yields a device code, polling turns it into
 * stored credentials, and the later calls for listing, signing and revoking work from what the
 * store holds. The fixture's clock is fake: sleeps are recorded and move it on, so intervals,
 * deadlines and token expiry are checked to the second without waiting. Most tests therefore enrol
 * first and then look at three places: the returned result, the store's files and the requests the
 * service recorded. The timezone lookup needs none of this and is tested on plain files.
 */
#include "mcp/TorvaneService.hpp"

#include "EnrolmentTestSupport.hpp"
#include "common/util/Errors.hpp"
#include "torvane/lib/DeviceCredentials.hpp"
#include "torvane/lib/DeviceStore.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using enrolment_test::EnrolmentTest;
using enrolment_test::errorText;
using enrolment_test::requestsTo;
using mcp::TorvaneService;
using torvane::lib::DeviceCredentials;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

using TorvaneServiceTest = EnrolmentTest;

TEST_F(TorvaneServiceTest, RegisterWithoutWaitingAsksOnceAndStoresNothing) {
    auto& cert = fake();
    // The address is given with a trailing slash and must come back without it, as the server's
    // name also decides its directory in the store.
    const auto result = service().registerDevice(cert.url() + "/", "torvane-cli", "signing", std::nullopt, 5, 600,
                                                 false, false, true);
    EXPECT_EQ(result.status, "authorization_pending");
    EXPECT_EQ(result.server, cert.url());
    EXPECT_EQ(result.message, TorvaneService::FIRST_PENDING_MESSAGE);
    EXPECT_EQ(result.verificationUri, cert.url() + "/device?user_code=" + *result.userCode);
    EXPECT_FALSE(result.deviceCode->empty());
    // Tests that the optionals are unset, not that they are false: a defaultServerUpdated holding
    // false would fail here too.
    EXPECT_FALSE(result.accessTokenExpiresAt || result.keyId || result.defaultServerUpdated);
    EXPECT_EQ(cert.requests().size(), 1u);
    const fs::path dir = base() / mcp::TorvaneDeviceStore::toServerKey(cert.url());
    // Registering prepares the server's directory but writes no file, so an existing directory
    // says nothing about being registered.
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_TRUE(fs::is_empty(dir));
    EXPECT_FALSE(service().isRegistered(cert.url()));
}

TEST_F(TorvaneServiceTest, DeviceAnswersWithoutCodesOrCompleteUri) {
    auto& noUri = fake({{"omitMembers", {{"device_authorization", {"verification_uri_complete"}}}}});
    // A complete URI that is left out is allowed and becomes an empty text, whereas a missing
    // device or user code ends the call, as the loop below checks.
    EXPECT_EQ(service().registerDevice(noUri.url(), "c", "s", "laptop", 5, 600, false, false, true).verificationUri, "");
    for (const char* member : {"device_code", "user_code"}) {
        auto& missing = fake({{"omitMembers", {{"device_authorization", {member}}}}});
        EXPECT_EQ(errorText([&] { service().registerDevice(missing.url(), "c", "s", std::nullopt, 5, 600, false, false, true); }),
                  std::string("Missing expected field: ") + member);
    }
}

// One row per way a poll can end; the clock's sleeps show the intervals.
TEST_F(TorvaneServiceTest, PollEndsAsTheServiceDecidesOrTheWaitRunsOut) {
    // A sleep comes before each poll, the first included. An interval of 0 is raised to 1 s and a
    // wait below 5 s to 5 s, so 0 and 1 give five sleeps of 1 s, and 5 and 0 give one sleep of 5
    // s. A poll due exactly on the deadline is still sent: 5 s intervals in 20 s make four. Each
    // slow_down lengthens the following sleeps by 5 s, so 2 s becomes 7 s and then 12 s.
    const struct {
        const char* name;
        Json config;
        int interval, maxWait;
        const char* status;
        std::string message;
        std::vector<int64_t> sleeps;
    } cases[] = {
        {"pending until the deadline", {{"deviceScript", {"authorization_pending"}}}, 5, 20, "authorization_pending",
         TorvaneService::STILL_PENDING_MESSAGE, {5000, 5000, 5000, 5000}},
        {"short waits are 5 s, short intervals 1 s", {{"deviceScript", {"authorization_pending"}}}, 0, 1,
         "authorization_pending", TorvaneService::STILL_PENDING_MESSAGE, {1000, 1000, 1000, 1000, 1000}},
        {"one poll after the interval", {{"deviceScript", {"authorization_pending"}}}, 5, 0, "authorization_pending",
         TorvaneService::STILL_PENDING_MESSAGE, {5000}},
        {"slow_down adds 5 s each", {{"deviceScript", {"slow_down", "slow_down", "success"}}}, 2, 600, "authorized",
         TorvaneService::AUTHORIZED_MESSAGE, {2000, 7000, 12000}},
        {"denied", {{"deviceScript", {"authorization_pending", "access_denied"}}}, 1, 600, "access_denied",
         TorvaneService::DENIED_MESSAGE, {1000, 1000}},
        {"expired", {{"deviceScript", {"expired_token"}}}, 1, 600, "expired_token", TorvaneService::EXPIRED_MESSAGE,
         {1000}},
        {"another code", {{"deviceScript", {"server_broke"}}}, 1, 600, "error",
         "Unexpected registration error: server_broke", {1000}},
        {"no code", {{"answers", {{"token", {{"status", 400}, {"body", Json::object()}}}}}}, 1, 600, "error",
         "Unexpected registration error: ", {1000}},
        {"a token wins over an error", {{"answers", {{"token", {{"status", 200}, {"body", {{"access_token", "t"}, {"error", "x"}}}}}}}},
         1, 600, "authorized", TorvaneService::AUTHORIZED_MESSAGE, {1000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaced for each case, so that the sleeps compared below belong to this case alone.
        clock_ = std::make_shared<enrolment_test::FakeClock>(1'800'000'000'000);
        auto& cert = fake(c.config);
        // The interval and wait given here do not matter, as the call does not poll;
        // pollRegistration gets its own from the row.
        const std::string deviceCode =
            *service().registerDevice(cert.url(), "torvane-cli", "signing", std::nullopt, 5, 600, false, false, true)
                 .deviceCode;
        const auto r = service().pollRegistration(cert.url(), "torvane-cli", deviceCode, "https://v", std::nullopt,
                                                  c.interval, c.maxWait, false, true);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(clock_->sleeps(), c.sleeps);
        // One request per sleep holds because no sleep in these rows is cut short by the deadline.
        EXPECT_EQ(requestsTo(cert, "token").size(), c.sleeps.size());
        EXPECT_EQ(r.server, cert.url());
        // The URI and user code come back as the caller passed them in, so the result can be shown
        // again without the first answer.
        EXPECT_EQ(r.verificationUri, "https://v");
        EXPECT_EQ(r.userCode, std::nullopt);
        EXPECT_EQ(r.deviceCode, deviceCode);
        // Only the authorized rows leave a registration behind. The row whose answer holds both a
        // token and an error is one of them.
        EXPECT_EQ(service().isRegistered(cert.url()), std::string(c.status) == "authorized");
        EXPECT_EQ(r.keyId.has_value(), std::string(c.status) == "authorized");
    }
}

TEST_F(TorvaneServiceTest, SuccessSavesKeyCredentialsAndExpiry) {
    auto& cert = fake({{"tokenLifetime", 120}});
    const auto r = enrol(cert);
    ASSERT_EQ(r.status, "authorized");
    const auto stored = *store().loadCredentials(cert.url());
    EXPECT_EQ(stored.keyId(), r.keyId);
    // Exact equality works because the fake clock stands still between the token answer and this
    // line. The expiry is stored as a point in time, not as a lifetime.
    EXPECT_EQ(r.accessTokenExpiresAt, clock_->currentTimeSeconds() + 120);
    EXPECT_EQ(stored.accessTokenExpiresAt(), *r.accessTokenExpiresAt);
    EXPECT_TRUE(stored.refreshToken());
    // The signing key and the credentials are loaded separately, and must name the same key: the
    // token is of use only with the key it was issued for.
    EXPECT_EQ(store().loadDpopSigner(cert.url()).keyId(), r.keyId);
    // Each poll makes its own key.
    const auto again = enrol(cert);
    EXPECT_NE(again.keyId, r.keyId);

    // Without expires_in the token is taken to last a day (86400 s), and without a refresh token
    // none is stored.
    auto& bare = fake({{"omitMembers", {{"token", {"expires_in", "refresh_token"}}}}});
    enrol(bare);
    const auto credentials = *store().loadCredentials(bare.url());
    EXPECT_EQ(credentials.accessTokenExpiresAt(), clock_->currentTimeSeconds() + 86400);
    EXPECT_EQ(credentials.refreshToken(), std::nullopt);
    // In the second of its expiry the token is already expired, and with no refresh token there is
    // nothing to renew it with.
    clock_->setSeconds(credentials.accessTokenExpiresAt());
    EXPECT_EQ(service().tokenStatus(credentials), "expired");
}

TEST_F(TorvaneServiceTest, TokenLifetimesAboveTenYearsOrBelowZeroAreRefused) {
    // Ten years of 365 days: 10 * 365 * 86400 = 315,360,000 seconds.
    const int64_t tenYears = torvane::lib::DeviceStore::MAXIMUM_TOKEN_LIFETIME_SECONDS;
    ASSERT_EQ(tenYears, 315'360'000);
    const struct {
        // The first row is 807 below the largest int64_t, so added to a present-day time in
        // seconds it would overflow. The range has to be checked before the expiry is computed.
        const char* name;
        Json expiresIn;
        std::string refused; // the message after "expires_in "; empty: accepted
    } rows[] = {
        {"near 2^63 as a number", 9'223'372'036'854'775'000LL, "9223372036854775000 is more than ten years"},
        {"a second above ten years", tenYears + 1, "315360001 is more than ten years"},
        {"near -2^63", -9'223'372'036'854'775'000LL, "-9223372036854775000 is negative"},
        {"a second below zero", -1, "-1 is negative"},
        {"ten years", tenYears, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto& cert = fake({{"answers",
                            {{"token", {{"status", 200}, {"body", {{"access_token", "t"}, {"expires_in", row.expiresIn}}}}}}}});
        // The limit itself is accepted, and one second more is refused.
        if (row.refused.empty()) {
            const auto r = enrol(cert);
            EXPECT_EQ(r.status, "authorized");
            EXPECT_EQ(r.accessTokenExpiresAt, clock_->currentTimeSeconds() + tenYears);
            continue;
        }
        EXPECT_EQ(errorText([&] { enrol(cert); }),
                  "Invalid token answer from the certificate service: expires_in " + row.refused);
        EXPECT_FALSE(service().isRegistered(cert.url()));
        // The directory was made by the registration step; a refused token must leave neither key
        // nor credentials in it.
        EXPECT_TRUE(fs::is_empty(base() / mcp::TorvaneDeviceStore::toServerKey(cert.url())));
    }
}

TEST_F(TorvaneServiceTest, DefaultServerRule) {
    auto& first = fake();
    auto& second = fake();
    // The second argument asks for the server to become the default. The result reports whether
    // the default changed, which can be true although it was not asked for.
    EXPECT_EQ(enrol(first, false).defaultServerUpdated, true); // no default yet: it becomes one anyway
    EXPECT_EQ(store().getDefaultServer(), first.url());
    EXPECT_EQ(enrol(second, false).defaultServerUpdated, false);
    EXPECT_EQ(store().getDefaultServer(), first.url());
    EXPECT_EQ(enrol(second, true).defaultServerUpdated, true);
    EXPECT_EQ(store().getDefaultServer(), second.url());
    // No server given means the default one, here the second.
    EXPECT_TRUE(service().isRegistered(std::nullopt));
}

TEST_F(TorvaneServiceTest, TokenStatusBoundaries) {
    const int64_t now = clock_->currentTimeSeconds();
    // A blank access token counts as missing, even with time left and a refresh token at hand. A
    // blank refresh token counts as none, so that row is plainly expired. The lifetime ends at
    // equality: now + 1 is valid, now is not.
    const struct {
        std::optional<std::string> access, refresh;
        int64_t expiresAt;
        const char* status;
    } cases[] = {
        {std::nullopt, "r", now + 100, "missing"}, {" ", "r", now + 100, "missing"},
        {"a", std::nullopt, now + 1, "valid"},     {"a", std::nullopt, now, "expired"},
        {"a", "  ", now - 5, "expired"},           {"a", "r", now, "expired-refresh-available"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(service().tokenStatus(DeviceCredentials("https://x", c.access, c.refresh, c.expiresAt, "k")), c.status)
            << c.expiresAt - now;
    }
}

TEST_F(TorvaneServiceTest, ListRegistrations) {
    EXPECT_TRUE(service().listRegistrations(std::nullopt).empty()); // no store directory
    auto& cert = fake();
    const auto r = enrol(cert);
    store().initServer("https://other:1"); // initialised, not enrolled: not listed
    // A blank filter lists the same as none.
    const auto all = service().listRegistrations(" ");
    ASSERT_EQ(all.size(), 1u);
    // Comparing the dumped text also fixes the order of the members, which ordered_json keeps as
    // inserted.
    EXPECT_EQ(all[0].dump(), Json({{"server", cert.url()}, {"default", true}, {"registered", true},
                                   {"keyId", *r.keyId}, {"accessTokenStatus", "valid"},
                                   {"accessTokenExpiresAt", *r.accessTokenExpiresAt}})
                                 .dump());
    // A server asked for by name is listed even when it is not enrolled, with no key or token
    // members. The name is normalised before the lookup: the scheme in lower case, the slash
    // dropped.
    EXPECT_EQ(service().listRegistrations("HTTPS://other:1/")[0].dump(),
              R"({"server":"https://other:1","default":false,"registered":false})");
    // A text that is no address answers false instead of throwing.
    EXPECT_FALSE(service().isRegistered("not a url"));
}

TEST_F(TorvaneServiceTest, CertificateRequestsSendTypeZoneAndKeyAsGiven) {
    auto& cert = fake();
    enrol(cert);
    const std::string key = testsupport::runCommand("ssh-keygen -q -t ed25519 -N '' -f " + (dir_ / "k").string() +
                                                    " >/dev/null && cat " + (dir_ / "k.pub").string() + " | cut -d' ' -f1,2")
                                .value_or("");
    ASSERT_FALSE(key.empty());
    const std::string publicKey = key.substr(0, key.find_last_not_of("\n") + 1);
    ::setenv("TZ", "Europe/Berlin", 1);
    // The blank type and the absent zone are the two defaults under test: the type is sent as
    // ED25519 for this key, the zone is read from TZ. The variable belongs to the whole process,
    // so it is set just around this call.
    const std::string certificate =
        service().requestCertificate(std::nullopt, false, "sshtest", "SHA256:abc", publicKey, " ", std::nullopt);
    ::unsetenv("TZ");
    // rfind with position 0 looks at the start alone, which makes this a test for the prefix.
    EXPECT_EQ(certificate.rfind("ssh-ed25519-cert-v01@openssh.com ", 0), 0u) << certificate;
    const auto signs = requestsTo(cert, "sign");
    ASSERT_EQ(signs.size(), 1u);
    // The recorded body is the text that was sent, so it has to be parsed a second time.
    const auto body = nlohmann::json::parse(signs[0]["body"].get<std::string>());
    EXPECT_EQ(body["certificate_type"], "ED25519");
    EXPECT_EQ(body["timezone"], "Europe/Berlin");
    EXPECT_EQ(body["public_key"], publicKey);
    EXPECT_EQ(body["principal"], "sshtest");
    EXPECT_EQ(body["server_fingerprint"], "SHA256:abc");

    service().requestCertificate(cert.url(), false, "sshtest", "SHA256:abc", publicKey, "rsa ", "Asia/Tokyo");
    const auto second = nlohmann::json::parse(requestsTo(cert, "sign")[1]["body"].get<std::string>());
    EXPECT_EQ(second["certificate_type"], "rsa "); // unchanged: the authenticator normalises
    EXPECT_EQ(second["timezone"], "Asia/Tokyo");

    // A blank certificate is no certificate even under status 200. The error text beside it then
    // becomes the exception's whole message, with nothing put in front.
    auto& blank = fake({{"answers", {{"sign", {{"status", 200}, {"body", {{"certificate", "  "}, {"error", "no CA today"}}}}}}}});
    enrol(blank);
    EXPECT_EQ(errorText([&] { service().requestCertificate(blank.url(), false, "u", "f", publicKey, std::nullopt, "UTC"); }),
              "no CA today");
}

// The sources are tried in the order of the arguments: the variable's value, the timezone file,
// then the localtime link, whose target names the zone after "zoneinfo/". UTC is what remains when
// none of them gives a name.
TEST(TorvaneServiceTimezoneTest, ZoneFromTheVariableTheFileTheLinkOrUtc) {
    testsupport::ScratchDirectory dir;
    testsupport::writeFile(dir / "timezone", "America/New_York\n");
    fs::create_symlink("/usr/share/zoneinfo/Asia/Kolkata", dir / "localtime");
    // A file with nothing but a newline must count as no answer, so that the link is still tried.
    testsupport::writeFile(dir / "empty", "\n");
    const fs::path none = dir / "none";
    EXPECT_EQ(TorvaneService::systemTimezone("Europe/Berlin", dir / "timezone", dir / "localtime"), "Europe/Berlin");
    // The leading colon that POSIX allows in TZ is not part of the zone's name.
    EXPECT_EQ(TorvaneService::systemTimezone(":Europe/Paris", none, none), "Europe/Paris");
    // An empty variable is treated like an unset one and does not mean UTC.
    EXPECT_EQ(TorvaneService::systemTimezone("", dir / "timezone", dir / "localtime"), "America/New_York");
    EXPECT_EQ(TorvaneService::systemTimezone(nullptr, dir / "empty", dir / "localtime"), "Asia/Kolkata");
    // A regular file in the link's place is ignored, although this one holds a valid zone name.
    EXPECT_EQ(TorvaneService::systemTimezone(nullptr, none, dir / "timezone"), "UTC"); // not a link
    EXPECT_EQ(TorvaneService::systemTimezone(nullptr, none, none), "UTC");
}

TEST_F(TorvaneServiceTest, RevokeAnswersTheStatusAndKeepsTheCredentials) {
    auto& cert = fake({{"devices", {"known-device"}}});
    enrol(cert);
    // The first call revokes the one known device, so the same call again answers 404. That status
    // is returned to the caller, not thrown.
    EXPECT_EQ(service().revokeDevice(std::nullopt, false, "known-device"), 204);
    EXPECT_EQ(service().revokeDevice(cert.url(), false, "known-device"), 404);
    // Revoking leaves the local registration alone; the second call above still needed the stored
    // token to ask at all.
    EXPECT_TRUE(service().isRegistered(cert.url()));
    const auto revokes = requestsTo(cert, "revoke");
    ASSERT_EQ(revokes.size(), 2u);
    EXPECT_EQ(revokes[0]["dpop"], "ok");
}

} // namespace
