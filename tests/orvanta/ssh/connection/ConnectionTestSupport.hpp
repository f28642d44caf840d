#pragma once
// Doubles for the connection-layer tests: a connection protocol over the fake
// transport, a channel that records what reaches it, and a fixture that wires
// them to a connection of a private manager whose log lines are kept. Test code only.
#include "common/ssh/components/LogCapture.hpp"
#include "common/util/ByteArrayWriter.hpp"
#include "orvanta/ssh/ChannelNG.hpp"
#include "orvanta/ssh/Connection.hpp"
#include "orvanta/ssh/ConnectionManager.hpp"
#include "orvanta/ssh/ConnectionProtocol.hpp"
#include "orvanta/ssh/FakeTransport.hpp"
#include "orvanta/ssh/TransportTestSupport.hpp"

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

using namespace std::chrono_literals;

// Waits for a condition, bounded so that a broken test fails instead of hanging.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Records each operation the connection protocol calls as one line of text.
// A test may hold the channel-data operations at a gate to play a slow executor.
class TestChannel final : public orvanta::ssh::ChannelNG {
public:
    TestChannel(int32_t localId, int32_t remoteId)
        : ChannelNG("session", 32768, common::util::UnsignedInteger32(65536), common::util::UnsignedInteger32(65536),
                    common::util::UnsignedInteger32(8192)),
          localId_(localId),
          remoteId_(remoteId) {}

    int32_t getLocalId() const override { return localId_.load(); }
    int32_t getRemoteId() const override { return remoteId_; }
    void setLocalId(int32_t id) { localId_.store(id); }

    void processChannelData(std::span<const uint8_t> data) override {
        waitAtGate();
        record("data " + std::string(data.begin(), data.end()));
    }
    void processExtendedData(std::span<const uint8_t> data, uint32_t type) override {
        waitAtGate();
        record("extended " + std::to_string(type) + " " + std::string(data.begin(), data.end()));
    }
    void processChannelEOF() override { record("eof"); }
    void processChannelClose() override { record("close"); }
    void adjustWindow(uint32_t count) override { record("adjust " + std::to_string(count)); }
    void onChannelRequest(const std::string& type, bool wantReply, std::optional<std::vector<uint8_t>> data) override {
        std::string line = "request " + type + (wantReply ? " reply" : " noreply");
        line += data ? " data=" + std::string(data->begin(), data->end()) : " nodata";
        record(line);
    }
    void processChannelRequestResponse(bool success) override { record(success ? "success" : "failure"); }
    void log() override {
        if (failLog) throw std::runtime_error("log failed");
        record("log");
    }
    void close(bool force) override { record(force ? "close-forced" : "close-unforced"); }

    std::vector<std::string> calls() const {
        std::scoped_lock lock(mutex_);
        return calls_;
    }
    bool waitForCalls(std::size_t count) const {
        return eventually([&] { return calls().size() >= count; });
    }

    // While held, the data operations wait; the first one says it has arrived.
    void holdData() {
        std::scoped_lock lock(mutex_);
        held_ = true;
    }
    void releaseData() {
        {
            std::scoped_lock lock(mutex_);
            held_ = false;
        }
        cv_.notify_all();
    }
    bool waitUntilHeld() const {
        return eventually([&] {
            std::scoped_lock lock(mutex_);
            return waiting_;
        });
    }

    bool failLog = false;

private:
    void record(std::string line) {
        std::scoped_lock lock(mutex_);
        calls_.push_back(std::move(line));
    }
    void waitAtGate() {
        std::unique_lock lock(mutex_);
        waiting_ = held_;
        cv_.wait_for(lock, 10s, [&] { return !held_; });
        waiting_ = false;
    }

    std::atomic<int32_t> localId_;
    const int32_t remoteId_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> calls_;
    bool held_ = false;
    bool waiting_ = false;
};

class TestConnectionProtocol final : public orvanta::ssh::ConnectionProtocol {
public:
    TestConnectionProtocol(std::shared_ptr<orvanta::ssh::SshTransport> transport,
                           std::shared_ptr<orvanta::ssh::Connection> connection,
                           std::shared_ptr<orvanta::ssh::SshContext> context)
        : ConnectionProtocol(std::move(transport), std::move(connection), "tester"), context_(std::move(context)) {}

    orvanta::ssh::SshContext& getContext() override { return *context_; }
    int starts() const { return starts_.load(); }

protected:
    void onStart() override { starts_++; }
    std::shared_ptr<orvanta::ssh::ChannelNG> createChannel(const std::string&,
                                                           const std::shared_ptr<orvanta::ssh::Connection>&) override {
        return nullptr;
    }

private:
    const std::shared_ptr<orvanta::ssh::SshContext> context_;
    std::atomic<int> starts_{0};
};

// One connection protocol over a fake transport, registered with a manager
// of its own whose worker threads log into the same capture as the test thread.
class ConnectionFixture : public testing::Test {
protected:
    void SetUp() override { make(); }
    void TearDown() override {
        if (protocol) protocol->stop();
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
