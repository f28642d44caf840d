// Two transports in memory keyed alike in opposite directions through the
// test seam, as the new-keys step will key them.
#include "orvanta/ssh/TransportProtocol.hpp"

#include "KeyedPacketSupport.hpp"
#include "TransportProtocolSupport.hpp"
#include "common/zlib/OpenSSHZLibCompression.hpp"
#include "common/zlib/ZLibCompression.hpp"
#include "orvanta/ssh/ByteArrayMessage.hpp"
#include "orvanta/ssh/PacketCodec.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

namespace orvanta::ssh {
namespace {

using keyed_test::Kind;
using keyed_test::makeCipher;
using keyed_test::makeMac;
using keyed_test::SUITES;
using transport_test::Bytes;
using transport_test::bytesOf;
using transport_test::MemoryPipe;
using transport_test::TestTransportProtocol;
using transport_test::operator+;
using common::ssh::components::SshCipher;

// CR LF ends an identification line in the protocol, so it belongs to the bytes fed.
constexpr const char* PEER_LINE = "SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n";
// The one message number the recording service is registered for in open(), and the first byte of
// the payloads meant to reach it.
constexpr uint8_t SERVICE_ID = 94;

// One side under test. Its output collects in its own pipe, and a test carries the bytes to the
// other side by hand, which leaves room to change them on the way.
struct End {
    std::shared_ptr<TestTransportProtocol> transport;
    std::unique_ptr<MemoryPipe> pipe;
    std::shared_ptr<transport_test::RecordingService> service;
    // Also serves as a read mark: takeOutput moves it to the end of the output each time.
    std::size_t lineBytes = 0; // our identification line at the start of the output
};

// The ends of a test share one log, manager and context. They are kept until TearDown, which shuts
// all of them down, also those a test has already seen closed.
class KeyedTransportTest : public testing::Test {
protected:
    void SetUp() override {
        // Static, so the number goes on from test to test and each manager gets its own name:
        // keyed-memory-0, then keyed-memory-1.
        static std::atomic<int> managers{0};
        log_ = std::make_shared<log_test::RecordingContext>(common::logger::LogLevel::DEBUG);
        manager_ = std::make_unique<ConnectionManager>("keyed-memory-" + std::to_string(managers++), log_);
        context_ = std::make_shared<transport_test::TestSshContext>();
        threadLog_.emplace(log_);
    }
    void TearDown() override {
        // All ends are killed before the first wait, so they can shut down side by side. The wait
        // then asks that each has reported its disconnect, and that the count stands at one.
        for (auto& end : ends_) end->transport->kill();
        for (auto& end : ends_)
            EXPECT_TRUE(testsupport::eventually([&] { return end->transport->onDisconnectedCalls.load() == 1; }));
        threadLog_.reset();
    }

    // A transport with both lines through.
    End& open() {
        auto end = std::make_unique<End>();
        end->transport = std::make_shared<TestTransportProtocol>(
            context_, std::make_shared<orvanta::nio::ConnectRequestFuture>("127.0.0.1"), *manager_);
        // The service is in place before the pipe delivers any bytes, so a message cannot arrive
        // without a receiver for it.
        end->service = std::make_shared<transport_test::RecordingService>(std::set<int32_t>{SERVICE_ID});
        end->transport->setActiveService(end->service);
        end->pipe = std::make_unique<MemoryPipe>(end->transport);
        end->pipe->connect();
        end->pipe->feed(PEER_LINE);
        EXPECT_TRUE(end->transport->isRemoteVersionAccepted());
        // Measured after both lines are through, so that takeOutput starts at the first packet
        // byte.
        end->lineBytes = end->pipe->output().size();
        // The vector holds pointers, so the references handed out stay valid when a later open()
        // makes it grow. The tests rely on this by holding a sender while opening a receiver.
        ends_.push_back(std::move(end));
        return *ends_.back();
    }
    // What the end wrote after its line, taken so the next call sees only new bytes.
    static Bytes takeOutput(End& end) {
        const Bytes& out = end.pipe->output();
        Bytes sent(out.begin() + static_cast<std::ptrdiff_t>(end.lineBytes), out.end());
        end.lineBytes = out.size();
        return sent;
    }
    // Flushing straight after posting puts the packet into the pipe's output before this returns,
    // so takeOutput can follow at once.
    static void send(End& end, const Bytes& payload) {
        end.transport->postMessage(std::make_shared<ByteArrayMessage>(payload));
        end.pipe->flush();
    }
    bool loggedEnding(const std::string& text) {
        for (const auto& e : log_->entries())
            if (e.message.rfind("Transport error ", 0) == 0 && e.message.ends_with(text)) return true;
        return false;
    }

