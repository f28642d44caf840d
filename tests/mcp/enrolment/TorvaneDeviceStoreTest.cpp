/*
 * Checks the device store on real files in a scratch directory, the credentials value it saves,
 * and the access-token refresh against fake certificate services. Tests and helpers make store
 * objects as they need them, so what one object saved reaches the next through the files. Time
 * comes from the fixture's FakeClock, except in the helper processes, which run on the real clock.
 * The token tests enrol or copy an enrolment, set the stored expiry, ask for the current token,
 * and then judge by the error text, the stored credentials or the number of token requests the
 * fake logged.
 */
#include "mcp/TorvaneDeviceStore.hpp"

#include "EnrolmentTestSupport.hpp"
#include "common/util/Errors.hpp"
#include "torvane/lib/DeviceCredentials.hpp"
#include "torvane/lib/DpopSigner.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#ifndef ACCESS_TOKEN_HELPER
#error "ACCESS_TOKEN_HELPER names the helper program"
#endif

namespace {

using enrolment_test::EnrolmentTest;
using enrolment_test::errorText;
using enrolment_test::requestsTo;
using mcp::TorvaneDeviceStore;
using torvane::lib::DeviceCredentials;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

std::string readText(const fs::path& file) {
    const auto bytes = testsupport::readFile(file);
    return {bytes.begin(), bytes.end()};
}

// lstat reports on a symbolic link itself, not on its target. The mask drops the file type but
// keeps the setuid, setgid and sticky bits, so a comparison with 0600 also shows that those are
// off. If lstat fails, the zeroed struct gives mode 0.
mode_t modeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(TorvaneDeviceStoreKeyTest, ServerKeyDropsSchemeAndTrailingSlashesAndReplacesSeparators) {
    const struct {
        const char* url;
        const char* key;
    } cases[] = {
        {"https://enrol-host:8443", "enrol-host_8443"}, {"https://Host-A:8443", "Host-A_8443"},
        {"http://10.0.0.5", "10.0.0.5"},                {"https://[::1]:8443", "[__1]_8443"},
        {"https://h///", "h"},                          {"HTTPS://h:1", "HTTPS___h_1"}, // the scheme test is case-sensitive
    };
    for (const auto& c : cases) EXPECT_EQ(TorvaneDeviceStore::toServerKey(c.url), c.key) << c.url;
}

TEST(DeviceCredentialsTest, EqualityHashAndATextWithoutTokens) {
    const DeviceCredentials a("https://a", "access-secret", "refresh-secret", 42, "k1");
    EXPECT_EQ(a.toString(), "DeviceCredentials{serverUrl='https://a', keyId='k1'}");
    EXPECT_EQ(a, DeviceCredentials("https://a", "access-secret", "refresh-secret", 42, "k1"));
    EXPECT_EQ(std::hash<DeviceCredentials>{}(a),
              std::hash<DeviceCredentials>{}(DeviceCredentials("https://a", "access-secret", "refresh-secret", 42, "k1")));
    // Each entry differs from a in exactly one field, so a field left out of the comparison would
    // make one of them equal.
    const DeviceCredentials others[] = {
        {"https://b", "access-secret", "refresh-secret", 42, "k1"}, {"https://a", "x", "refresh-secret", 42, "k1"},
        {"https://a", "access-secret", std::nullopt, 42, "k1"},     {"https://a", "access-secret", "refresh-secret", 43, "k1"},
        {"https://a", "access-secret", "refresh-secret", 42, std::nullopt},
    };
    std::unordered_set<DeviceCredentials> set{a};
    for (const auto& other : others) {
        EXPECT_NE(a, other) << other.toString();
        EXPECT_EQ(set.count(other), 0u) << other.toString();
    }
    const DeviceCredentials absent("https://a", std::nullopt, std::nullopt, 0, std::nullopt);
    EXPECT_EQ(absent, DeviceCredentials("https://a", std::nullopt, std::nullopt, 0, std::nullopt));
    EXPECT_EQ(absent.toString(), "DeviceCredentials{serverUrl='https://a', keyId='null'}");
}

using TorvaneDeviceStoreTest = EnrolmentTest;

TEST_F(TorvaneDeviceStoreTest, SavedCredentialsAreSealedPrivateAndReadBack) {
    const auto s = store();
    const std::string url = "https://enrol.example:8443";
    s.initServer(url);
    const DeviceCredentials saved(url, "access-secret-1", std::nullopt, 1234, "kid-1");
    s.saveCredentials(saved);

    const fs::path dir = base() / "enrol.example_8443";
    const std::string text = readText(dir / "config.json");
    EXPECT_EQ(text.find("access-secret"), std::string::npos);
    const Json file = Json::parse(text);
    // ordered_json keeps the members in file order, so this comparison also fixes the order in
    // which they are written; a plain nlohmann::json would sort them.
    std::vector<std::string> keys;
    for (const auto& item : file.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"serverUrl", "accessToken", "refreshToken", "keyId", "accessTokenExpiresAt"}));
    EXPECT_EQ(file["accessToken"].get<std::string>().rfind("enc::", 0), 0u);
    // An absent token is written as null and not left out, so the member list above is the same
    // with or without it.
    EXPECT_TRUE(file["refreshToken"].is_null());
    EXPECT_NE(text.find("\"serverUrl\" : \"https://enrol.example:8443\""), std::string::npos) << text;
    EXPECT_EQ(s.loadCredentials(url), saved);

    EXPECT_EQ(modeOf(dir / "config.json"), 0600u);
    EXPECT_EQ(modeOf(dir / "torvane-mcp-hsm.p12"), 0600u);
    EXPECT_EQ(modeOf(dir), 0700u);
    EXPECT_EQ(modeOf(base()), 0700u);
    s.setDefaultServer(url);
    EXPECT_EQ(modeOf(base() / "defaults.json"), 0600u);
    EXPECT_EQ(readText(base() / "defaults.json"), "{\n  \"defaultServer\" : \"https://enrol.example:8443\"\n}");
    s.saveDpopPrivateKey(url, R"({"kty":"EC","d":"secret"})");
    EXPECT_EQ(modeOf(dir / "dpop-key.enc"), 0600u);
    EXPECT_EQ(readText(dir / "dpop-key.enc").find("secret"), std::string::npos);
    EXPECT_EQ(s.loadDpopPrivateKey(url), R"({"kty":"EC","d":"secret"})");
    // Nothing is left of the temporary files; the key store's lock file stays.
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name.front() != '.' || name == ".lock") << name;
    }
}

