#pragma once
// Our transport over real sockets against peers on loopback: a context that
// makes the test transport (the client's hooks filled, no key exchange) for
// the engine, the connection's events, and the process log in a file of the
// test's own.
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
#include "orvanta/ssh/TransportProtocolSupport.hpp"
#include "orvanta/ssh/TransportTestSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace peer_test {

using namespace std::chrono_literals;
using TestTransport = transport_test::TestTransportProtocol;

// The logging settings come from the process settings, not from a file.
// (A path under a character device can never exist.)
class NoPropertiesFile : public testing::Environment {
public:
    void SetUp() override {
        common::util::ProcessSettings::set("zentrope.log.config", "/dev/null/absent.properties");
        common::util::ProcessSettings::set("zentrope.log.nothread", "true");
    }
};
// Inline: registered once for the whole program, whichever files include it.
inline const auto* const noPropertiesFileEnvironment = testing::AddGlobalTestEnvironment(new NoPropertiesFile);

// Makes a test transport for each connect and holds the last one until the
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
        auto made = std::make_shared<TestTransport>(self_.lock(), std::move(future), manager_);
        std::scoped_lock lock(mutex_);
        made_ = made;
        return made;
    }
    std::shared_ptr<TestTransport> take() {
        std::scoped_lock lock(mutex_);
        return std::exchange(made_, nullptr);
    }

private:
    PeerContext(std::shared_ptr<orvanta::nio::SshEngine> engine, orvanta::ssh::ConnectionManager& manager)
        : TestSshContext(std::move(engine)), manager_(manager) {}

    orvanta::ssh::ConnectionManager& manager_;
    std::weak_ptr<PeerContext> self_;
    std::mutex mutex_;
    std::shared_ptr<TestTransport> made_;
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
        context->setConnectionEventListener(events);
    }
    ~PeerSession() {
        if (!transport) transport = context->take();
        if (transport) transport->kill();
        engine->shutdownNow(false, 0);
    }
    PeerSession(const PeerSession&) = delete;
    PeerSession& operator=(const PeerSession&) = delete;

    // Connects to the loopback port; the transport, or null when the connect failed.
    std::shared_ptr<TestTransport> connect(uint16_t port) {
        future = engine->connect("127.0.0.1", port, context, 10000);
        testsupport::eventually([&] { return (transport = context->take()) != nullptr; }, 10s);
        return transport;
    }
    // Until the close handling ran to its end (the disconnected hooks).
    static bool closed(const std::shared_ptr<TestTransport>& transport) {
        return testsupport::eventually([&] { return transport->onDisconnectedCalls.load() > 0; }, 15s);
    }

    orvanta::ssh::ConnectionManager manager;
    std::shared_ptr<orvanta::nio::SshEngine> engine;
    std::shared_ptr<PeerContext> context;
    std::shared_ptr<orvanta::nio::ConnectRequestFuture> future;
    std::shared_ptr<TestTransport> transport;
    const std::shared_ptr<transport_test::EventRecorder> events = std::make_shared<transport_test::EventRecorder>();
};

} // namespace peer_test
