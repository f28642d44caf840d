#pragma once
// The fixture of the hostile server's test suites: the server of
// tests/peers/hostile_server.py started once for a suite, a known_hosts file
// that trusts it, and the client calls the rows share. Test code only.
#include "client/SessionChannelNG.hpp"
#include "client/SshClient.hpp"

#include "client/KnownHosts.hpp"
#include "client/live/ClientPeerSupport.hpp"
#include "common/ssh/ChannelRequestFuture.hpp"
#include "common/util/CommandSupport.hpp"
#include "common/util/SettingsScope.hpp"
#include "orvanta/ssh/Connection.hpp"
#include "peers/HostilePeer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace hostile_test {

class HostilePeerSuite : public testing::Test {
protected:
    static void SetUpTestSuite() {
        peer_ = new testsupport::HostilePeer();
        problem_ = peer_->start();
    }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
    }
    void SetUp() override {
        if (!problem_.empty()) GTEST_SKIP() << problem_;
        testsupport::writeFile(dir_ / "known_hosts", peer_->knownHostsLine());
        settings_.set(client::KnownHosts::FILE_SETTING, (dir_ / "known_hosts").string());
        settings_.set(client::KnownHosts::POLICY_SETTING, "strict");
    }

    static client::SshClient::SshClientBuilder builder(const std::string& user) {
        auto builder = client::SshClient::SshClientBuilder::create().withTarget("127.0.0.1", peer_->port());
        builder.withConnectTimeout(std::chrono::seconds(20)).withUsername(user);
        return builder;
    }
    // The command's standard output, or none when the channel or the command failed.
    static std::optional<std::string> exec(client::SshClient& client, const std::string& command) {
        const auto channel = client.openSessionChannel(20000);
        if (!channel) return std::nullopt;
        const auto stream = channel->getInputStream();
        const auto answer = channel->executeCommand(command);
        answer->waitFor(std::chrono::milliseconds(20000));
        if (!answer->isDone() || !answer->isSuccess()) return std::nullopt;
        return client_peer_test::readAll(*stream);
    }
    static void close(client::SshClient& client) {
        client.getConnection()->setDisconnectWait(std::chrono::seconds(10));
        client.close();
    }

    static inline testsupport::HostilePeer* peer_ = nullptr;
    static inline std::string problem_;
    testsupport::ScratchDirectory dir_;
    testsupport::SettingsScope settings_;
};

} // namespace hostile_test