TEST_F(TorvaneDeviceStoreTest, TokensInClearBlankAndAbsentAreReadAsWritten) {
    const auto s = store();
    const std::string url = "https://h";
    s.initServer(url);
    // Written past the store, as if by hand: a token without the "enc::" prefix is taken as it
    // stands, the unknown member is ignored and the missing keyId reads as absent.
    testsupport::writeFile(base() / "h" / "config.json",
                           R"({"serverUrl":"https://h","accessToken":"clear-token","refreshToken":"  ",
                               "extra":{"ignored":true},"accessTokenExpiresAt":7})");
    EXPECT_EQ(s.loadCredentials(url), DeviceCredentials(url, "clear-token", "  ", 7, std::nullopt));
    // Empty and blank tokens are not sealed, so they appear in the file unchanged.
    s.saveCredentials(DeviceCredentials(url, "", "  ", 0, std::nullopt));
    const Json file = Json::parse(readText(base() / "h" / "config.json"));
    EXPECT_EQ(file["accessToken"], "");
    EXPECT_EQ(file["refreshToken"], "  ");
    // A missing expiry reads as 0.
    testsupport::writeFile(base() / "h" / "config.json", R"({"serverUrl":"https://h"})");
    EXPECT_EQ(s.loadCredentials(url), DeviceCredentials(url, std::nullopt, std::nullopt, 0, std::nullopt));
}

