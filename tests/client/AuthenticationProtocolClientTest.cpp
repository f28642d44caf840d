// The user-authentication service over a client transport held in memory: the
// "none" request and its answers, the queue of authenticators, FAILURE with
// and without partial success, SUCCESS handing over to the connection
// protocol, BANNER, the messages offered to the current authenticator, and the
// end of the connection releasing every waiter.
#include "client/AuthenticationMessage.hpp"
#include "client/AuthenticationProtocolClient.hpp"
#include "client/ConnectionProtocolClient.hpp"
#include "client/NoneAuthenticator.hpp"
#include "client/SimpleClientAuthenticator.hpp"
#include "client/SshClientContext.hpp"
#include "client/TransportProtocolClient.hpp"
#include "common/events/Event.hpp"
#include "common/events/EventCodes.hpp"
#include "common/events/EventListener.hpp"
#include "common/ssh/SshException.hpp"
#include "common/util/ByteArrayReader.hpp"
#include "common/util/Errors.hpp"
#include "orvanta/nio/ConnectRequestFuture.hpp"
#include "orvanta/ssh/AuthenticatedFuture.hpp"
#include "orvanta/ssh/Connection.hpp"

#include "../common/logger/LogTestSupport.hpp"
#include "../common/util/Eventually.hpp"
#include "../common/util/SettingsScope.hpp"
#include "AuthenticationTestSupport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using auth_test::Bytes;
using auth_test::failure;
using auth_test::putString;
using namespace std::chrono_literals;

// One method as a test scripts it: how it starts, and which ids it takes.
class ScriptedAuthenticator final : public client::SimpleClientAuthenticator {
public:
    enum class Start { SEND, COMPLETE, THROW };
    explicit ScriptedAuthenticator(std::string name, Start start = Start::SEND) : name_(std::move(name)), start_(start) {}

    void authenticate(client::TransportProtocolClient& transport, const std::string& username) override {
        ++started_;
        if (onStart) onStart();
        switch (start_) {
        case Start::SEND:
            transport.postMessage(std::make_shared<client::AuthenticationMessage>(username, "ssh-connection", name_));
            return;
        case Start::COMPLETE:
            failure();
            return;
        case Start::THROW:
            throw common::util::IOException("Cannot start " + name_);
        }
    }
    std::string getName() const override { return name_; }
    // Takes message 60 only.
    bool processMessage(common::util::ByteArrayReader& message) override {
        const int id = message.read();
        std::scoped_lock lock(mutex_);
        offered_.push_back(id);
        return id == 60;
    }
    int started() const { return started_.load(); }
    std::function<void()> onStart; // first in authenticate
    std::vector<int> offered() const {
        std::scoped_lock lock(mutex_);
        return offered_;
    }

private:
    const std::string name_;
    const Start start_;
    std::atomic<int> started_{0};
    mutable std::mutex mutex_;
    std::vector<int> offered_;
};

using Start = ScriptedAuthenticator::Start;

std::shared_ptr<ScriptedAuthenticator> scripted(const std::string& name, Start start = Start::SEND) {
    return std::make_shared<ScriptedAuthenticator>(name, start);
}

// The method names of the requests posted, in order.
std::vector<std::string> methodsPosted(const auth_test::RecordingTransport& transport) {
    std::vector<std::string> names;
    for (const auto& payload : transport.payloads()) {
        common::util::ByteArrayReader reader(payload);
        if (reader.read() != 50) continue;
        reader.readString();
        reader.readString();
        names.push_back(reader.readString());
    }
    return names;
}

class AuthenticationEvents final : public common::events::EventListener {
public:
    void processEvent(const common::events::Event& event) override {
        if (event.getCode() != common::events::EventCodes::EVENT_AUTHENTICATION_METHODS_RECEIVED) return;
        std::scoped_lock lock(mutex_);
        ++count;
        success = event.isSuccess();
        if (const auto* m = event.getAttributeAs<std::vector<std::string>>("AUTHENTICATION_METHODS")) methods = *m;
        hasConnection = event.getAttributeAs<std::shared_ptr<orvanta::ssh::Connection>>("CONNECTION") != nullptr;
        hasTimes = event.getAttributeAs<std::chrono::system_clock::time_point>("OP_STARTED") &&
                   event.getAttributeAs<std::chrono::system_clock::time_point>("OP_FINISHED");
    }
    std::mutex mutex_;
    int count = 0;
    bool success = false, hasConnection = false, hasTimes = false;
    std::vector<std::string> methods;
};

class AuthenticationProtocolClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto file = dir_ / "client.cfg";
        std::ofstream(file) << "";
        settings_.set("zentrope.configName", file.string());
        context_ = std::make_shared<client::SshClientContext>(nullptr, common::ssh::SecurityLevel::WEAK);
        connection_ = std::make_unique<auth_test::RecordingConnection>(context_);
        auth_ = std::make_shared<client::AuthenticationProtocolClient>(transport(), context_, "alice");
        auth_->initialize();
    }
    void TearDown() override { connection_.reset(); }

    auth_test::RecordingTransport& transportRef() { return *connection_->transport; }
    std::shared_ptr<auth_test::RecordingTransport> transport() { return connection_->transport; }
    orvanta::nio::ConnectRequestFuture& future() { return *connection_->future; }
    // Started and the "none" request answered with FAILURE.
    void ready(const std::string& methods = "publickey,password") {
        auth_->start();
        ASSERT_TRUE(auth_->processMessage(failure(methods)));
        ASSERT_TRUE(future().isDone());
    }
    bool ended(const client::ClientAuthenticator& a) {
        return testsupport::eventually([&] { return a.isDone(); }, 10s);
    }

    log_test::TempDir dir_;
    testsupport::SettingsScope settings_;
    std::shared_ptr<client::SshClientContext> context_;
    std::unique_ptr<auth_test::RecordingConnection> connection_;
    std::shared_ptr<client::AuthenticationProtocolClient> auth_;
};

TEST_F(AuthenticationProtocolClientTest, FailureToNoneCompletesTheConnectFuture) {
    auth_->start();
    EXPECT_FALSE(future().isDone());
    EXPECT_EQ(auth_->getIdleLog(), "1 authentication attempts made");
    EXPECT_EQ(methodsPosted(transportRef()), std::vector<std::string>{"none"});

    // An empty name between two commas is skipped.
    EXPECT_TRUE(auth_->processMessage(failure("publickey,,password")));
    EXPECT_TRUE(future().isDone());
    EXPECT_TRUE(future().isSuccess());
    EXPECT_EQ(future().getTransport(), transport());
    EXPECT_TRUE(auth_->getNoneAuthenticator()->isDone());
    EXPECT_FALSE(auth_->getNoneAuthenticator()->isSuccess());
    EXPECT_EQ(auth_->getServerMethods(), (std::set<std::string>{"publickey", "password"}));
    EXPECT_EQ(auth_->getCurrentAuthenticator(), nullptr);
    EXPECT_FALSE(transport()->getAuthenticatedFuture()->isDone());
}

// A server that accepts "none": the connection protocol is active and started
// (the authenticated future done) before the connect future completes.
TEST_F(AuthenticationProtocolClientTest, SuccessToNoneAuthenticatesWithoutAnAuthenticator) {
    const auto events = std::make_shared<AuthenticationEvents>();
    transport()->getConnectionInstance()->addEventListener(events);
    auth_->start();
    EXPECT_TRUE(auth_->processMessage({52}));
    EXPECT_TRUE(future().isSuccess());
    EXPECT_TRUE(auth_->getNoneAuthenticator()->isSuccess());
    EXPECT_TRUE(transport()->getAuthenticatedFuture()->isSuccess());
    EXPECT_EQ(auth_->getCompletedMethods(), std::vector<std::string>{"none"});
    const auto active = std::dynamic_pointer_cast<client::ConnectionProtocolClient>(transport()->getActiveService());
    ASSERT_NE(active, nullptr);
    EXPECT_EQ(active->getConnection(), transport()->getConnectionInstance());
    EXPECT_EQ(active->getTransport(), transport());
    // The active service opens channels; a missing one is refused.
    EXPECT_THROW(active->openChannel(nullptr), common::util::IllegalArgumentException);
    std::scoped_lock lock(events->mutex_);
    EXPECT_EQ(events->count, 1);
    EXPECT_TRUE(events->success);
    EXPECT_EQ(events->methods, std::vector<std::string>{"none"});
    EXPECT_TRUE(events->hasConnection);
    EXPECT_TRUE(events->hasTimes);
}

