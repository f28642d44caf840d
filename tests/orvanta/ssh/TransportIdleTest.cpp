// Idle handling of the transport behind a clock the test turns: both time-outs
// with their ">" edge, the bound on a re-key's NEWKEYS, keep-alive spacing, a
// keep-alive that cannot be written, the active service's tick, and which
// traffic counts as activity.
#include "common/ssh/components/SshCipher.hpp"
#include "common/ssh/components/SshHmac.hpp"
#include "common/ssh/compression/SshCompression.hpp"
#include "orvanta/nio/ConnectRequestFuture.hpp"
#include "orvanta/ssh/PacketCodec.hpp"
#include "orvanta/ssh/Service.hpp"
#include "orvanta/ssh/SshKeyExchange.hpp"
#include "orvanta/ssh/TransportProtocol.hpp"
#include "orvanta/ssh/TransportProtocolSupport.hpp"
#include "orvanta/ssh/TransportTestSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using orvanta::ssh::PacketDirection;
using orvanta::ssh::TransportProtocol;
using orvanta::ssh::TransportState;
using transport_test::Bytes;
using transport_test::MemoryPipe;
using transport_test::TestKeyExchange;
using transport_test::operator+;

// Claims ids below 30 and above 49 by answering true, and leaves 30 to 49, the range of the
// key-exchange methods, to the transport. The connection hooks are empty because these tests read
// state from the transport and bytes from the pipe.
class IdleTransport final : public TransportProtocol {
public:
    using TransportProtocol::TransportProtocol;
    void onConnected() override {}
    bool processTransportMessage(int32_t id, const Bytes&) override { return id < 30 || id > 49; }
    void disconnected() override {}
    void onDisconnected() override {}
    std::string getName() override { return "transport-idle-test"; }
};

// A service with an idle period of its own; its tick answers what the test set.
class TickingService final : public orvanta::ssh::Service {
public:
    TickingService(int32_t period, bool answer) : period_(period), answer_(answer) {}
    std::string getIdleLog() override { return "ticking"; }
    int32_t getIdleTimeoutSeconds() override { return period_; }
    // Counts the call whatever it answers. With answer_ false the transport's idle() is false with
    // or without a tick, so only ticks shows whether the service was asked.
    bool idle() override {
        ticks++;
        return answer_;
    }
    bool processMessage(const Bytes&) override { return false; }
    void stop() override {}
    int ticks = 0;

private:
    const int32_t period_;
    const bool answer_;
};

// A server KEXINIT laid out by hand: id 20, a cookie of sixteen bytes of 1, ten name-lists, the
// first_kex_packet_follows byte and the reserved word, both 0. Each algorithm list holds one name,
// so negotiation has one possible outcome; the two language lists are empty.
Bytes kexInit() {
    Bytes out{20};
    out.insert(out.end(), 16, 1);
    for (const char* list : {"test-kex@zentrope.dev", "ssh-ed25519", "aes128-ctr", "aes128-ctr", "hmac-sha2-256",
                             "hmac-sha2-256", "none", "none", "", ""})
        out = out + transport_test::sshString(list);
    out.push_back(0);
    transport_test::putUint32(out, 0);
    return out;
}

Bytes frame(const Bytes& payload) { return transport_test::frame(payload); }

// How far reach() drives a fresh transport. At FIRST_EXCHANGE the server's line was read but not
// its KEXINIT; REKEY and CLOSED both pass through CONNECTED, so they start from a completed first
// exchange.
enum class Stage { IDENTIFYING, FIRST_EXCHANGE, CONNECTED, REKEY, CLOSED };

class TransportIdleTest : public testing::Test {
protected:
    void SetUp() override {
        // The method's values are static and outlive a fixture, so they are set again for each
        // transport. The clock is not set back: a test that calls SetUp() for a further row goes
        // on from a later time, so expectations must rest on differences.
        TestKeyExchange::fixedSecret = {0x5a, 0x01, 0x02, 0x03};
        TestKeyExchange::fixedHash = Bytes(32, 0x3c);
        TestKeyExchange::verifyHostKey = false;
        context_ = std::make_shared<transport_test::TestSshContext>();
        transport_ = std::make_shared<IdleTransport>(
            context_, std::make_shared<orvanta::nio::ConnectRequestFuture>("127.0.0.1"), [this] { return now_.load(); });
        pipe_ = std::make_unique<MemoryPipe>(transport_);
    }
    // Tests that loop over rows call this before SetUp(), so the previous transport is closed
    // before its pointer is replaced. The framework's own call then closes the last one, which a
    // time-out may already have closed.
    void TearDown() override { transport_->kill(); }

    // The clock counts milliseconds, so advance(30) adds 30000. The transport reads now_ through
    // the lambda given in SetUp(), and nothing really waits.
    void advance(int64_t seconds) { now_ += seconds * 1000; }