TEST_F(TorvaneDeviceStoreTest, ListingSkipsDamagedAndEmptyServerDirectories) {
    const auto s = store();
    EXPECT_TRUE(s.listServers().empty()); // no base directory yet
    // Of the four servers only the first gets usable credentials. "damaged" fails to parse,
    // "blank" parses but names no server, and "empty" gets nothing beyond initServer. The listing
    // passes over all three, while loading the damaged one directly throws.
    for (const char* url : {"https://good", "https://damaged", "https://blank", "https://empty"}) s.initServer(url);
    s.saveCredentials(DeviceCredentials("https://good", "t", std::nullopt, 1, "k"));
    testsupport::writeFile(base() / "damaged" / "config.json", "{not json");
    testsupport::writeFile(base() / "blank" / "config.json", R"({"serverUrl":" "})");
    EXPECT_EQ(s.listServers(), std::vector<std::string>{"https://good"});
    EXPECT_THROW(s.loadCredentials("https://damaged"), common::util::IOException);
}

TEST_F(TorvaneDeviceStoreTest, DefaultServerAndResolvingTheServerOfACall) {
    const auto s = store();
    const std::string none =
        "No server specified and no default server configured. Run 'torvane init <server>' first.";
    EXPECT_EQ(s.getDefaultServer(), std::nullopt);
    EXPECT_EQ(errorText([&] { s.resolveServer(std::nullopt); }), none);
    // No server has been initialised in this test, so the directory must be made before a file is
    // written straight into it.
    s.ensureBaseDirExists();
    testsupport::writeFile(base() / "defaults.json", R"({"defaultServer":"  "})");
    EXPECT_EQ(s.getDefaultServer(), std::nullopt);
    EXPECT_EQ(errorText([&] { s.resolveServer(" "); }), none);
    // Resolving lower-cases the scheme and drops the trailing slash. This matters for the
    // directory name, since toServerKey recognises only a lower-case scheme.
    EXPECT_EQ(s.resolveServer("HTTPS://host/"), "https://host");
    s.setDefaultServer("https://d:1");
    EXPECT_EQ(s.resolveServer(std::nullopt), "https://d:1");
    EXPECT_EQ(errorText([&] { s.resolveServer("ftp://x"); }), "Server URL scheme must be http or https");
    EXPECT_EQ(errorText([&] { s.loadDpopPrivateKey("https://d:1"); }),
              "DPoP key not found for https://d:1 - run torvane_register first");
}

TEST_F(TorvaneDeviceStoreTest, KeyStorePasswordComesFromTheSettingElseAPrivateFileMadeOnce) {
    const std::string url = "https://p";
    // Given no password, and with the setting removed by SetUp, the store has to make its own.
    const TorvaneDeviceStore generated(base(), std::nullopt, clock_);
    generated.initServer(url);
    generated.saveCredentials(DeviceCredentials(url, "sealed", std::nullopt, 1, std::nullopt));
    const fs::path file = base() / "keystore-password";
    const std::string password = readText(file);
    EXPECT_EQ(password.size(), 44u); // 32 bytes in padded Base64
    EXPECT_EQ(modeOf(file), 0600u);
    // Another store over the same directory reads the same password, and the token.
    EXPECT_EQ(TorvaneDeviceStore(base(), std::nullopt, clock_).loadCredentials(url)->accessToken(), "sealed");
    EXPECT_EQ(readText(file), password);
    // With the setting, that password opens the key store: this one was made with another.
    settings_.set(TorvaneDeviceStore::PASSWORD_SETTING, "from-the-setting");
    EXPECT_THROW(TorvaneDeviceStore(base()).loadCredentials(url), std::exception);
    // The text of the generated file, used as the setting, opens the same key store, so that text
    // is the password itself.
    settings_.set(TorvaneDeviceStore::PASSWORD_SETTING, password);
    EXPECT_EQ(TorvaneDeviceStore(base()).loadCredentials(url)->accessToken(), "sealed");
    // A store whose password is set keeps no password file.
    const TorvaneDeviceStore configured(dir_ / "configured");
    // The setting still holds a password here, so this new directory gets a key store without a
    // password file.
    configured.initServer(url);
    configured.saveCredentials(DeviceCredentials(url, "sealed", std::nullopt, 1, std::nullopt));
    EXPECT_FALSE(fs::exists(dir_ / "configured" / "keystore-password"));
    EXPECT_EQ(configured.loadCredentials(url)->accessToken(), "sealed");
}