TEST_F(AuthenticationProtocolClientTest, BannerIsConsumedInEveryStateAndOtherIdsAreNot) {
    Bytes banner{53};
    putString(banner, "Welcome");
    putString(banner, "en");
    auth_->start();
    EXPECT_TRUE(auth_->processMessage(banner)); // probing
    EXPECT_FALSE(future().isDone());
    EXPECT_TRUE(auth_->processMessage(failure("publickey")));
    EXPECT_TRUE(auth_->processMessage(banner)); // waiting
    const auto a = scripted("a");
    auth_->addAuthentication(a, true);
    EXPECT_TRUE(auth_->processMessage(banner)); // running
    EXPECT_FALSE(a->isDone());
    EXPECT_EQ(auth_->getCurrentAuthenticator(), a);
    EXPECT_FALSE(auth_->processMessage({61, 0}));
    EXPECT_EQ(auth_->getIdleTimeoutSeconds(), 30);
}

// The partial-success byte: only 1 counts; a missing byte reads as false.
TEST_F(AuthenticationProtocolClientTest, FailureCompletesTheCurrentAuthenticatorByItsPartialByte) {
    const struct {
        const char* name;
        int partialByte; // -1: the message ends after the list
        bool partial;
    } CASES[] = {{"ByteOne", 1, true}, {"ByteTwo", 2, false}, {"Missing", -1, false}, {"ByteZero", 0, false}};
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        ready();
        const auto a = scripted("a"), b = scripted("b");
        auth_->addAuthentication(a, true);
        auth_->addAuthentication(b, true); // queued behind a
        EXPECT_EQ(b->started(), 0);
        EXPECT_TRUE(auth_->processMessage(failure("b,c", c.partialByte)));
        EXPECT_TRUE(a->isDone());
        EXPECT_EQ(a->isSuccess(), c.partial);
        EXPECT_EQ(b->started(), 1); // the next one started
        EXPECT_EQ(auth_->getCurrentAuthenticator(), b);
        EXPECT_EQ(auth_->getCompletedMethods(), c.partial ? std::vector<std::string>{"a"} : std::vector<std::string>{});
        if (c.partial) {
            EXPECT_EQ(a->getMethods(), (std::vector<std::string>{"b", "c"}));
        }
        EXPECT_EQ(auth_->getServerMethods(), (std::set<std::string>{"b", "c"}));
        EXPECT_FALSE(transport()->getAuthenticatedFuture()->isDone());
        EXPECT_EQ(methodsPosted(transportRef()), (std::vector<std::string>{"none", "a", "b"}));
    }
}

// Handed over while one is in progress: run in the order given, each after the
// previous one's FAILURE; the idle log counts "none" too.
TEST_F(AuthenticationProtocolClientTest, QueuedAuthenticatorsRunInOrder) {
    ready();
    const auto a = scripted("a"), b = scripted("b"), c = scripted("c");
    auth_->addAuthentication(a, true);
    auth_->addAuthentication(b, true);
    auth_->addAuthentication(c, true);
    EXPECT_TRUE(auth_->processMessage(failure("x")));
    EXPECT_EQ(auth_->getCurrentAuthenticator(), b);
    EXPECT_EQ(c->started(), 0);
    EXPECT_TRUE(auth_->processMessage(failure("x")));
    EXPECT_EQ(auth_->getCurrentAuthenticator(), c);
    EXPECT_EQ(methodsPosted(transportRef()), (std::vector<std::string>{"none", "a", "b", "c"}));
    EXPECT_EQ(auth_->getIdleLog(), "4 authentication attempts made");
    EXPECT_THROW(auth_->doNextAuthentication(), common::util::IllegalStateException);

    EXPECT_TRUE(auth_->processMessage({52}));
    EXPECT_TRUE(c->isSuccess());
    EXPECT_EQ(auth_->getCompletedMethods(), std::vector<std::string>{"c"});
    EXPECT_TRUE(transport()->getAuthenticatedFuture()->isSuccess());
    EXPECT_FALSE(auth_->doNextAuthentication()); // nothing queued
}

