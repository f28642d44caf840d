// The client against the hostile server of tests/peers, started once for the
// suite: its honest scenario signs in by password and by an Ed25519 key and
// runs a command, and a hostile connection leaves a report the harness reads.
#include "HostilePeerSuite.hpp"
#include "client/UserKeySupport.hpp"
#include "common/util/Eventually.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

class HostilePeerTest : public hostile_test::HostilePeerSuite {};

TEST_F(HostilePeerTest, TheHonestScenarioSignsInAndRunsACommand) {
    const auto key = user_key_test::makeKey(dir_.path(), "id_ed25519", "ed25519");
    const struct {
        const char* name;
        std::string user;
        bool password;
        const char* method;
        const char* algorithm;
    } rows[] = {
        {"Password", "honest:password", true, "password", nullptr},
        {"Ed25519", "honest:ed25519", false, "publickey", "ssh-ed25519"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto b = builder(row.user);
        if (row.password) b.withPassword("any password");
        else b.withPrivateKeyFile(key);
        const auto client = b.build();
        ASSERT_TRUE(client->isAuthenticated()) << peer_->log();
        EXPECT_EQ(exec(*client, "echo hi"), "hi\n");
        close(*client);

        const auto report = peer_->report(row.user);
        ASSERT_TRUE(report) << peer_->log();
        EXPECT_EQ((*report)["scenario"], "honest");
        EXPECT_EQ((*report)["kex"].get<std::string>().rfind("curve25519-sha256", 0), 0u);
        EXPECT_TRUE((*report)["strict"].get<bool>());
        EXPECT_TRUE((*report)["authenticated"].get<bool>());
        const auto& last = (*report)["auth"].back();
        EXPECT_EQ(last["method"], row.method);
        EXPECT_TRUE(last["accepted"].get<bool>());
        if (row.algorithm) {
            EXPECT_EQ(last["algorithm"], row.algorithm);
            EXPECT_TRUE(last["verified"].get<bool>());
        }
        EXPECT_EQ((*report)["error"], nullptr);
        EXPECT_EQ(testsupport::HostilePeer::countMessages(*report, 90), 1); // one session opened
        EXPECT_EQ((*report)["disconnect"]["code"], 11);
    }
}

// Only that the harness finds a hostile connection's report once it ended;
// what the client must do about a stray NEWKEYS is for the transport's tests.
TEST_F(HostilePeerTest, AStrayNewKeysConnectionLeavesItsReport) {
    const auto client = builder("stray-newkeys").withPassword("any password").build();
    ASSERT_TRUE(client->isAuthenticated()) << peer_->log();
    testsupport::eventually([&] { return !client->getConnection()->isConnected(); }, 5s);
    close(*client);

    const auto report = peer_->report("stray-newkeys");
    ASSERT_TRUE(report) << peer_->log();
    EXPECT_EQ((*report)["scenario"], "stray-newkeys");
    ASSERT_FALSE((*report)["events"].empty());
    EXPECT_EQ((*report)["events"][0]["event"], "stray NEWKEYS");
    EXPECT_NE((*report)["ended_by"], nullptr);
}

} // namespace
