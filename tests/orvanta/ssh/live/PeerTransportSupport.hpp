#pragma once
// Our transport over real sockets against peers on loopback: a transport with
// the client's hooks filled (registration with a test manager, no key
// exchange), a context that makes it for the engine, the connection's events,
// and the process log in a file of the test's own.
#include "common/events/Event.hpp"
#include "common/events/EventListener.hpp"
#include "common/logger/DefaultLoggerContext.hpp"
#include "common/logger/Log.hpp"
#include "common/util/CommandSupport.hpp"
#include "common/util/Eventually.hpp"
#include "common/util/ProcessSettings.hpp"
#include "orvanta/nio/ConnectRequestFuture.hpp"
#include "orvanta/nio/SshEngine.hpp"
#include "orvanta/ssh/Connection.hpp"
#include "orvanta/ssh/ConnectionManager.hpp"
#include "orvanta/ssh/TransportProtocol.hpp"
#include "orvanta/ssh/TransportTestSupport.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace peer_test {

using namespace std::chrono_literals;

// Records the events fired for one connection.
class ConnectionEvents final : public common::events::EventListener {
public:
    struct Entry {
        uint32_t code;
        std::string reason; // "REASON", when present
    };
    void processEvent(const common::events::Event& event) override {
        const auto* reason = event.getAttributeAs<std::string>("REASON");
        std::scoped_lock lock(mutex_);
        events_.push_back({event.getCode(), reason ? *reason : std::string()});
    }
    std::vector<Entry> events() {
        std::scoped_lock lock(mutex_);
        return events_;
    }
    int count(uint32_t code) {
        std::scoped_lock lock(mutex_);
        int n = 0;
        for (const auto& e : events_) n += e.code == code;
        return n;
    }

private:
    std::mutex mutex_;
    std::vector<Entry> events_;
};

// The client's side of the hooks until a real client brings its own: it
// registers in onConnected, leaves in onDisconnected and counts the calls.
class PeerTransport final : public orvanta::ssh::TransportProtocol {
public:
    PeerTransport(std::shared_ptr<orvanta::ssh::SshContext> context,
                  std::shared_ptr<orvanta::nio::ConnectRequestFuture> future, orvanta::ssh::ConnectionManager& manager)
        : TransportProtocol(context, std::move(future)), context_(std::move(context)), manager_(manager) {}

    void onConnected() override {
        auto connection = manager_.registerTransport(shared_from_this(), context_);
        connection->addEventListener(events);
        setConnection(std::move(connection));
    }
    bool processTransportMessage(int32_t, const std::vector<uint8_t>&) override { return false; }
    void disconnected() override { disconnectedCalls++; }
    void onDisconnected() override {
        onDisconnectedCalls++;
        manager_.unregisterTransport(*this);
    }
    std::string getName() override { return "peer-test"; }

    const std::shared_ptr<ConnectionEvents> events = std::make_shared<ConnectionEvents>();
    std::atomic<int> disconnectedCalls{0};
    std::atomic<int> onDisconnectedCalls{0};

private:
    const std::shared_ptr<orvanta::ssh::SshContext> context_;
    orvanta::ssh::ConnectionManager& manager_;
};

// Makes a PeerTransport for each connect and holds the last one until the
// test takes it (the transport holds its context).
class PeerContext final : public transport_test::TestSshContext {
public:
    static std::shared_ptr<PeerContext> create(std::shared_ptr<orvanta::nio::SshEngine> engine,
                                               orvanta::ssh::ConnectionManager& manager) {
        std::shared_ptr<PeerContext> context(new PeerContext(std::move(engine), manager));
        context->self_ = context;
        return context;
    }

    std::shared_ptr<orvanta::nio::ProtocolEngine> createEngine(
        std::shared_ptr<orvanta::nio::ConnectRequestFuture> future) override {
        auto made = std::make_shared<PeerTransport>(self_.lock(), std::move(future), manager_);
        std::scoped_lock lock(mutex_);
        made_ = made;
        return made;
    }
    std::shared_ptr<PeerTransport> take() {
        std::scoped_lock lock(mutex_);
        return std::exchange(made_, nullptr);
    }

private:
    PeerContext(std::shared_ptr<orvanta::nio::SshEngine> engine, orvanta::ssh::ConnectionManager& manager)
        : TestSshContext(std::move(engine)), manager_(manager) {}

    orvanta::ssh::ConnectionManager& manager_;
    std::weak_ptr<PeerContext> self_;
    std::mutex mutex_;
    std::shared_ptr<PeerTransport> made_;
};

// The process log at DEBUG in a file of the test's, whatever thread logs.
class ProcessLogFile {
public:
    explicit ProcessLogFile(const std::filesystem::path& file) : file_(file) {
        using common::util::ProcessSettings;
        ProcessSettings::set("zentrope.log.file", "true");
        ProcessSettings::set("zentrope.log.file.level", "DEBUG");
        ProcessSettings::set("zentrope.log.file.path", file.string());
        common::logger::Log::getDefaultContext().loadFile();
    }
    ~ProcessLogFile() {
        common::util::ProcessSettings::set("zentrope.log.file", "false");
        common::logger::Log::getDefaultContext().loadFile();
    }
    ProcessLogFile(const ProcessLogFile&) = delete;
    ProcessLogFile& operator=(const ProcessLogFile&) = delete;

    std::string text() const {
        const auto bytes = testsupport::readFile(file_);
        return {bytes.begin(), bytes.end()};
    }
    // Lines whose message (after " - ") is exactly the text.
    int count(const std::string& message) const {
        const std::string all = text();
        int n = 0;
        for (std::size_t at = 0; at < all.size();) {
            const std::size_t end = std::min(all.find('\n', at), all.size());
            const std::string line = all.substr(at, end - at);
            const std::size_t dash = line.find(" - ");
            if (dash != std::string::npos && line.compare(dash + 3, std::string::npos, message) == 0) ++n;
            at = end + 1;
        }
        return n;
    }
    bool has(const std::string& message) const { return count(message) > 0; }
    bool eventually(const std::string& message) const {
        return testsupport::eventually([&] { return has(message); }, 10s);
    }

private:
    const std::filesystem::path file_;
};

// An engine, a manager and a context for one test; stopped at the end.
class PeerSession {
public:
    explicit PeerSession(const std::string& managerName) : manager(managerName) {
        engine = orvanta::nio::SshEngine::create();
        engine->startup({});
        context = PeerContext::create(engine, manager);
    }
    ~PeerSession() {
        if (!transport) transport = context->take();
        if (transport) transport->kill();
        engine->shutdownNow(false, 0);
    }
    PeerSession(const PeerSession&) = delete;
    PeerSession& operator=(const PeerSession&) = delete;

    // Connects to the loopback port; the transport, or null when the connect failed.
    std::shared_ptr<PeerTransport> connect(uint16_t port) {
        future = engine->connect("127.0.0.1", port, context, 10000);
        testsupport::eventually([&] { return (transport = context->take()) != nullptr; }, 10s);
        return transport;
    }
    // Until the close handling ran to its end (the disconnected hooks).
    static bool closed(const std::shared_ptr<PeerTransport>& transport) {
        return testsupport::eventually([&] { return transport->onDisconnectedCalls.load() > 0; }, 15s);
    }

    orvanta::ssh::ConnectionManager manager;
    std::shared_ptr<orvanta::nio::SshEngine> engine;
    std::shared_ptr<PeerContext> context;
    std::shared_ptr<orvanta::nio::ConnectRequestFuture> future;
    std::shared_ptr<PeerTransport> transport;
};

} // namespace peer_test
