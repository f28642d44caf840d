/*
 * Gives tests a protocol whose traffic they can steer and inspect from their own thread while a
 * selector thread drives it. RecordingContext makes an engine for each connect request and keeps
 * it, so a test can find it later through engines(). Outgoing bytes pass from send() into a queue,
 * flagWrite() asks for a write, and onSocketWrite() moves them into the buffer it is given;
 * incoming bytes gather until received() copies them out. Each engine guards its changing state
 * with its own mutex, and no lock is held while it calls the socket.
 */
#pragma once
// A protocol context and engine of our own for the engine tests: the engine
// records the bytes it receives, sends what it is given and remembers the
// selector thread it was registered on.
#include "common/ssh/Context.hpp"
#include "common/ssh/ExecutorOperationSupport.hpp"
#include "common/ssh/ExecutorService.hpp"
#include "common/ssh/SshConnection.hpp"
#include "common/ssh/SshConnectionManager.hpp"
#include "common/util/ByteBuffer.hpp"
#include "common/util/Eventually.hpp"
#include "orvanta/nio/ConnectRequestFuture.hpp"
#include "orvanta/nio/ProtocolContext.hpp"
#include "orvanta/nio/ProtocolEngine.hpp"
#include "orvanta/nio/SelectorThread.hpp"
#include "orvanta/nio/SocketConnection.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// Remembers the current connection separately for each thread. The storage is static, so instances
// used on the same thread share one value.
class ThreadConnectionManager : public common::ssh::SshConnectionManager {
public:
    void setupConnection(std::shared_ptr<common::ssh::SshConnection> connection) noexcept override {
        current() = std::move(connection);
    }
    void clearConnection() noexcept override { current().reset(); }
    std::shared_ptr<common::ssh::SshConnection> getCurrentConnection() const noexcept override { return current(); }

private:
    static std::shared_ptr<common::ssh::SshConnection>& current() {
        thread_local std::shared_ptr<common::ssh::SshConnection> connection;
        return connection;
    }
};

class RecordingConnection : public common::ssh::SshConnection {
public:
    // One manager serves every RecordingConnection. C++ makes the first use of a local static safe
    // when several threads arrive together.
    common::ssh::SshConnectionManager& getConnectionManager() override {
        static ThreadConnectionManager manager;
        return manager;
    }
};

