#pragma once
// The fixture of the connection-layer tests: a connection protocol over the
// fake transport, registered with a connection of a private manager whose log
// lines are kept, and a payload builder. Test code only.
#include "common/ssh/components/LogCapture.hpp"
#include "common/util/ByteArrayWriter.hpp"
#include "orvanta/ssh/Connection.hpp"
#include "orvanta/ssh/ConnectionManager.hpp"
#include "orvanta/ssh/ConnectionProtocol.hpp"
#include "orvanta/ssh/FakeTransport.hpp"
#include "orvanta/ssh/TransportTestSupport.hpp"
#include "orvanta/ssh/connection/TestChannel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace connection_test {

// One connection protocol over a fake transport, registered with a manager
// of its own whose worker threads log into the same capture as the test thread.
class ConnectionFixture : public testing::Test {
protected:
    void SetUp() override { make(); }
    void TearDown() override {
        if (protocol) {
            protocol->stop();
            // Queued work binds the connection, whose manager goes with the fixture.
            using Queues = common::ssh::ExecutorOperationSupport;
            EXPECT_TRUE(eventually([&] {
                return !protocol->isQueueRunning(orvanta::ssh::ConnectionProtocol::channelDataIn()) &&
                       !protocol->isQueueRunning(Queues::EXECUTOR_OPERATION_SUPPORT_CALLBACKS);
            }));
        }
        if (transport && manager) manager->unregisterTransport(*transport);
        common::logger::Log::clearCurrentContext();
    }

    // Builds everything again, with the context's settings as the test left them.
    void make() {
        if (!context) context = std::make_shared<transport_test::TestSshContext>();
        if (!capture) capture = std::make_shared<testsupport::CapturingContext>();
        common::logger::Log::setupCurrentContext(capture);
        if (!manager)
            manager = std::make_shared<orvanta::ssh::ConnectionManager>(
                "connection-test-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)), capture);
        if (transport) manager->unregisterTransport(*transport);
        transport = std::make_shared<transport_test::FakeTransport>();
        connection = manager->registerTransport(transport, context);
        protocol = std::make_shared<TestConnectionProtocol>(transport, connection, context);
        transport->setService(protocol);
    }

    // A channel that holds the next free id.
    std::shared_ptr<TestChannel> addChannel(int32_t remoteId = 7) {
        auto channel = std::make_shared<TestChannel>(-1, remoteId);
        channel->setLocalId(protocol->allocateChannel(channel));
        return channel;
    }

    std::vector<std::string> lines(common::logger::LogLevel level) const { return capture->lines(level); }
    bool logged(common::logger::LogLevel level, const std::string& text) const {
        const auto found = lines(level);
        return std::find(found.begin(), found.end(), text) != found.end();
    }
    bool eventuallyLogged(common::logger::LogLevel level, const std::string& text) const {
        return eventually([&] { return logged(level, text); });
    }
    // A thread that logs into the capture too.
    std::thread logging(std::function<void()> work) const {
        return std::thread([capture = capture, work = std::move(work)] {
            common::logger::Log::setupCurrentContext(capture);
            work();
            common::logger::Log::clearCurrentContext();
        });
    }
    // The payloads posted so far, id first.
    std::vector<std::vector<uint8_t>> sent() const {
        std::vector<std::vector<uint8_t>> out;
        for (std::size_t i = 0; i < transport->posted().size(); ++i) out.push_back(transport->writeMessage(i));
        return out;
    }

    std::shared_ptr<transport_test::TestSshContext> context;
    std::shared_ptr<testsupport::CapturingContext> capture;
    std::shared_ptr<orvanta::ssh::ConnectionManager> manager;
    std::shared_ptr<transport_test::FakeTransport> transport;
    std::shared_ptr<orvanta::ssh::Connection> connection;
    std::shared_ptr<TestConnectionProtocol> protocol;
};

// Builds a payload: the id byte, then what the writer adds.
class Payload {
public:
    explicit Payload(uint8_t id) { writer_.write(id); }
    Payload& u32(int64_t value) {
        writer_.writeInt(value);
        return *this;
    }
    Payload& str(const std::string& text) {
        writer_.writeString(text);
        return *this;
    }
    Payload& byte(uint8_t value) {
        writer_.write(value);
        return *this;
    }
    Payload& raw(const std::string& bytes) {
        writer_.write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
        return *this;
    }
    operator std::vector<uint8_t>() const { return writer_.toByteArray(); }

private:
    common::util::ByteArrayWriter writer_;
};

} // namespace connection_test
