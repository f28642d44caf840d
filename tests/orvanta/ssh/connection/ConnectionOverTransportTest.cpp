// The connection protocol as the active service of a real transport driven in
// memory: what the peer reads back for each malformed or foreign message.
#include "orvanta/ssh/TransportProtocolSupport.hpp"
#include "orvanta/ssh/connection/TestChannel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using connection_test::TestChannel;
using connection_test::TestConnectionProtocol;
using transport_test::Bytes;
using transport_test::frame;

// SSH identification lines end in CR LF. This one goes into the pipe before anything else, since
// SetUp stops unless the transport has accepted the peer's version.
constexpr const char* PEER_LINE = "SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n";

// A pipe in memory stands in for the socket: a test feeds framed packets in and reads what was
// sent back from the peer's side of the pipe. Packets are handled on the transport's queues and
// not on the test thread, so both the feeding and the teardown must wait for them.
class ConnectionOverTransportTest : public testing::Test {
protected:
    void SetUp() override {
        // Counts across the tests of the process, so that each manager gets a name of its own:
        // connection-memory-0, then connection-memory-1.
        static std::atomic<int> managers{0};
        log_ = std::make_shared<log_test::RecordingContext>(common::logger::LogLevel::DEBUG);
        manager_ = std::make_unique<orvanta::ssh::ConnectionManager>("connection-memory-" + std::to_string(managers++),
                                                                     log_);
        context_ = std::make_shared<transport_test::TestSshContext>();
        transport_ = std::make_shared<transport_test::TestTransportProtocol>(
            context_, std::make_shared<orvanta::nio::ConnectRequestFuture>("127.0.0.1"), *manager_);
        pipe_ = std::make_unique<transport_test::MemoryPipe>(transport_);
        threadLog_.emplace(log_);
        pipe_->connect();
        pipe_->feed(PEER_LINE);
        ASSERT_TRUE(transport_->isRemoteVersionAccepted());
        protocol_ = std::make_shared<TestConnectionProtocol>(transport_, transport_->getConnectionInstance(), context_);
        transport_->setActiveService(protocol_);
        channel_ = std::make_shared<TestChannel>(-1, 4);
        // The id is known only once the table has handed it out, so the channel is made with -1
        // and told its id here.
        channel_->setLocalId(protocol_->allocateChannel(channel_));
    }
    void TearDown() override {
        transport_->kill();
        // The close runs on the transport's queues: wait for it before the manager goes.
        EXPECT_TRUE(testsupport::eventually([&] { return transport_->onDisconnectedCalls.load() == 1; }));
        threadLog_.reset();
    }

    // Feeds one packet and waits until the service queue has handled it.
    void feed(const Bytes& payload) {
        pipe_->feed(frame(payload));
        // Without this wait a test could look at the packets before the answer exists. A failed
        // ASSERT leaves only this helper; the calling test goes on.
        ASSERT_TRUE(testsupport::eventually(
            [&] { return !transport_->isQueueRunning(orvanta::ssh::TransportProtocol::activeServiceQueue()); }));
        pipe_->flush();
    }
    std::vector<Bytes> packets() const { return pipe_->peer().packets; }
    bool logged(const std::string& text) const { return transport_test::hasMessage(*log_, text); }

    std::shared_ptr<log_test::RecordingContext> log_;
    // Members are destroyed in reverse order, so the manager is declared ahead of the transport
    // that is built on it.
    std::unique_ptr<orvanta::ssh::ConnectionManager> manager_;
    std::shared_ptr<transport_test::TestSshContext> context_;
    std::shared_ptr<transport_test::TestTransportProtocol> transport_;
    std::unique_ptr<transport_test::MemoryPipe> pipe_;
    std::optional<transport_test::ThreadLogScope> threadLog_;
    std::shared_ptr<TestConnectionProtocol> protocol_;
    std::shared_ptr<TestChannel> channel_;
};

TEST_F(ConnectionOverTransportTest, ShortPayloadsAndForeignIdsAsThePeerSeesThem) {
    // The rows share one connection, so their order matters: the row that ends the connection has
    // to be the last.
    const struct {
        const char* name;
        Bytes payload;
        std::optional<Bytes> answer; // what the peer reads; none: nothing
        bool connected;              // the connection afterwards
    } rows[] = {
        {"ForeignIdUnimplemented", Bytes{85}, Bytes{3, 0, 0, 0, 0}, true},
        {"ShortDataDropped", Bytes{94, 0, 0}, std::nullopt, true},
        {"ShortSuccessOnlyLogged", Bytes{99, 0}, std::nullopt, true},
        {"ShortCloseDisconnects", Bytes{97, 0, 0}, transport_test::disconnectPayload(2, ""), false},
    };
    // The peer's list keeps growing, so this marks how much of it earlier rows account for. The
    // first row's answer is got[0] and read becomes 1; the two silent rows leave it at 1; the
    // disconnect is got[1].
    std::size_t read = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        feed(row.payload);
        const auto got = packets();
        if (row.answer) {
            ASSERT_EQ(got.size(), read + 1);
            if (row.connected) {
                EXPECT_EQ(got[read], *row.answer);
            } else {
                // The reason is 2; the text is the reader's message.
                ASSERT_GE(got[read].size(), 5u);
                // Five bytes are the message number and the four-byte reason code. The expected
                // payload was built with an empty text, so comparing whole packets would fail.
                EXPECT_EQ(Bytes(got[read].begin(), got[read].begin() + 5), Bytes(row.answer->begin(), row.answer->begin() + 5));
            }
            read = got.size();
        } else {
            EXPECT_EQ(got.size(), read);
        }
        EXPECT_EQ(transport_->isConnected(), row.connected);
    }
    EXPECT_TRUE(logged("Error processing channel data"));
    EXPECT_TRUE(logged("Connection task failed with an error"));
    // Only the end of the connection reached the channel: its forced close.
    EXPECT_EQ(channel_->calls(), std::vector<std::string>{"close-forced"});
}

} // namespace