// Acts as its own Context, so the reference from getContext() is valid just as long as the engine
// lives.
class RecordingEngine : public orvanta::nio::ProtocolEngine,
                        public common::ssh::ExecutorOperationSupport,
                        public common::ssh::Context {
public:
    RecordingEngine(std::shared_ptr<orvanta::nio::ConnectRequestFuture> future,
                    std::shared_ptr<common::ssh::ExecutorService> executor)
        : ExecutorOperationSupport("recording"), future_(std::move(future)), executor_(std::move(executor)) {}

    void onSocketConnect(const std::shared_ptr<orvanta::nio::SocketConnection>& connection) override {
        std::scoped_lock lock(mutex_);
        socket_ = connection;
        // The name stays empty when the connection has no selector thread yet, and registered()
        // then reports false.
        threadName_ = connection->getSelectorThread() ? connection->getSelectorThread()->getName() : "";
    }
    bool onSocketRead(common::util::ByteBuffer& buffer) override {
        auto bytes = buffer.remainingBytes();
        std::scoped_lock lock(mutex_);
        received_.append(bytes.begin(), bytes.end());
        // Moving the position to the limit marks the whole buffer as consumed; the bytes were
        // copied into received_ before that.
        buffer.position(buffer.limit());
        return false;
    }
    std::shared_ptr<orvanta::nio::SocketWriteCallback> onSocketWrite(common::util::ByteBuffer& buffer) override {
        std::scoped_lock lock(mutex_);
        // Takes what fits and leaves the rest queued. With 10 bytes pending and room for 4, 4 are
        // copied and 6 remain, so wantsToWrite() still answers true.
        const std::size_t n = std::min(pending_.size(), buffer.remaining());
        std::copy_n(pending_.begin(), n, buffer.array().begin() + static_cast<std::ptrdiff_t>(buffer.position()));
        buffer.position(buffer.position() + n);
        pending_.erase(0, n);
        return nullptr;
    }
    void onSocketClose() override {
        // Declared before the lock, so it is destroyed after the mutex is released. Dropping what
        // may be the last reference can run the connection's destructor, which should not happen
        // while this engine is locked.
        std::shared_ptr<orvanta::nio::SocketConnection> socket;
        std::scoped_lock lock(mutex_);
        closed_ = true;
        socket_.swap(socket); // the connection holds us: let go of it
    }
    bool wantsToWrite() override {
        std::scoped_lock lock(mutex_);
        return !pending_.empty();
    }
    bool isConnected() override {
        std::scoped_lock lock(mutex_);
        // Also true before any socket has connected; it turns false at the close and stays so.
        return !closed_;
    }
    std::shared_ptr<common::ssh::SshConnection> getConnection() override { return connection_; }
    std::string getName() override { return "recording"; }
    common::ssh::Context& getContext() override { return *this; }
    std::shared_ptr<common::ssh::ExecutorService> getExecutorService() override { return executor_; }

    // May be called before the connection exists: the bytes are then queued without a write
    // request, because there is no socket to flag.
    void send(const std::string& bytes) {
        std::shared_ptr<orvanta::nio::SocketConnection> socket;
        {
            std::scoped_lock lock(mutex_);
            pending_ += bytes;
            socket = socket_;
        }
        // Called after the lock is released, since a call back into wantsToWrite() or
        // onSocketWrite() on this thread would otherwise block on the same mutex.
        if (socket) socket->flagWrite();
    }
    std::string received() {
        std::scoped_lock lock(mutex_);
        return received_;
    }
    std::string threadName() {
        std::scoped_lock lock(mutex_);
        return threadName_;
    }
    // Stays true after a close, because the thread name is not cleared along with the socket.
    bool registered() {
        std::scoped_lock lock(mutex_);
        return !threadName_.empty();
    }
    std::shared_ptr<orvanta::nio::SocketConnection> socket() {
        std::scoped_lock lock(mutex_);
        return socket_;
    }
    const std::shared_ptr<orvanta::nio::ConnectRequestFuture>& future() const { return future_; }

private:
    const std::shared_ptr<orvanta::nio::ConnectRequestFuture> future_;
    const std::shared_ptr<common::ssh::ExecutorService> executor_;
    const std::shared_ptr<RecordingConnection> connection_ = std::make_shared<RecordingConnection>();
    // Guards the fields below. Those above are const and set at construction, so their getters
    // take no lock.
    std::mutex mutex_;
    std::shared_ptr<orvanta::nio::SocketConnection> socket_;
    std::string threadName_;
    std::string received_;
    std::string pending_;
    bool closed_ = false;
};

class RecordingContext : public orvanta::nio::ProtocolContext {
public:
    std::shared_ptr<orvanta::nio::ProtocolEngine> createEngine(
        std::shared_ptr<orvanta::nio::ConnectRequestFuture> future) override {
        auto engine = std::make_shared<RecordingEngine>(std::move(future), executor_);
        std::scoped_lock lock(mutex_);
        // Keeps the engine alive after its connection has let go of it, so a test can still read
        // what it received.
        engines_.push_back(engine);
        return engine;
    }
    std::vector<std::shared_ptr<RecordingEngine>> engines() {
        std::scoped_lock lock(mutex_);
        return engines_;
    }
    // Closes the sockets of the engines made so far.
    void closeAll() {
        // Walks a copy of the list, so the context's mutex is not held during the closes. Engines
        // that have already closed return a null socket and are skipped.
        for (auto& engine : engines())
            if (auto socket = engine->socket()) socket->closeConnection(true);
    }

private:
    const std::shared_ptr<common::ssh::ExecutorService> executor_ = std::make_shared<common::ssh::ExecutorService>();
    std::mutex mutex_;
    std::vector<std::shared_ptr<RecordingEngine>> engines_;
};

} // namespace testsupport