TEST_F(TorvaneDeviceStoreTest, ADeletedKeyStoreLeavesOldValuesUndecryptable) {
    const auto s = store();
    const std::string url = "https://k";
    s.initServer(url);
    s.saveCredentials(DeviceCredentials(url, "before", std::nullopt, 1, std::nullopt));
    fs::remove(base() / "k" / "torvane-mcp-hsm.p12");
    // The load finds no key store, makes another one, and then cannot open a value sealed with the
    // old key. It must throw rather than hand back a wrong token.
    EXPECT_THROW(s.loadCredentials(url), common::util::IllegalStateException);
    EXPECT_TRUE(fs::exists(base() / "k" / "torvane-mcp-hsm.p12")); // a new store, with a new key
}

TEST_F(TorvaneDeviceStoreTest, DefaultStoreCreatesNothing) {
    const auto s = TorvaneDeviceStore::defaultStore();
    // Needs HOME to be set, as a path cannot be built from a null pointer, and needs no
    // .torvane-mcp directory in it beforehand. Both read calls must leave it that way.
    EXPECT_EQ(s.baseDir(), fs::path(std::getenv("HOME")) / ".torvane-mcp");
    EXPECT_FALSE(s.getDefaultServer());
    EXPECT_TRUE(s.listServers().empty());
    EXPECT_FALSE(fs::exists(s.baseDir()));
}

// After an enrolment at the fake, the stored expiry is moved so that the next
// call finds the token expiring in `left` seconds.
class AccessTokenTest : public EnrolmentTest {
protected:
    void enrolAndLeave(testsupport::FakeCertService& service, int64_t left) {
        enrol(service); // the poll moves the clock on
        leaveExpiringAt(service, clock_->currentTimeSeconds() + left);
    }
    // Takes an absolute expiry in seconds. A value of 0 is in the past on the real clock as well
    // as on the fake one, which the helper processes need.
    void enrolExpiringAt(testsupport::FakeCertService& service, int64_t expiresAt) {
        enrol(service);
        leaveExpiringAt(service, expiresAt);
    }
    // Changes the expiry alone and copies the other fields, so the tokens remain those the service
    // issued. The server must have been enrolled, because the loaded optional is dereferenced
    // unchecked.
    void leaveExpiringAt(testsupport::FakeCertService& service, int64_t expiresAt) {
        const auto s = store();
        auto stored = *s.loadCredentials(service.url());
        s.saveCredentials(DeviceCredentials(stored.serverUrl(), stored.accessToken(), stored.refreshToken(), expiresAt,
                                            stored.keyId()));
    }
    // Uses a new store each time and the signer saved for this very URL, so a server without a
    // stored DPoP key fails before any refresh.
    std::string current(const testsupport::FakeCertService& service) {
        const auto s = store();
        return s.getCurrentAccessToken(service.url(), s.loadDpopSigner(service.url()), false);
    }
};

