// The service request and the "none" request on a client transport held in
// memory: the first answer completes the connect future.
#include "client/AuthenticationProtocolClient.hpp"
#include "client/NoneAuthenticator.hpp"
#include "client/SshClientContext.hpp"
#include "client/TransportProtocolClient.hpp"
#include "common/util/ByteBuffer.hpp"
#include "common/util/SettingsScope.hpp"
#include "orvanta/nio/ConnectRequestFuture.hpp"

#include "../common/logger/LogTestSupport.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

void putString(Bytes& out, const std::string& text) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(text.size() >> shift));
    out.insert(out.end(), text.begin(), text.end());
}

// Opens the message hook the transport calls.
class OpenTransport final : public client::TransportProtocolClient {
public:
    using TransportProtocolClient::TransportProtocolClient;
    bool transportMessage(int32_t id) { return processTransportMessage(id, {static_cast<uint8_t>(id)}); }
};

class AuthenticationProtocolClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto file = dir_ / "client.cfg";
        std::ofstream(file) << "";
        settings_.set("zentrope.configName", file.string());
        context_ = std::make_shared<client::SshClientContext>(nullptr, common::ssh::SecurityLevel::WEAK);
        future_ = std::make_shared<orvanta::nio::ConnectRequestFuture>("127.0.0.1");
        transport_ = std::make_shared<OpenTransport>(context_, future_);
        auth_ = std::make_shared<client::AuthenticationProtocolClient>(transport_, context_, "alice");
    }
    void TearDown() override { transport_->kill(); }

    log_test::TempDir dir_;
    testsupport::SettingsScope settings_;
    std::shared_ptr<client::SshClientContext> context_;
    std::shared_ptr<orvanta::nio::ConnectRequestFuture> future_;
    std::shared_ptr<OpenTransport> transport_;
    std::shared_ptr<client::AuthenticationProtocolClient> auth_;
};

TEST_F(AuthenticationProtocolClientTest, FailureToNoneCompletesTheConnectFuture) {
    auth_->start();
    EXPECT_FALSE(future_->isDone());
    EXPECT_EQ(auth_->getIdleLog(), "1 authentication attempts made");

    Bytes failure{51};
    putString(failure, "publickey,,password");
    failure.push_back(0);
    EXPECT_TRUE(auth_->processMessage(failure));
    EXPECT_TRUE(future_->isDone());
    EXPECT_TRUE(future_->isSuccess());
    EXPECT_EQ(future_->getTransport(), transport_);
    EXPECT_TRUE(auth_->getNoneAuthenticator()->isDone());
    EXPECT_FALSE(auth_->getNoneAuthenticator()->isSuccess());
    EXPECT_EQ(auth_->getServerMethods(), (std::set<std::string>{"publickey", "password"}));
}

TEST_F(AuthenticationProtocolClientTest, SuccessToNoneCompletesTheConnectFuture) {
    auth_->start();
    EXPECT_TRUE(auth_->processMessage({52}));
    EXPECT_TRUE(future_->isSuccess());
    EXPECT_TRUE(auth_->getNoneAuthenticator()->isSuccess());
}

TEST_F(AuthenticationProtocolClientTest, BannerIsConsumedAndOtherIdsAreNot) {
    auth_->start();
    Bytes banner{53};
    putString(banner, "Welcome");
    putString(banner, "en");
    EXPECT_TRUE(auth_->processMessage(banner));
    EXPECT_FALSE(future_->isDone());
    EXPECT_FALSE(auth_->processMessage({60, 0}));
    EXPECT_EQ(auth_->getIdleTimeoutSeconds(), 30);
}

TEST_F(AuthenticationProtocolClientTest, ServiceAcceptStartsThePendingServiceOnce) {
    transport_->startService(auth_);
    EXPECT_EQ(transport_->getPendingService(), auth_);
    EXPECT_TRUE(transport_->transportMessage(6));
    EXPECT_EQ(transport_->getActiveService(), auth_);
    EXPECT_EQ(transport_->getPendingService(), nullptr);
    EXPECT_EQ(auth_->getAttempts(), 1); // started: the "none" request went out
    // A second accept is handled and changes nothing; a second request is not sent.
    EXPECT_TRUE(transport_->transportMessage(6));
    EXPECT_EQ(auth_->getAttempts(), 1);
    transport_->startService(auth_);
    EXPECT_EQ(transport_->getPendingService(), nullptr);
    EXPECT_FALSE(transport_->transportMessage(7 + 100));
}

} // namespace