    // Brings the transport to the stage. After the first exchange our packets
    // go out without keys again, so the test reads them as they are.
    void reach(Stage stage) {
        pipe_->connect();
        if (stage == Stage::IDENTIFYING) return mark();
        pipe_->feed("SSH-2.0-Peer_1.0\r\n");
        if (stage == Stage::FIRST_EXCHANGE) return mark();
        pipe_->feed(frame(kexInit()));
        // The reply makes the transport write its NEWKEYS, and with that its outgoing side
        // switches to keys. The server's NEWKEYS, fed next, switches the incoming side and
        // completes the exchange.
        pipe_->feed(frame({TestKeyExchange::REPLY}));
        pipe_->feed(frame({21}), false);
        // Incoming keys are dropped at once so that the next frame() can be read as plain bytes.
        // The outgoing ones go only after the flush, so whatever was still queued leaves before
        // the mark.
        transport_->keyExchange().installKeys(PacketDirection::INCOMING, nullptr, nullptr, nullptr);
        pipe_->flush();
        transport_->keyExchange().installKeys(PacketDirection::OUTGOING, nullptr, nullptr, nullptr);
        // A failing ASSERT here leaves reach() only, not the calling test, and the mark is then
        // not moved.
        ASSERT_EQ(transport_->getTransportState(), TransportState::STATE_CONNECTED);
        if (stage == Stage::REKEY) {
            // This KEXINIT is written before mark(), so sent() leaves it out and a row in which
            // nothing happens can expect no packets at all.
            transport_->testStartKeyExchange();
            pipe_->flush(); // our KEXINIT; the peer never answers
        }
        if (stage == Stage::CLOSED) transport_->kill();
        mark();
    }
    void mark() { mark_ = pipe_->output().size(); }
    // Our packets since the mark, flushed first.
    std::vector<Bytes> sent() {
        pipe_->flush();
        // Parses from the mark to the end, so the mark must lie on a packet boundary with plain
        // packets after it. The mark stays where it is: a second call returns the earlier packets
        // again.
        return transport_test::readOutput(Bytes(pipe_->output().begin() + static_cast<std::ptrdiff_t>(mark_),
                                                pipe_->output().end()))
            .packets;
    }
    int sentIgnores() {
        int n = 0;
        // The empty check stands first so that p[0] is not read from an empty payload. As sent()
        // goes back to the mark each time, the result is a running total.
        for (const auto& p : sent()) n += !p.empty() && p[0] == 2;
        return n;
    }

public: // the rows of a table reach the fixture
    std::atomic<int64_t> now_{1'000'000};
    std::shared_ptr<transport_test::TestSshContext> context_;
    std::shared_ptr<IdleTransport> transport_;
    std::unique_ptr<MemoryPipe> pipe_;
    std::size_t mark_ = 0;
};

