// Answers of the certificate service are taken whole or not at all: one
// scripted service answers each bad answer in turn to a store that already
// holds a registration, and every call fails with its own text, soon, leaving
// the store's files as they were. Server texts in errors are cut at 1 KiB.
#include "mcp/TorvaneService.hpp"

#include "EnrolmentTestSupport.hpp"
#include "torvane/lib/DirectoryLock.hpp"

#include "../../common/util/TestTime.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace {

using enrolment_test::EnrolmentTest;
using enrolment_test::errorText;
using enrolment_test::requestsTo;
using Json = nlohmann::json;
namespace fs = std::filesystem;

using TorvaneServiceAnswersTest = EnrolmentTest;

// Every file under the directory (relative path -> bytes), directories as "/".
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    // The map is sorted by relative path, so two snapshots can be compared with == whatever order
    // the iterator visits the tree in. Directories are entered too, so that an empty one added by
    // a failed call also counts as a change.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        const std::string name = fs::relative(entry.path(), dir).string();
        if (entry.is_directory()) {
            files[name] = "/";
            continue;
        }
        const auto bytes = testsupport::readFile(entry.path());
        files[name] = std::string(bytes.begin(), bytes.end());
    }
    return files;
}

// Words the failure message for two unequal snapshots and gives an empty text for equal ones. The
// first pass finds names that are gone or whose bytes differ; the second is needed for names that
// exist in the later snapshot alone.
std::string differences(const std::map<std::string, std::string>& before,
                        const std::map<std::string, std::string>& after) {
    std::string out;
    for (const auto& [name, bytes] : before) {
        const auto it = after.find(name);
        if (it == after.end()) out += name + " removed; ";
        else if (it->second != bytes) out += name + " changed; ";
    }
    for (const auto& [name, bytes] : after)
        if (!before.count(name)) out += name + " added; ";
    return out;
}

// A canned answer: a JSON text as the service wrote it.
Json raw(const std::string& text, int status = 200, const char* contentType = "application/json") {
    // The body stays a string instead of parsed JSON, so that arrays, HTML and numbers such as
    // 1e300 can be scripted exactly as written in the row.
    return {{"status", status}, {"body", text}, {"contentType", contentType}};
}

// Poll and Refresh both end at the token endpoint. They are kept apart because a poll needs a
// device authorisation first, while a refresh needs a stored token that has run out.
enum class Call { Register, Poll, Sign, Refresh };

const char* endpointOf(Call call) {
    switch (call) {
    case Call::Register: return "device_authorization";
    case Call::Poll:
    case Call::Refresh: return "token";
    case Call::Sign: return "sign";
    }
    // Reached by no enumerator above; it gives the function a value on the path after the switch.
    return "";
}

