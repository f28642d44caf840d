// Several keys against a server whose "server-sig-algs" names "ssh-rsa" and no
// SHA-2 name (the hostile server's "ssh-rsa-only" listener, which takes SHA-1
// RSA signatures only): each RSA key is offered with "ssh-rsa" in its turn,
// the first one first, and none is passed over for a later key.
#include "HostilePeerSuite.hpp"
#include "client/KeyPairAuthenticator.hpp"
#include "client/SshClient.hpp"
#include "client/UserKeySupport.hpp"
#include "common/publickey/SshKeyUtils.hpp"
#include "orvanta/ssh/live/PeerTransportSupport.hpp"
#include "peers/HostilePeer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using client::SshClient;
using common::ssh::components::SshKeyPair;

class HostileRsaKeysTest : public hostile_test::HostilePeerSuite {};

TEST_F(HostileRsaKeysTest, EachRsaKeyIsOfferedWithSha1InItsTurn) {
    const SshKeyPair rsa1 = user_key_test::loadPair(user_key_test::makeKey(dir_.path(), "id_rsa1", "rsa", 2048));
    const SshKeyPair rsa2 = user_key_test::loadPair(user_key_test::makeKey(dir_.path(), "id_rsa2", "rsa", 2048));
    const SshKeyPair ed25519 = user_key_test::loadPair(user_key_test::makeKey(dir_.path(), "id_ed25519", "ed25519"));
    testsupport::writeFile(dir_ / "known_hosts", peer_->knownHostsLine("ssh-rsa-only"));
    const auto text = [](const SshKeyPair& pair) {
        return common::publickey::SshKeyUtils::getFormattedKey(*pair.getPublicKey(), "");
    };
    const struct {
        const char* name;
        std::vector<SshKeyPair> keys;
    } rows[] = {
        {"TwoRsaKeys", {rsa1, rsa2}},
        // The server refuses Ed25519: passing the RSA key over would leave nothing it takes.
        {"RsaBeforeEd25519", {rsa1, ed25519}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string user = peer_->user("rsa-sha1-only", row.name);
        testsupport::ScratchDirectory logDir;
        peer_test::ProcessLogFile log(logDir / "process.log");
        const auto client = SshClient::SshClientBuilder::create()
                                .withTarget("127.0.0.1", peer_->port("ssh-rsa-only"))
                                .withConnectTimeout(20s)
                                .withUsername(user)
                                .addAuthenticator(std::make_shared<client::KeyPairAuthenticator>(row.keys))
                                .build();
        EXPECT_TRUE(client->isAuthenticated()) << log.text() << "\n" << peer_->log();
        EXPECT_TRUE(log.has("Authenticating with " + text(row.keys[0]))) << log.text();
        EXPECT_FALSE(log.has("Server does not support ssh-rsa signature for key " + text(row.keys[0])))
            << log.text();
        close(*client);

        const auto report = peer_->report(user);
        ASSERT_TRUE(report) << peer_->log();
        EXPECT_EQ((*report)["server_sig_algs"], "ssh-rsa");
        EXPECT_EQ((*report)["auth_algorithms"], nlohmann::json::array({"ssh-rsa"})) << report->dump();
        nlohmann::json auth = nlohmann::json::array();
        for (const auto& entry : (*report)["auth"])
            if (entry["method"] == "publickey") auth.push_back(entry);
        // The query for the first key, then its signed request: nothing before it.
        ASSERT_EQ(auth.size(), 2u) << report->dump();
        EXPECT_FALSE(auth[0]["signed"].get<bool>());
        EXPECT_TRUE(auth[1]["signed"].get<bool>());
        EXPECT_TRUE(auth[1]["verified"].get<bool>());
        EXPECT_TRUE(auth[1]["accepted"].get<bool>());
    }
}

} // namespace