TEST_F(TransportIdleTest, TimeOutsTripOnlyPastTheirSecondsAndOnlyInTheirStates) {
    const std::string unauthenticated = "Remote exceeded idle timeout of 30 seconds for unauthenticated connections";
    const std::string authenticated = "Remote exceeded idle timeout of 600 seconds for authenticated connections";
    const auto unanswered = [](int64_t ms) {
        return "The server did not answer within " + std::to_string(ms) + " ms: key exchange";
    };
    struct Row {
        const char* name;
        Stage stage;
        int32_t connectionTimeout; // IdleConnectionTimeout; the authentication one stays 30
        int32_t replyTimeout;      // ReplyTimeout, seconds
        int64_t quiet;             // seconds
        // What idle() must return: true when the connection is finished, either by a time-out
        // found in this call or because it was closed before.
        bool answer;
        int32_t reason;                        // of the DISCONNECT
        std::optional<std::string> disconnect; // its text, none when nothing is sent
    };
    // An idle time-out trips only when exceeded (30 s stays, 31 s trips), the reply bound as soon
    // as it is reached. The reply bound is for a re-key alone: 29 s passes in a first exchange
    // with a bound of 5. A reply time-out of 0 falls back on the idle one, so 600 s gives reason 2
    // and 600000 ms. With 5000 s as the bound, the idle time-out comes first at 601 s and gives
    // reason 11.
    const Row rows[] = {
        {"identifying, 30 s", Stage::IDENTIFYING, 600, 30, 30, false, 0, std::nullopt},
        {"identifying, 31 s", Stage::IDENTIFYING, 600, 30, 31, true, 11, unauthenticated},
        {"first exchange, 30 s", Stage::FIRST_EXCHANGE, 600, 30, 30, false, 0, std::nullopt},
        {"first exchange, 31 s", Stage::FIRST_EXCHANGE, 600, 30, 31, true, 11, unauthenticated},
        {"first exchange, past the reply bound", Stage::FIRST_EXCHANGE, 600, 5, 29, false, 0, std::nullopt},
        {"connected, 600 s", Stage::CONNECTED, 600, 30, 600, false, 0, std::nullopt},
        {"connected, 601 s", Stage::CONNECTED, 600, 30, 601, true, 11, authenticated},
        {"connected, switched off", Stage::CONNECTED, 0, 30, 100000, false, 0, std::nullopt},
        {"connected, past the reply bound", Stage::CONNECTED, 600, 30, 100, false, 0, std::nullopt},
        {"re-key, within the reply bound", Stage::REKEY, 600, 30, 29, false, 0, std::nullopt},
        {"re-key, at the reply bound", Stage::REKEY, 600, 30, 30, true, 2, unanswered(30000)},
        {"re-key, no reply bound: within the idle one", Stage::REKEY, 600, 0, 599, false, 0, std::nullopt},
        {"re-key, no reply bound: at the idle one", Stage::REKEY, 600, 0, 600, true, 2, unanswered(600000)},
        {"re-key, idle past a longer reply bound", Stage::REKEY, 600, 5000, 601, true, 11, authenticated},
        {"re-key, both switched off", Stage::REKEY, 0, 0, 100000, false, 0, std::nullopt},
        {"closed", Stage::CLOSED, 600, 30, 0, true, 0, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        SetUp();
        // SetUp() made a new context, so these settings must come after it; the values of the row
        // before are gone with the old one.
        context_->setIdleConnectionTimeoutSeconds(row.connectionTimeout);
        context_->setReplyTimeoutSeconds(row.replyTimeout);
        reach(row.stage);
        advance(row.quiet);
        EXPECT_EQ(transport_->idle(), row.answer);
        const auto packets = sent();
        if (row.disconnect) {
            ASSERT_EQ(packets.size(), 1u);
            EXPECT_EQ(packets[0], transport_test::disconnectPayload(row.reason, *row.disconnect));
            EXPECT_FALSE(transport_->isConnected());
        } else {
            EXPECT_TRUE(packets.empty());
        }
    }
}

// The bound counts from our last key-exchange message: what the server sends
// meanwhile does not move it, our next message of the exchange does, and the
// server's NEWKEYS ends it.
TEST_F(TransportIdleTest, AReKeyBoundCountsFromOurLastKeyExchangeMessage) {
    const std::string unanswered = "The server did not answer within 30000 ms: key exchange";
    struct Row {
        const char* name;
        std::function<void(TransportIdleTest&)> at20; // 20 s into the re-key
        bool ended;                                    // by 30 s
    };
    // Each act happens at 20 s and idle() is asked at 30 s. If the act leaves the bound alone, 30
    // s have passed and it trips; our NEWKEYS restarts it at 20 s, so only 10 s count. The DEBUG
    // payload is a zero flag and two empty strings.
    const Row rows[] = {
        {"nothing", [](TransportIdleTest&) {}, true},
        {"an IGNORE", [](TransportIdleTest& t) { t.pipe_->feed(frame({2, 0, 0, 0, 0})); }, true},
        {"a DEBUG", [](TransportIdleTest& t) { t.pipe_->feed(frame({4, 0, 0, 0, 0, 0, 0, 0, 0, 0})); }, true},
        {"the server's reply, which our NEWKEYS answers",
         [](TransportIdleTest& t) {
             t.pipe_->feed(frame(kexInit()));
             t.pipe_->feed(frame({TestKeyExchange::REPLY}));
             // Our packets after our NEWKEYS read as they are again.
             t.transport_->keyExchange().installKeys(PacketDirection::OUTGOING, nullptr, nullptr, nullptr);
         },
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        SetUp();
        reach(Stage::REKEY);
        advance(20);
        row.at20(*this);
        // Skips what the act itself made us write, such as our NEWKEYS, so that sent() shows the
        // time-out's DISCONNECT or nothing.
        mark();
        advance(10);
        EXPECT_EQ(transport_->idle(), row.ended);
        const auto packets = sent();
        if (row.ended) {
            ASSERT_EQ(packets.size(), 1u);
            EXPECT_EQ(packets[0], transport_test::disconnectPayload(2, unanswered));
        } else {
            EXPECT_TRUE(packets.empty());
            EXPECT_TRUE(transport_->isConnected());
            // 10 s and 20 s more make 30 s since our NEWKEYS: the bound still runs, only from a
            // later start.
            advance(20);
            EXPECT_TRUE(transport_->idle()) << "30 s after our NEWKEYS";
        }
    }
    // The server's NEWKEYS ends the wait, though the exchange has not completed.
    TearDown();
    SetUp();
    reach(Stage::REKEY);
    pipe_->feed(frame(kexInit()));
    pipe_->feed(frame({TestKeyExchange::REPLY}), false); // our NEWKEYS stays queued
    pipe_->feed(frame({21}), false);
    ASSERT_EQ(transport_->getTransportState(), TransportState::STATE_KEY_EXCHANGE);
    // 100 s is far past the 30 s bound, so idle() would answer true if the wait still ran, yet
    // well within the 600 s idle time-out, which must not blur the result.
    advance(100);
    EXPECT_FALSE(transport_->idle());
    EXPECT_TRUE(transport_->isConnected());
}

TEST_F(TransportIdleTest, KeepAlivesAreSpacedByTheIntervalAndDoNotPostponeTheTimeOut) {
    context_->setSendIgnorePacketOnIdle(true);
    reach(Stage::CONNECTED);
    // A keep-alive goes out when more than 30 s have passed since the last activity or the last
    // keep-alive: at 31, not yet at 61, which is 30 s later, but at 62, and then at 93.
    const struct {
        int64_t at; // seconds since the last activity
        int ignores; // keep-alives written so far
    } steps[] = {{30, 0}, {31, 1}, {45, 1}, {61, 1}, {62, 2}, {92, 2}, {93, 3}};
    int64_t elapsed = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.at);
        // The steps give absolute times while the clock moves by differences: from 31 to 45 it
        // advances 14 s.
        advance(step.at - elapsed);
        elapsed = step.at;
        EXPECT_FALSE(transport_->idle());
        EXPECT_EQ(sentIgnores(), step.ignores);
    }
    advance(601 - elapsed);
    EXPECT_TRUE(transport_->idle());
    const auto packets = sent();
    ASSERT_FALSE(packets.empty());
    // sent() still returns the earlier keep-alives, so only the last packet is compared.
    EXPECT_EQ(packets.back(),
              transport_test::disconnectPayload(
                  11, "Remote exceeded idle timeout of 600 seconds for authenticated connections"));
}