TEST_F(AccessTokenTest, RefreshesOnlyWithinTheLastMinute) {
    auto& service = fake();
    // These are the two sides of the limit: with 61 seconds left the stored token is returned
    // without a request, with 60 left it is refreshed.
    enrolAndLeave(service, 61);
    const auto before = *store().loadCredentials(service.url());
    EXPECT_EQ(current(service), before.accessToken());
    EXPECT_TRUE(requestsTo(service, "token").size() == 1u); // the enrolment's poll only

    enrolAndLeave(service, 60);
    const auto old = *store().loadCredentials(service.url());
    const std::string refreshed = current(service);
    EXPECT_NE(refreshed, old.accessToken());
    const auto after = *store().loadCredentials(service.url());
    EXPECT_EQ(after.accessToken(), refreshed);
    EXPECT_NE(after.refreshToken(), old.refreshToken()); // rotated by the service
    EXPECT_EQ(after.keyId(), old.keyId());
    // The fake's tokens live 300 seconds, counted from the clock at the refresh. That is above the
    // limit of 60, so the next call returns the same token.
    EXPECT_EQ(after.accessTokenExpiresAt(), clock_->currentTimeSeconds() + 300);
    EXPECT_EQ(current(service), refreshed); // now valid for 300 s
}

TEST_F(AccessTokenTest, AnExpiredTokenWithoutRefreshTokenFails) {
    // The fake leaves refresh_token out of its token answers, so the enrolment itself stores none
    // and the expired token cannot be renewed.
    auto& service = fake({{"omitMembers", {{"token", {"refresh_token"}}}}});
    enrolAndLeave(service, 0);
    EXPECT_EQ(store().loadCredentials(service.url())->refreshToken(), std::nullopt);
    EXPECT_EQ(errorText([&] { current(service); }),
              "Access token expired and no refresh token available. Run 'torvane init " + service.url() + "' again.");
}

TEST_F(AccessTokenTest, MissingCredentialsAndAnswersWithoutAToken) {
    EXPECT_EQ(errorText([&] {
                  // A new signer is passed in because this server has no stored one; current()
                  // would stop at the missing key and never reach the message wanted here.
                  store().getCurrentAccessToken("https://nowhere", torvane::lib::DpopSigner::generate(), false);
              }),
              "Not initialised for https://nowhere \u2014 run 'torvane init https://nowhere' first");
    auto& service = fake();
    enrolAndLeave(service, 0);
    auto& broken = fake({{"answers", {{"token", {{"status", 200}, {"body", {{"access_token", " "}}}}}}}});
    const auto s = store();
    const auto stored = *s.loadCredentials(service.url());
    // The same stored credentials pointed at a service that answers a blank token.
    s.initServer(broken.url());
    // The DPoP key has to be copied along with the credentials, since current() loads the signer
    // stored under the new URL. The expiry of 0 then forces the refresh.
    s.saveDpopPrivateKey(broken.url(), s.loadDpopPrivateKey(service.url()));
    s.saveCredentials(DeviceCredentials(broken.url(), stored.accessToken(), stored.refreshToken(), 0, stored.keyId()));
    EXPECT_EQ(errorText([&] { current(broken); }), "Token refresh failed: no access_token returned by server");
    EXPECT_EQ(s.loadCredentials(broken.url())->accessTokenExpiresAt(), 0); // unchanged
}

TEST_F(AccessTokenTest, ARefreshAnswerKeepsTheOldRefreshTokenAndDefaultsTheLifetime) {
    auto& service = fake();
    enrolAndLeave(service, 0);
    const auto s = store();
    const auto stored = *s.loadCredentials(service.url());
    // The answer has neither refresh_token nor expires_in. The stored refresh token must therefore
    // survive, and the lifetime becomes 86400 seconds, which is one day.
    auto& canned = fake({{"answers", {{"token", {{"status", 200}, {"body", {{"access_token", "new-access"}}}}}}}});
    s.initServer(canned.url());
    s.saveDpopPrivateKey(canned.url(), s.loadDpopPrivateKey(service.url()));
    s.saveCredentials(DeviceCredentials(canned.url(), stored.accessToken(), "old-refresh", 0, stored.keyId()));
    EXPECT_EQ(current(canned), "new-access");
    EXPECT_EQ(*s.loadCredentials(canned.url()),
              DeviceCredentials(canned.url(), "new-access", "old-refresh", clock_->currentTimeSeconds() + 86400,
                                stored.keyId()));
}