    std::shared_ptr<log_test::RecordingContext> log_;
    std::unique_ptr<ConnectionManager> manager_;
    std::shared_ptr<transport_test::TestSshContext> context_;
    // Declared after manager_ and therefore destroyed before it: the transports were constructed
    // with a reference to that manager.
    std::vector<std::unique_ptr<End>> ends_;
    std::optional<transport_test::ThreadLogScope> threadLog_;
};

// The first byte is overwritten with the message number, so the size must be at least 1; a size of
// 1 gives the number alone.
Bytes servicePayload(std::size_t size) {
    Bytes payload = keyed_test::pattern(size, 3, 11);
    payload[0] = SERVICE_ID;
    return payload;
}

TEST_F(KeyedTransportTest, EachFormatCarriesPacketsFromOneTransportToTheOther) {
    for (const auto& suite : SUITES) {
        SCOPED_TRACE(suite.name);
        End& sender = open();
        End& receiver = open();
        // Each side gets its own cipher and MAC objects. They agree because the factories use the
        // same keys, and the null last argument leaves compression out.
        sender.transport->keyExchange().installKeys(
            PacketDirection::OUTGOING, makeCipher(suite.kind, SshCipher::ENCRYPT_MODE), makeMac(suite.kind), nullptr);
        receiver.transport->keyExchange().installKeys(
            PacketDirection::INCOMING, makeCipher(suite.kind, SshCipher::DECRYPT_MODE), makeMac(suite.kind), nullptr);
        // A lone message number, a payload of many blocks and a short one go through the same
        // keys, so cipher state and sequence number have to carry over from packet to packet.
        const std::vector<Bytes> payloads = {servicePayload(1), servicePayload(5000), servicePayload(33)};
        for (const auto& payload : payloads) send(sender, payload);
        const Bytes wire = takeOutput(sender);
        receiver.pipe->feedBytewise(wire);
        // An assertion, since comparing the lists makes sense only once all the payloads have
        // arrived.
        ASSERT_TRUE(testsupport::eventually([&] { return receiver.service->received().size() == payloads.size(); }));
        EXPECT_EQ(receiver.service->received(), payloads);
        EXPECT_TRUE(receiver.transport->isConnected());
        EXPECT_EQ(receiver.pipe->unread(), 0u);
    }
}

TEST_F(KeyedTransportTest, ACorruptPacketDispatchesNothingAndDisconnectsWithReason2) {
    const Bytes applicationError = transport_test::disconnectPayload(2, "The application encountered an error");
    for (const auto& suite : SUITES) {
        SCOPED_TRACE(suite.name);
        End& sender = open();
        End& receiver = open();
        sender.transport->keyExchange().installKeys(
            PacketDirection::OUTGOING, makeCipher(suite.kind, SshCipher::ENCRYPT_MODE), makeMac(suite.kind), nullptr);
        receiver.transport->keyExchange().installKeys(
            PacketDirection::INCOMING, makeCipher(suite.kind, SshCipher::DECRYPT_MODE), makeMac(suite.kind), nullptr);
        send(sender, servicePayload(60));
        Bytes wire = takeOutput(sender);
        // Length field and encrypted body stay intact, so the packet is framed properly and the
        // refusal has to come from the authentication check.
        wire[wire.size() - 1] ^= 0x40; // the last byte of the MAC or tag
        // The captured text is thrown away; this just keeps the expected error out of the test's
        // own output.
        testing::internal::CaptureStderr();
        receiver.pipe->feed(wire);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(receiver.transport->getTransportState(), TransportState::STATE_CLOSED);
        // The receiver's outgoing direction was never keyed, so its DISCONNECT leaves unencrypted
        // and can be compared byte for byte.
        EXPECT_EQ(receiver.pipe->peer().packets, std::vector<Bytes>{applicationError});
        EXPECT_TRUE(receiver.service->received().empty());
        // The text depends on who checks: ChaCha20-Poly1305 verifies its own tag, while the four
        // suites with a separate MAC share one message.
        EXPECT_TRUE(loggedEnding(suite.kind == Kind::GCM_256              ? ""
                                 : suite.kind == Kind::CHACHA20_POLY1305 ? "Corrupt authentication tag"
                                                                          : "Corrupt Mac on input"));
    }
}

// Both variants come back as the base type, so callers install either the same way. The two ends
// of a stream need the same variant with opposite types.
std::unique_ptr<common::zlib::ZLibCompression> compression(bool delayed, int32_t type) {
    std::unique_ptr<common::zlib::ZLibCompression> z;
    if (delayed) z = std::make_unique<common::zlib::OpenSSHZLibCompression>();
    else z = std::make_unique<common::zlib::ZLibCompression>();
    z->init(type, 6);
    return z;
}

TEST_F(KeyedTransportTest, AnInflationBombEndsTheConnectionWithReason2) {
    End& receiver = open();
    // With neither cipher nor MAC installed, a plainly framed packet is valid input and reaches
    // the inflater directly.
    receiver.transport->keyExchange().installKeys(PacketDirection::INCOMING, nullptr, nullptr,
                                                  compression(false, common::zlib::ZLibCompression::INFLATER));
    auto deflater = compression(false, common::zlib::ZLibCompression::DEFLATER);
    // One MiB of almost nothing but zeros deflates to about a thousandth of its size. The packet
    // is thus small enough for the length check, and the refusal must come while it is being
    // inflated.
    Bytes zeros(1 << 20, 0);
    // Gives the payload the service's number, so that, were it let through, it would show up in
    // the final check on the service.
    zeros[0] = SERVICE_ID;
    const Bytes bomb = deflater->compress(zeros, 0, zeros.size());
    testing::internal::CaptureStderr();
    receiver.pipe->feed(transport_test::frame(bomb));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(receiver.transport->getTransportState(), TransportState::STATE_CLOSED);
    EXPECT_EQ(receiver.pipe->peer().packets,
              std::vector<Bytes>{transport_test::disconnectPayload(2, "The application encountered an error")});
    EXPECT_TRUE(loggedEnding("Failed to uncompress."));
    EXPECT_TRUE(receiver.service->received().empty());
}

TEST_F(KeyedTransportTest, DelayedZlibWaitsForPostAuthCompressionThenRunsFromTheNextPacket) {
    End& sender = open();
    End& receiver = open();
    sender.transport->keyExchange().installKeys(PacketDirection::OUTGOING, nullptr, nullptr,
                                                compression(true, common::zlib::ZLibCompression::DEFLATER));
    receiver.transport->keyExchange().installKeys(PacketDirection::INCOMING, nullptr, nullptr,
                                                  compression(true, common::zlib::ZLibCompression::INFLATER));
    auto& codec = sender.transport->getCodec();
    // Installing a delayed compressor does not yet hand it to the codec, which still reports none.
    EXPECT_EQ(codec.getCompression(PacketDirection::OUTGOING), nullptr);
    EXPECT_EQ(receiver.transport->getCodec().getCompression(PacketDirection::INCOMING), nullptr);

    const Bytes payload = servicePayload(3000);
    send(sender, payload);
    const Bytes plain = takeOutput(sender);
    const auto before = transport_test::readOutput(plain);
    ASSERT_EQ(before.packets.size(), 1u);
    EXPECT_EQ(before.packets[0], payload) << "sent as it is";
    // The plain packet must be read before the receiver switches over; afterwards its bytes would
    // be taken for compressed data.
    receiver.pipe->feed(plain);

    sender.transport->keyExchange().enablePostAuthCompression();
    receiver.transport->keyExchange().enablePostAuthCompression();
    auto* installed = codec.getCompression(PacketDirection::OUTGOING);
    ASSERT_NE(installed, nullptr);
    EXPECT_EQ(installed->getAlgorithm(), "zlib@openssh.com");
    // The pointer must stay the same because a zlib stream runs across packets: a fresh compressor
    // would break off the stream the peer is inflating.
    sender.transport->keyExchange().enablePostAuthCompression();
    EXPECT_EQ(codec.getCompression(PacketDirection::OUTGOING), installed) << "a second call changes nothing";

    // Two packets, so the inflater has to continue its stream from the first into the second.
    send(sender, payload);
    send(sender, payload);
    const Bytes wire = takeOutput(sender);
    const auto after = transport_test::readOutput(wire);
    ASSERT_EQ(after.packets.size(), 2u);
    // The filler repeats after 256 bytes, so 3000 bytes shrink well below the bound of 3000 / 4 =
    // 750.
    EXPECT_LT(after.packets[0].size(), payload.size() / 4) << "compressed";
    receiver.pipe->feed(wire);
    // Three in all: the one sent plain and the two sent compressed.
    ASSERT_TRUE(testsupport::eventually([&] { return receiver.service->received().size() == 3; }));
    EXPECT_EQ(receiver.service->received(), (std::vector<Bytes>{payload, payload, payload}));

    // Once enabled, a delayed compressor installed later is used at once.
    sender.transport->keyExchange().installKeys(PacketDirection::OUTGOING, nullptr, nullptr,
                                                compression(true, common::zlib::ZLibCompression::DEFLATER));
    EXPECT_NE(codec.getCompression(PacketDirection::OUTGOING), nullptr);
    EXPECT_NE(codec.getCompression(PacketDirection::OUTGOING), installed);
}

} // namespace
} // namespace orvanta::ssh