// 1,000,000 bytes of HTML whose 1025th byte is inside a two-byte character.
std::string htmlPage() {
    // The sizes add up to 3 + 499,995 * 2 + 7 = 1,000,000 bytes. After "<p>" and 510 whole
    // characters, 1023 bytes are used, so the next character takes the 1024th and 1025th bytes and
    // a cut at 1024 would split it.
    std::string page = "<p>";
    for (int i = 0; i < 499'995; ++i) page += "\xc3\xa9"; // é
    return page + "</html>";
}

TEST_F(TorvaneServiceAnswersTest, BadAnswersFailWholeAndLeaveTheStoreAsItWas) {
    const std::string page = htmlPage();
    ASSERT_EQ(page.size(), 1'000'000u);
    const std::string cutPage = page.substr(0, 1024);
    const std::string longError(5000, 'x');
    const std::string invalidDevice = "Invalid device authorization answer from the certificate service: ";
    const std::string invalidToken = "Invalid token answer from the certificate service: ";
    const std::string invalidSigning = "Invalid signing answer from the certificate service: ";
    const struct Row {
        const char* name;
        Call call;
        Json answer;
        // The whole expected text, compared for equality. Empty marks the HTML page rows, whose
        // text names the failed operation and is put together in the loop.
        std::string error;
    } rows[] = {
        {"null codes", Call::Register, raw(R"({"device_code": null, "user_code": null})"), invalidDevice + "device_code"},
        {"a number for the user code", Call::Register, raw(R"({"device_code": "d", "user_code": 7})"),
         invalidDevice + "user_code"},
        {"a null verification URI", Call::Register,
         raw(R"({"device_code": "d", "user_code": "u", "verification_uri_complete": null})"),
         invalidDevice + "verification_uri_complete"},
        {"a device answer that is an array", Call::Register, raw(R"(["d", "u"])"), invalidDevice + "not an object"},
        {"a device answer of 1 MB of HTML", Call::Register, raw(page, 500, "text/html; charset=utf-8"), ""},

        {"a null access token", Call::Poll, raw(R"({"access_token": null, "expires_in": 300})"),
         invalidToken + "access_token"},
        {"a null refresh token", Call::Poll, raw(R"({"access_token": "t", "refresh_token": null})"),
         invalidToken + "refresh_token"},
        {"expires_in 2^64-1", Call::Poll, raw(R"({"access_token": "t", "expires_in": 18446744073709551615})"),
         invalidToken + "expires_in 18446744073709551615 is more than ten years"},
        {"expires_in 1e300", Call::Poll, raw(R"({"access_token": "t", "expires_in": 1e300})"), invalidToken + "expires_in"},
        {"expires_in as a string", Call::Poll, raw(R"({"access_token": "t", "expires_in": "1e20"})"),
         invalidToken + "expires_in"},
        {"expires_in with a fraction", Call::Poll, raw(R"({"access_token": "t", "expires_in": 300.5})"),
         invalidToken + "expires_in"},
        {"expires_in 0", Call::Poll, raw(R"({"access_token": "t", "expires_in": 0})"),
         invalidToken + "expires_in 0 is not a lifetime"},
        {"a number for the error", Call::Poll, raw(R"({"error": 42})", 400), invalidToken + "error"},
        {"a null error", Call::Poll, raw(R"({"error": null})", 400), invalidToken + "error"},
        {"a token answer that is an array", Call::Poll, raw(R"([{"access_token": "t"}])"), invalidToken + "not an object"},

        {"a null certificate", Call::Sign, raw(R"({"certificate": null})"), invalidSigning + "certificate"},
        {"an object for the error", Call::Sign, raw(R"({"certificate": "", "error": {"code": 1}})"),
         invalidSigning + "error"},
        {"a signing answer that is an array", Call::Sign, raw("[]"), invalidSigning + "not an object"},
        {"a long error text", Call::Sign, raw(R"({"error": ")" + longError + R"("})"),
         std::string(1024, 'x') + " ... (5000 bytes)"},
        {"a signing answer of 1 MB of HTML", Call::Sign, raw(page, 500, "text/html"), ""},

        // The stored token has expired from here on: each call refreshes first.
        {"a refresh with a null access token", Call::Refresh, raw(R"({"access_token": null})"),
         invalidToken + "access_token"},
        {"a refresh with expires_in as a string", Call::Refresh, raw(R"({"access_token": "t", "expires_in": "3600"})"),
         invalidToken + "expires_in"},
        {"a refresh with expires_in 2^64-1", Call::Refresh,
         raw(R"({"access_token": "t", "expires_in": 18446744073709551615})"),
         invalidToken + "expires_in 18446744073709551615 is more than ten years"},
        {"a refresh that is an array", Call::Refresh, raw("[]"), invalidToken + "not an object"},
        {"a refresh of 1 MB of HTML", Call::Refresh, raw(page, 500, "text/html"), ""},
    };

    // The script: the enrolment's own requests answered as usual, then each
    // row's bad answer in turn (a poll's device authorisation as usual too).
    Json script = {{"device_authorization", Json::array({nullptr})}, {"token", Json::array({nullptr})},
                   {"sign", Json::array()}};
    // Answers are queued by endpoint, so the rows must run in the order they are listed here. The
    // token queue becomes one null for the enrolment, the ten Poll answers, then the five Refresh
    // answers; a null stands for the usual answer. The sign queue starts empty because the
    // enrolment signs nothing.
    for (const auto& row : rows) {
        if (row.call == Call::Poll) script["device_authorization"].push_back(nullptr);
        script[endpointOf(row.call)].push_back(row.answer);
    }
    // The closing null matters for the revoke after the loop: the stored token has expired by
    // then, and its refresh needs a usual answer.
    for (const char* endpoint : {"device_authorization", "token"}) script[endpoint].push_back(nullptr);
    // An hour's lifetime keeps the stored token valid through the Sign rows, although the ten
    // polls before them move the fake clock on by their one-second intervals.
    auto& cert = fake({{"answers", script}, {"tokenLifetime", 3600}});
    const auto enrolled = enrol(cert);
    ASSERT_EQ(enrolled.status, "authorized");
    // Only the key type and the key itself are kept, without the comment field. A failed command
    // gives an empty text, which the assertion below stops on.
    const std::string key = testsupport::runCommand("ssh-keygen -q -t ed25519 -N '' -f " + (dir_ / "k").string() +
                                                    " >/dev/null && cut -d' ' -f1,2 " + (dir_ / "k.pub").string())
                                .value_or("");
    ASSERT_FALSE(key.empty());
    // Drops the trailing newline that cut prints, since the key is sent as one line.
    const std::string publicKey = key.substr(0, key.find_last_not_of('\n') + 1);
    // Taken once, after the enrolment, and used for all rows: damage by one row therefore shows in
    // the rows after it as well, and the first row to fail is the one to look at.
    const auto before = snapshot(base());
    // Built relative to the store's base directory, the same form as the names in a snapshot, so
    // that it can be looked up and erased there.
    const std::string lockFile =
        (fs::path(mcp::TorvaneDeviceStore::toServerKey(cert.url())) / torvane::lib::DirectoryLock::LOCK_FILE_NAME)
            .string();

    bool expired = false;
    std::chrono::steady_clock::duration slowest{};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.call == Call::Refresh && !expired) {
            // A token counts as expired in the very second of its expiry, so setting the clock to
            // that second is enough. The Refresh rows have to stay last, because a Sign row after
            // this point would refresh first and take an answer from the token queue.
            clock_->setSeconds(*enrolled.accessTokenExpiresAt);
            expired = true;
        }
        // Real time is measured here, since the fake clock would not show a call that hangs or
        // spends long on a 1 MB body.
        const auto start = std::chrono::steady_clock::now();
        const std::string error = errorText([&] {
            switch (row.call) {
            case Call::Register:
                service().registerDevice(cert.url(), "torvane-cli", "signing", std::nullopt, 1, 600, false, false, true);
                break;
            case Call::Poll:
                // Differs from the Register call in the seventh argument alone: true makes the
                // call go on to poll, so that it reaches the scripted token answer.
                service().registerDevice(cert.url(), "torvane-cli", "signing", std::nullopt, 1, 600, true, false, true);
                break;
            case Call::Sign:
            case Call::Refresh:
                // The same call serves both kinds of row. With a valid token it fails on the sign
                // answer; with the expired one it fails on the refresh before that.
                service().requestCertificate(std::nullopt, false, "sshtest", "SHA256:abc", publicKey, std::nullopt,
                                             "UTC");
                break;
            }
        });
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, testsupport::scaled(std::chrono::seconds(3)));
        slowest = std::max(slowest, took);
        // The quoted page stops at 1023 bytes, not 1024, so that no half character ends up in the
        // text. No Poll row has an empty error, which leaves the last branch to Refresh.
        if (row.error.empty()) { // the HTML page, cut inside a character
            const std::string operation = row.call == Call::Register ? "device_authorization"
                                          : row.call == Call::Sign   ? "sign"
                                                                     : "refresh_token";
            EXPECT_EQ(error, "Server returned 500 for " + operation + ": " + page.substr(0, 1023) +
                                 " ... (1000000 bytes)");
        } else {
            EXPECT_EQ(error, row.error);
        }
        // The longest text is the device authorisation one: 46 bytes of introduction, 1023 of page
        // and 20 of suffix, 1089 in all.
        EXPECT_LT(error.size(), 1100u);
        auto after = snapshot(base());
        if (!before.count(lockFile)) after.erase(lockFile); // the one file a call may add
        // Compared outside the macro's own printing, which would dump the bytes of whole files on
        // a failure; the message lists names instead.
        EXPECT_TRUE(after == before) << "the store changed: " << differences(before, after);
    }
    std::cout << "[ measured ] the slowest bad answer failed after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms" << std::endl;
    // Each row asked once, and the enrolment still works with the service's
    // usual answers.
    EXPECT_EQ(requestsTo(cert, "sign").size(), 5u);
    EXPECT_EQ(service().revokeDevice(std::nullopt, false, "device-1"), 204);
    const auto revokes = requestsTo(cert, "revoke");
    ASSERT_EQ(revokes.size(), 1u);
    // The revoke must carry a real token: had a null access token from one of the bad answers been
    // stored as text, the header would read "DPoP null".
    EXPECT_NE(revokes[0].dump().find("DPoP "), std::string::npos);
    EXPECT_EQ(revokes[0].dump().find("DPoP null"), std::string::npos);
}

