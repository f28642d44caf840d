/*
 * Turns the calls made on a channel into lines of text that a test can compare, and supplies the
 * least a connection protocol needs to run. Calls may come from other threads, so the lines sit
 * behind a mutex and tests poll for them with a time limit. Data calls pass a gate before they are
 * recorded; a test closes the gate, waits until a call is stopped there, checks what else goes on,
 * then opens it. The protocol class hands out the context it was given, counts its starts and
 * creates no channels.
 */
#pragma once
// A channel that records what the connection protocol calls on it, and a
// connection protocol of no particular side, for the connection-layer tests
// and the fuzzer. Test code only.
#include "orvanta/ssh/ChannelNG.hpp"
#include "orvanta/ssh/Connection.hpp"
#include "orvanta/ssh/ConnectionProtocol.hpp"
#include "orvanta/ssh/SshContext.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace connection_test {

using namespace std::chrono_literals;

// Waits for a condition, bounded so that a broken test fails instead of hanging.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    // The steady clock keeps the limit unaffected by changes to the system time. The condition is
    // tried before the limit is checked, so it runs at least once even with a limit of zero.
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
    // Both channel numbers are given by the test; the local one can be changed later through
    // setLocalId.
    TestChannel(int32_t localId, int32_t remoteId)
        : ChannelNG("session", 32768, common::util::UnsignedInteger32(65536), common::util::UnsignedInteger32(65536),
                    common::util::UnsignedInteger32(8192)),
          localId_(localId),
          remoteId_(remoteId) {}

    int32_t getLocalId() const override { return localId_.load(); }
    int32_t getRemoteId() const override { return remoteId_; }
    void setLocalId(int32_t id) { localId_.store(id); }

    void processChannelData(std::span<const uint8_t> data) override {
        // The gate comes before the record, so a held call is missing from calls() until it is let
        // through. The gate gives up the mutex on return, which record() then takes.
        waitAtGate();
        record("data " + std::string(data.begin(), data.end()));
    }
    void processExtendedData(std::span<const uint8_t> data, uint32_t type) override {
        waitAtGate();
        record("extended " + std::to_string(type) + " " + std::string(data.begin(), data.end()));
    }
    bool takesDataWithoutWaiting() const override { return dataWithoutWaiting; }
    bool takesCloseWithoutWaiting() const override { return closeWithoutWaiting; }
    void processChannelEOF() override { record("eof"); }
    void processChannelClose() override { record("close"); }
    void adjustWindow(uint32_t count) override { record("adjust " + std::to_string(count)); }
    void onChannelRequest(const std::string& type, bool wantReply, std::optional<std::vector<uint8_t>> data) override {
        std::string line = "request " + type + (wantReply ? " reply" : " noreply");
        // Absent data and empty data stay distinct: the first ends the line in " nodata", the
        // second in " data=" with nothing after it.
        line += data ? " data=" + std::string(data->begin(), data->end()) : " nodata";
        record(line);
    }
    void processChannelRequestResponse(bool success) override { record(success ? "success" : "failure"); }
    void log() override {
        // With the flag set the call throws and leaves no line.
        if (failLog) throw std::runtime_error("log failed");
        record("log");
    }
    void close(bool force) override { record(force ? "close-forced" : "close-unforced"); }

    // Returns a copy made under the lock, so a test can walk through it while further calls are
    // being recorded.
    std::vector<std::string> calls() const {
        std::scoped_lock lock(mutex_);
        return calls_;
    }
    bool waitForCalls(std::size_t count) const {
        // More calls than asked for also satisfy this, so a test that needs an exact number must
        // check the list itself.
        return eventually([&] { return calls().size() >= count; });
    }

    // While held, the data operations wait; the first one says it has arrived.
    void holdData() {
        // Affects only data calls that reach the gate afterwards, so hold before sending the data.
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

    // These switches are plain fields without a lock; set them before another thread can call the
    // channel.
    bool failLog = false;
    bool dataWithoutWaiting = false;
    bool closeWithoutWaiting = false;

private:
    void record(std::string line) {
        std::scoped_lock lock(mutex_);
        calls_.push_back(std::move(line));
    }
    void waitAtGate() {
        std::unique_lock lock(mutex_);
        // Stays false when the gate is open. The wait below releases the mutex, which is what lets
        // waitUntilHeld() see the flag and releaseData() clear the hold.
        waiting_ = held_;
        // After 10 seconds the call goes on even if still held, so a test that forgets to release
        // cannot hang the calling thread.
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
        // Whatever type is asked for, no channel is made.
        return nullptr;
    }

private:
    const std::shared_ptr<orvanta::ssh::SshContext> context_;
    std::atomic<int> starts_{0};
};

} // namespace connection_test