// Message 60 goes to the current authenticator only; FAILURE is offered to it
// first and, not taken, handled here.
TEST_F(AuthenticationProtocolClientTest, MessagesReachOnlyTheCurrentAuthenticator) {
    ready();
    EXPECT_FALSE(auth_->processMessage({60})); // nobody current
    const auto a = scripted("a"), b = scripted("b");
    auth_->addAuthentication(a, true);
    auth_->addAuthentication(b, true);
    EXPECT_TRUE(auth_->processMessage({60, 1, 2}));
    EXPECT_EQ(a->offered(), std::vector<int>{60});
    EXPECT_TRUE(b->offered().empty());
    EXPECT_FALSE(a->isDone());
    EXPECT_TRUE(auth_->processMessage(failure("a")));
    EXPECT_EQ(a->offered(), (std::vector<int>{60, 51}));
    EXPECT_TRUE(auth_->processMessage({60}));
    EXPECT_EQ(b->offered(), std::vector<int>{60});
    EXPECT_EQ(a->offered().size(), 2u);
}

// One that completes inside authenticate sent nothing: it is cleared and the
// next one starts; an error of authenticate reaches the caller the same way.
TEST_F(AuthenticationProtocolClientTest, AuthenticatorEndingWithoutARequestLetsTheNextOneRun) {
    ready();
    const auto quiet = scripted("quiet", Start::COMPLETE);
    auth_->addAuthentication(quiet, true);
    EXPECT_TRUE(quiet->isDone());
    EXPECT_FALSE(quiet->isSuccess());
    EXPECT_EQ(auth_->getCurrentAuthenticator(), nullptr);

    const auto broken = scripted("broken", Start::THROW);
    try {
        auth_->addAuthentication(broken, true);
        ADD_FAILURE() << "addAuthentication returned";
    } catch (const common::util::IOException& e) {
        EXPECT_STREQ(e.what(), "Cannot start broken");
    }
    EXPECT_TRUE(broken->isDone());
    EXPECT_EQ(auth_->getCurrentAuthenticator(), nullptr);

    // One handed over while the failing one starts still runs after it.
    const auto failing = scripted("failing", Start::THROW), behind = scripted("behind");
    failing->onStart = [&] { auth_->addAuthentication(behind, false); };
    EXPECT_THROW(auth_->addAuthentication(failing, true), common::util::IOException);
    EXPECT_EQ(auth_->getCurrentAuthenticator(), behind);
    EXPECT_TRUE(auth_->processMessage(failure("x")));
    EXPECT_TRUE(behind->isDone());

    const auto next = scripted("next");
    auth_->addAuthentication(next, true);
    EXPECT_EQ(auth_->getCurrentAuthenticator(), next);
    EXPECT_EQ(methodsPosted(transportRef()), (std::vector<std::string>{"none", "behind", "next"}));

    // Queued behind a running one: started from the FAILURE handling, which
    // goes on past those that send nothing.
    const auto q1 = scripted("q1", Start::COMPLETE), q2 = scripted("q2", Start::THROW), q3 = scripted("q3");
    auth_->addAuthentication(q1, true);
    auth_->addAuthentication(q2, true);
    auth_->addAuthentication(q3, true);
    EXPECT_TRUE(auth_->processMessage(failure("x")));
    EXPECT_TRUE(q1->isDone());
    EXPECT_TRUE(q2->isDone());
    EXPECT_EQ(auth_->getCurrentAuthenticator(), q3);
    EXPECT_EQ(methodsPosted(transportRef()), (std::vector<std::string>{"none", "behind", "next", "q3"}));
}

