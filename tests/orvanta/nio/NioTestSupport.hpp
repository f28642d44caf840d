#pragma once
// Test doubles for the socket engine: a connection to bind tasks to, a
// protocol engine that consumes and produces 10-byte units, log capture,
// bounded waits, work run aside on a thread of its own and a count of the
// engine's threads.
#include "common/logger/DefaultLoggerContext.hpp"
#include "common/logger/Log.hpp"
#include "common/logger/ThreadName.hpp"
#include "common/nio/SocketChannel.hpp"
#include "common/ssh/ExecutorOperationSupport.hpp"
#include "common/ssh/SshConnection.hpp"
#include "common/util/ByteBuffer.hpp"
#include "common/util/Eventually.hpp"
#include "common/util/ProcessSettings.hpp"
#include "common/util/SettingsScope.hpp"
#include "orvanta/nio/ProtocolEngine.hpp"
#include "orvanta/nio/SocketConnection.hpp"
#include "orvanta/nio/SocketWriteCallback.hpp"
#include "orvanta/ssh/ConnectionManager.hpp"
#include "orvanta/ssh/SshContext.hpp"
#include "orvanta/ssh/TransportTestSupport.hpp"

#include <dirent.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace niotest {

using namespace std::chrono_literals;

inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s) {
    return testsupport::eventually(condition, timeout, 2ms);
}

// Runs the work on a thread of its own; the future is ready once it has ended,
// with its result or its exception. Wait for it with a limit, so that work
// stuck in a deadlock fails its test instead of hanging it: the stuck thread
// is then left behind. What the work captures is gone before the future is ready.
template <class Work>
auto runAside(Work work) -> std::future<std::invoke_result_t<Work&>> {
    using Result = std::invoke_result_t<Work&>;
    std::promise<Result> promise;
    auto ended = promise.get_future();
    std::thread([held = std::optional<Work>(std::move(work)), promise = std::move(promise)]() mutable {
        try {
            if constexpr (std::is_void_v<Result>) {
                (*held)();
                held.reset();
                promise.set_value();
            } else {
                Result result = (*held)();
                held.reset();
                promise.set_value(std::move(result));
            }
        } catch (...) {
            held.reset();
            promise.set_exception(std::current_exception());
        }
    }).detach();
    return ended;
}

template <class T>
bool endsWithin(const std::future<T>& ended, std::chrono::milliseconds limit = 10s) {
    return ended.wait_for(limit) == std::future_status::ready;
}

// Names of this process's threads, as the kernel keeps them.
inline std::vector<std::string> threadNames() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(entry.path() / "comm");
        std::string name;
        std::getline(in, name);
        names.push_back(name);
    }
    return names;
}

// The engine's own threads: selector threads and the thread monitor.
inline int engineThreads() {
    int n = 0;
    for (const auto& name : threadNames())
        if (name.rfind("SSHD-", 0) == 0 || name.rfind("TEST-", 0) == 0 || name == "ThreadMonitor") ++n;
    return n;
}

using testsupport::SettingsScope;

class TestContext final : public transport_test::TestSshContext {};

inline orvanta::ssh::ConnectionManager& testManager() {
    static auto* manager = new orvanta::ssh::ConnectionManager("nio-test");
    return *manager;
}

class TestConnection final : public common::ssh::SshConnection {
public:
    common::ssh::SshConnectionManager& getConnectionManager() override { return testManager(); }
};

// Consumes input in whole 10-byte units and writes queued units of any size,
// one per write event. Counts everything it is told.
class UnitEngine final : public orvanta::nio::ProtocolEngine, public common::ssh::ExecutorOperationSupport {
public:
    static constexpr std::size_t UNIT = 10;

    UnitEngine() : ExecutorOperationSupport("unit-engine") {}

    common::ssh::Context& getContext() override { return context_; }

    void onSocketConnect(const std::shared_ptr<orvanta::nio::SocketConnection>& connection) override {
        std::scoped_lock lock(mutex_);
        connection_ = connection;
        connectThread_ = common::logger::ThreadName::get();
        connects_++;
    }
    bool onSocketRead(common::util::ByteBuffer& buffer) override {
        std::scoped_lock lock(mutex_);
        readCalls_++;
        readThread_ = common::logger::ThreadName::get();
        offered_.push_back(buffer.remaining());
        if (throwOnRead_) throw std::runtime_error("unit engine refuses input");
        while (buffer.remaining() >= UNIT) {
            auto bytes = buffer.remainingBytes().first(UNIT);
            units_.emplace_back(bytes.begin(), bytes.end());
            if (answerDirectly_) output_.emplace_back(bytes.rbegin(), bytes.rend());
            buffer.position(buffer.position() + UNIT);
        }
        return false;
    }
    // Only the answers to input go out directly, as a transport's plain traffic would.
    std::shared_ptr<orvanta::nio::SocketWriteCallback> onDirectSocketWrite(common::util::ByteBuffer& buffer) override {
        {
            std::scoped_lock lock(mutex_);
            if (!answerDirectly_) return nullptr;
        }
        return onSocketWrite(buffer);
    }
    std::shared_ptr<orvanta::nio::SocketWriteCallback> onSocketWrite(common::util::ByteBuffer& buffer) override {
        std::scoped_lock lock(mutex_);
        writeCalls_++;
        if (buffer.position() != 0) nonEmptyBuffers_++;
        if (produced_ != completed_.load()) writesBeforeCallback_++;
        if (output_.empty()) return nullptr;
        auto unit = std::move(output_.front());
        output_.pop_front();
        std::memcpy(buffer.array().data(), unit.data(), unit.size());
        buffer.position(unit.size());
        const int index = produced_++;
        struct Done final : orvanta::nio::SocketWriteCallback {
            UnitEngine& engine;
            int index;
            Done(UnitEngine& e, int i) : engine(e), index(i) {}
            void completedWrite() override {
                std::scoped_lock lock(engine.mutex_);
                engine.callbackOrder_.push_back(index);
                engine.completed_++;
            }
        };
        return std::make_shared<Done>(*this, index);
    }
    void onSocketClose() override {
        std::function<void()> hook;
        {
            std::scoped_lock lock(mutex_);
            closes_++;
            if (auto c = connection_.lock()) socketOpenAtClose_ = c->getSocket()->isOpen();
            connected_ = false;
            hook = onClose_;
        }
        if (hook) hook(); // as a transport's close handling would, with no lock of ours held
    }
    bool wantsToWrite() override {
        std::scoped_lock lock(mutex_);
        return !output_.empty();
    }
    bool isConnected() override { return connected_.load(); }
    std::shared_ptr<common::ssh::SshConnection> getConnection() override { return sshConnection_; }
    std::string getName() override { return "unit-engine"; }
    bool eventsMayRunOnSelector() override { return onSelector_.load(); }
    void setEventsOnSelector(bool on) { onSelector_.store(on); }

