#pragma once
// Doubles for the channel tests: a connection protocol over the fake transport
// whose peer-opened channels a test chooses, a channel that counts its hooks,
// and a fixture that plays the peer (payloads in, posted messages out). Test code only.
#include "common/ssh/ChannelEventListener.hpp"
#include "common/ssh/components/LogCapture.hpp"
#include "common/util/ByteArrayReader.hpp"
#include "orvanta/ssh/ChannelNG.hpp"
#include "orvanta/ssh/Connection.hpp"
#include "orvanta/ssh/ConnectionManager.hpp"
#include "orvanta/ssh/ConnectionProtocol.hpp"
#include "orvanta/ssh/FakeTransport.hpp"
#include "orvanta/ssh/TransportTestSupport.hpp"

#include "ConnectionTestSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace channel_test {

using namespace std::chrono_literals;
using common::util::UnsignedInteger32;
using connection_test::eventually;
using connection_test::Payload;

constexpr uint8_t OPEN = 90, CONFIRMATION = 91, OPEN_FAILURE = 92, WINDOW_ADJUST = 93, DATA = 94, EXTENDED = 95,
                  CHANNEL_EOF = 96, CLOSE = 97, REQUEST = 98, SUCCESS = 99, FAILURE = 100;

// Counts what the base calls on its channel type, and plays the type's open hook.
class ProbeChannel : public orvanta::ssh::ChannelNG {
public:
    explicit ProbeChannel(uint32_t window = 65536, uint32_t minimum = 8192, int32_t packet = 32768)
        : ChannelNG("session", packet, UnsignedInteger32(window), UnsignedInteger32(window), UnsignedInteger32(minimum)) {}

    // The peer's open: what the hook does with the request data.
    std::function<std::optional<std::vector<uint8_t>>(std::optional<std::vector<uint8_t>>)> onOpen;
    std::optional<std::vector<uint8_t>> openData; // our CHANNEL_OPEN's type-specific bytes
    std::optional<std::vector<uint8_t>> requestData; // what the peer's CHANNEL_OPEN carried
    std::atomic<bool> refuseClose{false};
    std::atomic<int> confirmed{0}, failed{0}, closing{0}, closed{0}, freed{0};
    std::vector<std::string> errors; // written on the close's thread, read once it completed

    using ChannelNG::checkWindowSpaceLocked;

protected:
    bool canClose() override { return !refuseClose.load(); }
    std::optional<std::vector<uint8_t>> createChannel() override { return openData; }
    std::optional<std::vector<uint8_t>> openChannel(std::optional<std::vector<uint8_t>> data) override {
        requestData = data;
        return onOpen ? onOpen(std::move(data)) : std::nullopt;
    }
    void onChannelOpenConfirmation() override { confirmed++; }
    void onChannelOpenFailure() override { failed++; }
    void onChannelClosing() override { closing++; }
    void onChannelClosed() override { closed++; }
    void onChannelFree() override { freed++; }
    void onChannelError(std::exception_ptr error) override {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            errors.emplace_back(e.what());
        }
    }
};

// A connection protocol whose peer-opened channels come from the test.
class ChannelProtocol final : public orvanta::ssh::ConnectionProtocol {
public:
    ChannelProtocol(std::shared_ptr<orvanta::ssh::SshTransport> transport,
                    std::shared_ptr<orvanta::ssh::Connection> connection,
                    std::shared_ptr<orvanta::ssh::SshContext> context)
        : ConnectionProtocol(std::move(transport), std::move(connection), "tester"), context_(std::move(context)) {}

    orvanta::ssh::SshContext& getContext() override { return *context_; }
    std::function<std::shared_ptr<orvanta::ssh::ChannelNG>(const std::string&)> factory;

protected:
    void onStart() override {}
    std::shared_ptr<orvanta::ssh::ChannelNG> createChannel(const std::string& type,
                                                           const std::shared_ptr<orvanta::ssh::Connection>&) override {
        return factory ? factory(type) : nullptr;
    }

private:
    const std::shared_ptr<orvanta::ssh::SshContext> context_;
};