// A FAILURE or SUCCESS nobody asked for is the server's fault: the transport
// turns the error into DISCONNECT 2.
TEST_F(AuthenticationProtocolClientTest, AnswerWithNoCurrentAuthenticatorIsAProtocolViolation) {
    const Bytes CASES[] = {failure("publickey"), Bytes{52}};
    for (const auto& message : CASES) {
        SCOPED_TRACE(static_cast<int>(message[0]));
        TearDown();
        SetUp();
        ready();
        try {
            auth_->processMessage(message);
            ADD_FAILURE() << "processMessage returned";
        } catch (const common::ssh::SshException& e) {
            EXPECT_EQ(e.getReason(), common::ssh::SshException::PROTOCOL_VIOLATION);
        }
        EXPECT_FALSE(transport()->getAuthenticatedFuture()->isDone());
        EXPECT_EQ(transport()->getActiveService(), nullptr);

        // Through the transport's active-service task: DISCONNECT 2.
        transport()->setActiveService(auth_);
        transport()->processMessage(message, 9);
        EXPECT_TRUE(testsupport::eventually([&] {
            for (const auto& payload : transportRef().payloads())
                if (payload.size() > 5 && payload[0] == 1 && payload[4] == 2) return true;
            return false;
        }));
    }
}

// The end of the connection releases every waiter: the current authenticator,
// the queued ones (never started), the authenticated future; later hand-overs
// fail at once, naming the end.
TEST_F(AuthenticationProtocolClientTest, DisconnectWhileAnAuthenticatorRunsReleasesEveryWaiter) {
    ready();
    const auto a = scripted("a"), b = scripted("b");
    auth_->addAuthentication(a, true);
    auth_->addAuthentication(b, true);
    transport()->kill();
    ASSERT_TRUE(ended(*a));
    EXPECT_FALSE(a->isSuccess());
    ASSERT_TRUE(ended(*b));
    EXPECT_FALSE(b->isSuccess());
    EXPECT_EQ(b->started(), 0);
    EXPECT_TRUE(testsupport::eventually([&] { return transport()->getAuthenticatedFuture()->isDone(); }));
    EXPECT_FALSE(transport()->getAuthenticatedFuture()->isSuccess());
    EXPECT_EQ(auth_->getCurrentAuthenticator(), nullptr);

    try {
        auth_->addAuthentication(scripted("late"), true);
        ADD_FAILURE() << "addAuthentication returned";
    } catch (const common::ssh::SshException& e) {
        EXPECT_STREQ(e.what(), "The connection was closed");
        EXPECT_EQ(e.getReason(), common::ssh::SshException::CONNECTION_CLOSED);
    }
    const auto late = scripted("late");
    auth_->addAuthentication(late, false);
    EXPECT_TRUE(late->isDone());
    EXPECT_EQ(late->started(), 0);
}

// The caller that hands over with the wait flag before "none" is answered
// blocks until the answer, then its authenticator starts; the connection's
// end during the wait ends it with the end's text.
TEST_F(AuthenticationProtocolClientTest, WaitUntilReadyBlocksUntilNoneIsAnswered) {
    auth_->start();
    const auto a = scripted("a");
    std::thread caller([&] { auth_->addAuthentication(a, true); });
    EXPECT_TRUE(testsupport::eventually([&] { return transportRef().postedCount() == 1; }));
    EXPECT_EQ(a->started(), 0);
    EXPECT_TRUE(auth_->processMessage(failure("a")));
    caller.join();
    EXPECT_EQ(a->started(), 1);
    EXPECT_EQ(auth_->getCurrentAuthenticator(), a);

    TearDown();
    SetUp();
    auth_->start();
    std::string error;
    std::thread waiting([&] {
        try {
            auth_->addAuthentication(scripted("b"), true);
        } catch (const std::exception& e) {
            error = e.what();
        }
    });
    transport()->kill();
    waiting.join();
    EXPECT_EQ(error, "The connection was closed");
}

TEST_F(AuthenticationProtocolClientTest, ServiceAcceptStartsThePendingServiceOnce) {
    transport()->startService(auth_);
    EXPECT_EQ(transport()->getPendingService(), auth_);
    EXPECT_TRUE(transport()->transportMessage(6));
    EXPECT_EQ(transport()->getActiveService(), auth_);
    EXPECT_EQ(transport()->getPendingService(), nullptr);
    EXPECT_EQ(auth_->getAttempts(), 1); // started: the "none" request went out
    // A second accept is handled and changes nothing; a second request is not sent.
    EXPECT_TRUE(transport()->transportMessage(6));
    EXPECT_EQ(auth_->getAttempts(), 1);
    transport()->startService(auth_);
    EXPECT_EQ(transport()->getPendingService(), nullptr);
    EXPECT_FALSE(transport()->transportMessage(7 + 100));
}

} // namespace