TEST_F(AccessTokenTest, ARefreshAnswerLivingAboveTenYearsIsRefused) {
    auto& service = fake();
    enrolAndLeave(service, 0);
    const auto s = store();
    const auto stored = *s.loadCredentials(service.url());
    // This expires_in is only 807 below the largest signed 64-bit number. Adding the clock's time,
    // about 1,800,000,000 seconds, would overflow, so the answer has to be refused before the sum
    // is made, and the stored credentials must stay as they were.
    auto& canned = fake({{"answers",
                          {{"token", {{"status", 200},
                                      {"body", {{"access_token", "new-access"}, {"expires_in", 9'223'372'036'854'775'000LL}}}}}}}});
    s.initServer(canned.url());
    s.saveDpopPrivateKey(canned.url(), s.loadDpopPrivateKey(service.url()));
    const DeviceCredentials old(canned.url(), stored.accessToken(), "old-refresh", 0, stored.keyId());
    s.saveCredentials(old);
    EXPECT_EQ(errorText([&] { current(canned); }),
              "Invalid token answer from the certificate service: expires_in 9223372036854775000 is more than ten years");
    EXPECT_EQ(*s.loadCredentials(canned.url()), old);
}

TEST_F(AccessTokenTest, ConcurrentCallersInThreadsAndProcessesRefreshOnce) {
    auto& service = fake();
    enrolAndLeave(service, 0);
    const auto refreshesSoFar = requestsTo(service, "token").size();
    // Sized before the threads start, so the elements do not move, and each thread writes to its
    // own one.
    std::vector<std::string> tokens(6);
    std::vector<std::thread> threads;
    // Every thread works with its own store object, so a lock kept inside one object could not
    // hold the others back. One caller refreshes; the rest must then find its saved token, which
    // is valid for another 300 seconds.
    for (auto& token : tokens) threads.emplace_back([&] { token = current(service); });
    for (auto& t : threads) t.join();
    for (const auto& token : tokens) EXPECT_EQ(token, tokens.front());
    EXPECT_EQ(requestsTo(service, "token").size(), refreshesSoFar + 1);

    // Two processes, over the real clock: the stored token expired long ago.
    enrolExpiringAt(service, 0);
    // Counted after the new enrolment, because its poll is a token request too.
    const auto before = requestsTo(service, "token").size();
    const fs::path go = dir_ / "go";
    // Both helpers wait for the go file, so writing it after both have been started lets them ask
    // for the token at nearly the same moment.
    testsupport::PeerProcess first, second;
    first.start({ACCESS_TOKEN_HELPER, base().string(), service.url(), enrolment_test::TEST_PASSWORD, go.string()},
                dir_ / "first.out");
    second.start({ACCESS_TOKEN_HELPER, base().string(), service.url(), enrolment_test::TEST_PASSWORD, go.string()},
                 dir_ / "second.out");
    testsupport::writeFile(go, "");
    // The helper gives up with 3 after about 30 seconds without the go file and ends with 1 on an
    // exception, so 60 seconds leaves room to see its own exit code.
    EXPECT_EQ(first.waitExit(std::chrono::seconds(60)), 0) << readText(dir_ / "first.out");
    EXPECT_EQ(second.waitExit(std::chrono::seconds(60)), 0) << readText(dir_ / "second.out");
    // The helper prints the token and nothing else on success, so equal output means that both
    // processes got the same token.
    EXPECT_EQ(readText(dir_ / "first.out"), readText(dir_ / "second.out"));
    EXPECT_EQ(requestsTo(service, "token").size(), before + 1);
}

} // namespace