// One message the channel layer posted, decoded as the peer reads it.
struct Posted {
    std::vector<uint8_t> bytes;
    uint8_t id() const { return bytes.at(0); }
    int64_t u32(std::size_t offset) const { return common::util::ByteArrayReader::readInt(bytes, offset); }
};

// Public members: the table rows of the tests play the peer through them.
class ChannelFixture : public testing::Test {
public:
    void SetUp() override { make(); }
    void TearDown() override {
        settle();
        if (transport && manager) manager->unregisterTransport(*transport);
        common::logger::Log::clearCurrentContext();
    }

    // Stops the service and waits for the work it queued, which runs bound to the connection.
    void settle() {
        if (!protocol) return;
        protocol->stop();
        EXPECT_TRUE(eventually([&] {
            return !protocol->isQueueRunning(orvanta::ssh::ConnectionProtocol::channelDataIn()) &&
                   !protocol->isQueueRunning(
                       common::ssh::ExecutorOperationSupport::EXECUTOR_OPERATION_SUPPORT_CALLBACKS);
        }));
    }

    void make() {
        settle();
        if (!context) context = std::make_shared<transport_test::TestSshContext>();
        if (!capture) capture = std::make_shared<testsupport::CapturingContext>();
        common::logger::Log::setupCurrentContext(capture);
        if (!manager)
            manager = std::make_shared<orvanta::ssh::ConnectionManager>(
                "channel-test-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)), capture);
        if (transport) manager->unregisterTransport(*transport);
        transport = std::make_shared<transport_test::FakeTransport>();
        connection = manager->registerTransport(transport, context);
        protocol = std::make_shared<ChannelProtocol>(transport, connection, context);
        transport->setService(protocol);
    }

    // Our open of the channel, confirmed by the peer with its id, window and packet size.
    void openOurs(const std::shared_ptr<orvanta::ssh::ChannelNG>& channel, int64_t window = 2097152,
                  int64_t packet = 32768, int64_t remoteId = 7) {
        protocol->openChannel(channel);
        ASSERT_GE(channel->getLocalId(), 0);
        inject(Payload(CONFIRMATION).u32(channel->getLocalId()).u32(remoteId).u32(window).u32(packet));
        ASSERT_TRUE(channel->isOpen());
    }

    bool inject(const std::vector<uint8_t>& payload) { return transport->inject(payload); }
    // The peer's DATA, and a wait until the channel-data queue has handled it.
    void injectData(const orvanta::ssh::ChannelNG& channel, const std::string& bytes) {
        inject(Payload(DATA).u32(channel.getLocalId()).u32(static_cast<int64_t>(bytes.size())).raw(bytes));
        ASSERT_TRUE(dataDrained());
    }
    // The channel-data queue has run everything queued on it.
    bool dataDrained() const {
        return eventually([&] { return !protocol->isQueueRunning(orvanta::ssh::ConnectionProtocol::channelDataIn()); });
    }

    std::vector<Posted> posted() const {
        std::vector<Posted> out;
        for (std::size_t i = 0; i < transport->posted().size(); ++i) out.push_back({transport->writeMessage(i)});
        return out;
    }
    std::vector<uint8_t> postedIds() const {
        std::vector<uint8_t> ids;
        for (const auto& message : posted()) ids.push_back(message.id());
        return ids;
    }
    // Marks every posted message sent, as the transport's writer would.
    void sendAll(std::size_t from = 0) const {
        for (std::size_t i = from; i < transport->posted().size(); ++i) transport->fireMessageSent(i, i);
    }

    std::vector<std::string> lines(common::logger::LogLevel level) const { return capture->lines(level); }
    bool logged(common::logger::LogLevel level, const std::string& text) const {
        const auto found = lines(level);
        return std::find(found.begin(), found.end(), text) != found.end();
    }

    std::shared_ptr<transport_test::TestSshContext> context;
    std::shared_ptr<testsupport::CapturingContext> capture;
    std::shared_ptr<orvanta::ssh::ConnectionManager> manager;
    std::shared_ptr<transport_test::FakeTransport> transport;
    std::shared_ptr<orvanta::ssh::Connection> connection;
    std::shared_ptr<ChannelProtocol> protocol;
};

inline std::string text(std::span<const uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

} // namespace channel_test