TEST_F(TransportIdleTest, AKeepAliveThatCannotBeWrittenClosesTheConnection) {
    context_->setSendIgnorePacketOnIdle(true);
    context_->setKeepAliveDataMaxLength(-1);
    reach(Stage::CONNECTED);
    advance(31);
    // The failure shows at the write, not here: idle() still answers false, the flush then finds
    // the keep-alive cannot be written, and only the next idle() answers true.
    EXPECT_FALSE(transport_->idle());
    pipe_->flush();
    EXPECT_FALSE(transport_->isConnected());
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(transport_->idle()) << "closed: the manager may forget it";
}

TEST_F(TransportIdleTest, TheActiveServiceTicksOncePerItsPeriodAndItsAnswerIsPassedOn) {
    for (const bool answer : {false, true}) {
        SCOPED_TRACE(answer);
        TearDown();
        SetUp();
        reach(Stage::CONNECTED);
        auto service = std::make_shared<TickingService>(5, answer);
        transport_->setActiveService(service);
        // With a period of 5 s the tick comes when the period is reached: none at 4 s, one at 5 s,
        // none at 9 s. The last call answers false even after an earlier true, since without a
        // tick the service has no say.
        advance(4);
        EXPECT_FALSE(transport_->idle());
        EXPECT_EQ(service->ticks, 0);
        advance(1);
        EXPECT_EQ(transport_->idle(), answer);
        EXPECT_EQ(service->ticks, 1);
        advance(4);
        EXPECT_FALSE(transport_->idle());
        EXPECT_EQ(service->ticks, 1) << "the period counts from the last tick";
        transport_->setActiveService(nullptr);
    }
}

TEST_F(TransportIdleTest, IncomingMessagesAndGeneralPostsAreActivityKeepAlivesAndDisconnectsAreNot) {
    struct Row {
        const char* name;
        std::function<void(TransportIdleTest&)> act;
        bool activity;
    };
    const Row rows[] = {
        {"an incoming IGNORE", [](TransportIdleTest& t) { t.pipe_->feed(frame({2, 0, 0, 0, 0})); }, true},
        {"a general post",
         [](TransportIdleTest& t) {
             t.transport_->postMessage(std::make_shared<TransportProtocol::UnimplementedMessage>(1));
         },
         true},
        {"the keep-alive",
         [](TransportIdleTest& t) { t.transport_->postMessage(t.transport_->getKeepAliveMessage()); }, false},
        {"a DISCONNECT",
         [](TransportIdleTest& t) {
             t.transport_->postMessage(
                 std::make_shared<TransportProtocol::DisconnectMessage>(t.transport_, 11, "not written"));
         },
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        SetUp();
        reach(Stage::CONNECTED);
        // 590 s and 11 s make 601 s, past the time-out of 600, unless the act restarted the count
        // and left only 11 s. So a true from idle() means that the act was not activity.
        advance(590);
        row.act(*this);
        advance(11); // 601 since the exchange, 11 since the act
        EXPECT_EQ(transport_->idle(), !row.activity);
    }
}

} // namespace