// A registration error, as the service words it, is quoted within 1 KiB.
TEST_F(TorvaneServiceAnswersTest, RegistrationErrorTextsAreCut) {
    // The code is 1023 + 3 + 2000 = 3026 bytes long. A cut at 1024 would keep the first of the
    // three bytes of the euro sign, so the quoted part has to step back to 1023.
    const std::string code = std::string(1023, 'e') + "\xe2\x82\xac" + std::string(2000, 'e'); // € across the cut
    auto& cert = fake({{"answers", {{"token", raw(Json({{"error", code}}).dump(), 400)}}}});
    const auto pending = service().registerDevice(cert.url(), "torvane-cli", "signing", std::nullopt, 1, 600, false,
                                                  false, true);
    const auto r = service().pollRegistration(cert.url(), "torvane-cli", *pending.deviceCode, pending.verificationUri,
                                              pending.userCode, 1, 600, false, true);
    // Unlike a malformed token answer, which throws, an error code the client does not know comes
    // back as a result with status "error".
    EXPECT_EQ(r.status, "error");
    EXPECT_EQ(r.message, mcp::TorvaneService::ERROR_MESSAGE_PREFIX + std::string(1023, 'e') + " ... (" +
                             std::to_string(code.size()) + " bytes)");
}

// "slow_down" on every answer: the grown interval ends at the deadline, and
// nothing is asked there.
TEST_F(TorvaneServiceAnswersTest, SlowDownNeverSleepsPastTheDeadline) {
    // Each slow_down adds 5 s to the interval. In the first row the sleeps are 5 s and 10 s, which
    // leaves 5 of the 20 s, so the next interval of 15 s is cut to 5 s. In the third, 1 s and 6 s
    // leave 3 of 10 s.
    const struct {
        const char* name;
        int interval, maxWait;
        std::vector<int64_t> sleeps;
    } rows[] = {
        {"the third interval cut to the deadline", 5, 20, {5000, 10000, 5000}},
        {"an interval that ends on the deadline", 5, 15, {5000, 10000}},
        {"short intervals", 1, 10, {1000, 6000, 3000}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new clock for each row, so that the recorded sleeps start from none.
        clock_ = std::make_shared<enrolment_test::FakeClock>(1'800'000'000'000);
        auto& cert = fake({{"deviceScript", {"slow_down"}}});
        const auto pending = service().registerDevice(cert.url(), "torvane-cli", "signing", std::nullopt, 1, 600,
                                                      false, false, true);
        const int64_t start = clock_->currentTimeMillis();
        const auto r = service().pollRegistration(cert.url(), "torvane-cli", *pending.deviceCode,
                                                  pending.verificationUri, pending.userCode, row.interval, row.maxWait,
                                                  false, true);
        EXPECT_EQ(r.status, "authorization_pending");
        EXPECT_EQ(r.message, mcp::TorvaneService::STILL_PENDING_MESSAGE);
        EXPECT_EQ(clock_->sleeps(), row.sleeps);
        // The wait is used up exactly, neither overrun by a grown interval nor given up early when
        // the next interval does not fit.
        EXPECT_EQ(clock_->currentTimeMillis() - start, int64_t{row.maxWait} * 1000);
        // A request after every sleep but one cut to the deadline.
        const bool cut = row.sleeps.back() < row.sleeps[row.sleeps.size() - 2];
        // Intervals only grow here, so a last sleep shorter than the one before it was cut. The
        // second row's 5 s and 10 s end on the deadline uncut, and both are followed by a request:
        // 2 in all, as in the other rows with their 3 sleeps.
        EXPECT_EQ(requestsTo(cert, "token").size(), row.sleeps.size() - (cut ? 1 : 0));
    }
}

} // namespace