    void queueOutput(std::vector<uint8_t> unit) {
        std::scoped_lock lock(mutex_);
        output_.push_back(std::move(unit));
    }
    // Run by every close, after it is counted.
    void setOnClose(std::function<void()> hook) {
        std::scoped_lock lock(mutex_);
        onClose_ = std::move(hook);
    }
    // Each unit read is answered with its bytes reversed, written directly.
    void setAnswerDirectly(bool on) {
        std::scoped_lock lock(mutex_);
        answerDirectly_ = on;
    }
    void setThrowOnRead(bool on) {
        std::scoped_lock lock(mutex_);
        throwOnRead_ = on;
    }
    std::vector<std::vector<uint8_t>> units() {
        std::scoped_lock lock(mutex_);
        return units_;
    }
    std::vector<std::size_t> offered() {
        std::scoped_lock lock(mutex_);
        return offered_;
    }
    std::vector<int> callbackOrder() {
        std::scoped_lock lock(mutex_);
        return callbackOrder_;
    }
    int readCalls() { std::scoped_lock lock(mutex_); return readCalls_; }
    int writeCalls() { std::scoped_lock lock(mutex_); return writeCalls_; }
    int closes() { std::scoped_lock lock(mutex_); return closes_; }
    int connects() { std::scoped_lock lock(mutex_); return connects_; }
    int nonEmptyBuffers() { std::scoped_lock lock(mutex_); return nonEmptyBuffers_; }
    int writesBeforeCallback() { std::scoped_lock lock(mutex_); return writesBeforeCallback_; }
    int completed() { return completed_.load(); }
    bool socketOpenAtClose() { std::scoped_lock lock(mutex_); return socketOpenAtClose_; }
    std::string connectThread() { std::scoped_lock lock(mutex_); return connectThread_; }
    std::string readThread() { std::scoped_lock lock(mutex_); return readThread_; }

private:
    TestContext context_;
    std::shared_ptr<TestConnection> sshConnection_ = std::make_shared<TestConnection>();
    std::mutex mutex_;
    std::weak_ptr<orvanta::nio::SocketConnection> connection_;
    std::atomic<bool> connected_{true};
    std::deque<std::vector<uint8_t>> output_;
    std::vector<std::vector<uint8_t>> units_;
    std::vector<std::size_t> offered_;
    std::vector<int> callbackOrder_;
    std::string connectThread_;
    std::string readThread_;
    std::atomic<bool> onSelector_{false};
    std::function<void()> onClose_;
    bool throwOnRead_ = false;
    bool answerDirectly_ = false;
    bool socketOpenAtClose_ = true;
    int readCalls_ = 0, writeCalls_ = 0, closes_ = 0, connects_ = 0;
    int nonEmptyBuffers_ = 0, writesBeforeCallback_ = 0, produced_ = 0;
    std::atomic<int> completed_{0};
};

inline std::vector<uint8_t> pattern(std::size_t size, uint8_t seed) {
    std::vector<uint8_t> out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(seed + i * 7);
    return out;
}

// Bytes of the peer until the count has arrived or the time is up.
inline std::vector<uint8_t> readAvailable(common::nio::SocketChannel& peer, std::size_t count,
                                          std::chrono::milliseconds timeout = 5s) {
    std::vector<uint8_t> out;
    std::vector<uint8_t> chunk(65536);
    eventually([&] {
        const int64_t n = peer.read(std::span(chunk));
        if (n > 0) out.insert(out.end(), chunk.begin(), chunk.begin() + n);
        return out.size() >= count || n < 0;
    }, timeout);
    return out;
}

// Everything logged at INFO and above while it lives, read back by text().
class LogCapture {
public:
    LogCapture() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zentrope-nio-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        common::logger::Log::getDefaultContext().enableFile(common::logger::LogLevel::INFO, (dir_ / "nio.log").string(),
                                                            1, 64 << 20);
    }
    ~LogCapture() {
        if (!ended_) common::logger::Log::getDefaultContext().loadFile();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // Ends the capture and answers what was logged.
    std::string text() {
        if (!ended_) common::logger::Log::getDefaultContext().loadFile();
        ended_ = true;
        std::ifstream in(dir_ / "nio.log");
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

private:
    std::filesystem::path dir_;
    bool ended_ = false;
};

} // namespace niotest
