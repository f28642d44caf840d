// Re-keying in memory against a peer of the test's own that keys its codec
// with keys derived independently (RFC 4253 section 7.2 over OpenSSL): each way
// an exchange starts, the general queue held until its completion, new K and H
// under the first session identifier, strict resets at every NEWKEYS; a
// DISCONNECT that no re-key holds back; and the host key a re-key must present.
#include "common/logger/Log.hpp"
#include "common/publickey/SshKeyPairGenerator.hpp"
#include "common/publickey/SshPrivateKeyFile.hpp"
#include "common/publickey/SshPrivateKeyFileFactory.hpp"
#include "common/publickey/SshPublicKeyFile.hpp"
#include "common/publickey/SshPublicKeyFileFactory.hpp"
#include "common/ssh/components/SshCipher.hpp"
#include "common/ssh/components/SshHmac.hpp"
#include "common/ssh/components/SshKeyPair.hpp"
#include "common/ssh/components/SshPublicKey.hpp"
#include "common/util/ByteBuffer.hpp"
#include "common/util/Errors.hpp"
#include "orvanta/nio/ConnectRequestFuture.hpp"
#include "orvanta/ssh/DisconnectReasons.hpp"
#include "orvanta/ssh/PacketCodec.hpp"
#include "orvanta/ssh/SshKeyExchange.hpp"
#include "orvanta/ssh/TransportProtocol.hpp"
#include "orvanta/ssh/TransportProtocolSupport.hpp"
#include "orvanta/ssh/TransportTestSupport.hpp"

#include "../../common/logger/LogTestSupport.hpp"
#include "../../common/util/CommandSupport.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using orvanta::ssh::PacketCodec;
using orvanta::ssh::PacketDirection;
using orvanta::ssh::TransportProtocol;
using orvanta::ssh::TransportState;
using transport_test::Bytes;
using transport_test::MemoryPipe;
using transport_test::TestKeyExchange;
using transport_test::operator+;
using transport_test::sshString;

// The key exchange runs for real; the other ids are consumed by the hook. The
// verified host key is recorded after each exchange, as the client does.
class RekeyTransport final : public TransportProtocol {
public:
    using TransportProtocol::TransportProtocol;
    void onConnected() override {}
    bool processTransportMessage(int32_t id, const Bytes&) override { return id < 30 || id > 49; }
    void disconnected() override {}
    void onDisconnected() override {}
    std::string getName() override { return "transport-rekey-test"; }
    void keysInUse(const std::shared_ptr<orvanta::ssh::SshKeyExchange>&) override {
        keyExchange().setHostKey(keyExchange().getVerifiedHostKey());
    }
    // After the exchange's completion: counted, with what the hook was told and found.
    void keyExchangeCompleted(bool first) override {
        completions++;
        if (first) firstCompletions++;
        if (getTransportState() == orvanta::ssh::TransportState::STATE_CONNECTED) completedConnected++;
    }
    // The re-key hook: every exchange of ours starts here, whatever started it.
    void sendKeyExchangeInit() override {
        starts++;
        TransportProtocol::sendKeyExchangeInit();
    }
    std::atomic<int> completions{0};
    std::atomic<int> firstCompletions{0};
    std::atomic<int> completedConnected{0};
    std::atomic<int> starts{0};
};

Bytes kexInit(bool strict, const std::string& hostKeys = "ssh-ed25519") {
    Bytes out{20};
    out.insert(out.end(), 16, 2);
    const std::string kex = std::string("test-kex@zentrope.dev") + (strict ? ",kex-strict-s-v00@openssh.com" : "");
    for (const std::string& list : {kex, hostKeys, std::string("aes128-ctr"), std::string("aes128-ctr"),
                                    std::string("hmac-sha2-256"), std::string("hmac-sha2-256"), std::string("none"),
                                    std::string("none"), std::string(), std::string()})
        out = out + sshString(list);
    out.push_back(0);
    transport_test::putUint32(out, 0);
    return out;
}

Bytes sha256(const Bytes& data) {
    Bytes out(32);
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
    return out;
}

// K (mpint body), H and the session identifier give one key.
Bytes derive(const Bytes& k, const Bytes& h, const Bytes& sessionId, char letter, std::size_t length) {
    Bytes mpintK;
    transport_test::putUint32(mpintK, k.size());
    mpintK = mpintK + k;
    Bytes material = sha256(mpintK + h + Bytes{static_cast<uint8_t>(letter)} + sessionId);
    while (material.size() < length) material = material + sha256(mpintK + h + material);
    material.resize(length);
    return material;
}

// The server's side: its own codec, keyed at each NEWKEYS in each direction
// from the exchange's K and H and the session identifier it keeps.
class Peer {
public:
    Peer(MemoryPipe& pipe, std::shared_ptr<orvanta::ssh::SshContext> context, bool strict)
        : pipe_(pipe), context_(std::move(context)), strict_(strict) {}

    // The K and H that the next NEWKEYS of each direction switches to.
    void expectKeys(Bytes k, Bytes h) {
        if (sessionId_.empty()) sessionId_ = h;
        pendingIn_ = Keys{k, h};
        pendingOut_ = Keys{std::move(k), std::move(h)};
    }
    // Our packets written since the last call; NEWKEYS switches the keys under which the rest is read.
    std::vector<Bytes> read() {
        const Bytes& out = pipe_.output();
        if (consumed_ == 0 && out.size() >= 4 && Bytes(out.begin(), out.begin() + 4) == transport_test::bytesOf("SSH-"))
            while (consumed_ < out.size() && out[consumed_++] != '\n') {
            }
        std::vector<Bytes> payloads;
        while (consumed_ < out.size()) {
            common::util::ByteBuffer buffer(out.size() - consumed_);
            buffer.put(Bytes(out.begin() + static_cast<std::ptrdiff_t>(consumed_), out.end()));
            buffer.flip();
            const auto packet = codec_.decode(buffer);
            consumed_ += buffer.position();
            if (!packet) break;
            sizes.push_back(buffer.position());
            payloads.push_back(packet->payload);
            if (packet->payload == Bytes{21}) install(PacketDirection::INCOMING);
        }
        return payloads;
    }
    // One packet of ours to the transport, then its output written.
    void send(const Bytes& payload, bool flush = true) { pipe_.feed(seal(payload), flush); }
    Bytes seal(const Bytes& payload) {
        common::util::ByteBuffer buffer(payload.size() + 256);
        buffer.put(payload);
        buffer.flip();
        codec_.encode(buffer);
        buffer.flip();
        const auto bytes = buffer.remainingBytes();
        Bytes sealed(bytes.begin(), bytes.end());
        if (payload == Bytes{21}) install(PacketDirection::OUTGOING);
        return sealed;
    }

    std::vector<std::size_t> sizes; // on the wire, of each packet read

private:
    struct Keys {
        Bytes k, h;
    };
    void install(PacketDirection direction) {
        auto& pending = direction == PacketDirection::INCOMING ? pendingIn_ : pendingOut_;
        ASSERT_TRUE(pending.has_value()) << "a NEWKEYS the test did not expect";
        const auto key = [&](char letter, std::size_t n) { return derive(pending->k, pending->h, sessionId_, letter, n); };
        using common::ssh::components::SshCipher;
        const bool in = direction == PacketDirection::INCOMING; // the transport's CS
        auto cipher = (in ? context_->supportedCiphersCS() : context_->supportedCiphersSC()).getInstance("aes128-ctr");
        cipher->init(in ? SshCipher::DECRYPT_MODE : SshCipher::ENCRYPT_MODE, key(in ? 'A' : 'B', 16),
                     key(in ? 'C' : 'D', 16));
        auto mac = (in ? context_->supportedMacsCS() : context_->supportedMacsSC()).getInstance("hmac-sha2-256");
        mac->init(key(in ? 'E' : 'F', 32));
        codec_.installKeys(direction, std::move(cipher), std::move(mac));
        if (strict_) {
            if (in) codec_.setIncomingSequence(0);
            else codec_.setOutgoingSequence(0);
        }
        pending.reset();
    }

    MemoryPipe& pipe_;
    const std::shared_ptr<orvanta::ssh::SshContext> context_;
    const bool strict_;
    PacketCodec codec_{40000};
    std::size_t consumed_ = 0;
    Bytes sessionId_;
    std::optional<Keys> pendingIn_, pendingOut_;
};

int countId(const std::vector<Bytes>& payloads, uint8_t id) {
    int n = 0;
    for (const auto& p : payloads) n += !p.empty() && p[0] == id;
    return n;
}

const Bytes K1{0x5a, 0x01, 0x02, 0x03};
const Bytes H1(32, 0x3c);
const Bytes K2{0x21, 0x43, 0x65};
const Bytes H2(32, 0x7e);

class TransportRekeyTest : public testing::Test {
protected:
    void SetUp() override { make(true); }
    void TearDown() override {
        transport_->kill();
        TestKeyExchange::verifyHostKey = false;
    }
    void make(bool strict) {
        if (transport_) transport_->kill();
        strict_ = strict;
        TestKeyExchange::verifyHostKey = false;
        context_ = std::make_shared<transport_test::TestSshContext>();
        future_ = std::make_shared<orvanta::nio::ConnectRequestFuture>("127.0.0.1");
        transport_ = std::make_shared<RekeyTransport>(context_, future_);
        pipe_ = std::make_unique<MemoryPipe>(transport_);
        peer_ = std::make_unique<Peer>(*pipe_, context_, strict);
    }
    TestKeyExchange& method() { return dynamic_cast<TestKeyExchange&>(*transport_->keyExchange().getKeyExchange()); }
    int completions() { return transport_->completions.load(); }

    // The first exchange, server's NEWKEYS last. signer, when given, signs H.
    void firstExchange(const std::function<void(TestKeyExchange&)>& sign = nullptr) {
        TestKeyExchange::fixedSecret = K1;
        TestKeyExchange::fixedHash = H1;
        peer_->expectKeys(K1, H1);
        pipe_->connect();
        pipe_->feed("SSH-2.0-Peer_1.0\r\n");
        peer_->send(kexInit(strict_));
        if (sign) sign(method());
        peer_->send({TestKeyExchange::REPLY});
        peer_->send({21});
        ASSERT_TRUE(transport_->isFirstKexComplete());
        const auto sent = peer_->read();
        ASSERT_EQ(countId(sent, 20), 1);
        ASSERT_EQ(sent.back(), Bytes{21});
    }
    // The server's side of a re-key whose KEXINIT from us is out: its KEXINIT
    // (unless it started the exchange), the reply, NEWKEYS.
    void answerRekey(bool sendKexInit, const std::function<void(TestKeyExchange&)>& sign = nullptr) {
        TestKeyExchange::fixedSecret = K2;
        TestKeyExchange::fixedHash = H2;
        peer_->expectKeys(K2, H2);
        if (sendKexInit) peer_->send(kexInit(strict_));
        if (sign) sign(method());
        peer_->send({TestKeyExchange::REPLY});
        peer_->send({21});
    }

public: // the rows of a table reach the fixture
    bool strict_ = true;
    std::shared_ptr<transport_test::TestSshContext> context_;
    std::shared_ptr<orvanta::nio::ConnectRequestFuture> future_;
    std::shared_ptr<RekeyTransport> transport_;
    std::unique_ptr<MemoryPipe> pipe_;
    std::unique_ptr<Peer> peer_;
};

enum class Start { OUTGOING_PACKETS, OUTGOING_BYTES, INCOMING_PACKETS, INCOMING_BYTES, SERVER_KEXINIT, TEST_HOOK };

struct StartCase {
    const char* name;
    Start start;
    bool strict;
};

TEST_F(TransportRekeyTest, EachStartGivesOneKexInitHoldsTheGeneralQueueAndKeysWithTheFirstSessionId) {
    const StartCase rows[] = {
        {"our packets reach 100", Start::OUTGOING_PACKETS, true},
        {"our bytes reach 1024000", Start::OUTGOING_BYTES, true},
        {"the server's packets reach 100", Start::INCOMING_PACKETS, true},
        {"the server's bytes reach 1024000", Start::INCOMING_BYTES, false},
        {"the server's KEXINIT", Start::SERVER_KEXINIT, true},
        {"the test hook, not strict", Start::TEST_HOOK, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        make(row.strict);
        auto log = std::make_shared<log_test::RecordingContext>(common::logger::LogLevel::DEBUG);
        transport_test::ThreadLogScope scope(log);
        context_->setKeyExchangePacketLimit(100);
        context_->setKeyExchangeTransferLimit(1024000);
        firstExchange();
        ASSERT_EQ(completions(), 1);
        peer_->sizes.clear();

        const int startsBefore = transport_->starts.load();
        const Bytes big = Bytes{2} + sshString(std::string(30000, 'b'));
        std::vector<Bytes> before; // ours, up to our re-key KEXINIT
        std::size_t bytesSent = transport_->getCodec().getOutgoingBytesSinceKex();
        const uint64_t packetsSent = transport_->getCodec().getOutgoingPacketsSinceKex();
        switch (row.start) {
        case Start::OUTGOING_PACKETS:
            transport_->testPostIgnores(150, 8);
            break;
        case Start::OUTGOING_BYTES:
            transport_->testPostIgnores(60, 30000);
            break;
        case Start::INCOMING_PACKETS:
            // The server's REPLY and NEWKEYS count already.
            for (uint64_t i = transport_->getCodec().getIncomingPacketsSinceKex(); i < 99; ++i)
                peer_->send({2, 0, 0, 0, 0});
            EXPECT_EQ(transport_->getTransportState(), TransportState::STATE_CONNECTED);
            peer_->send({2, 0, 0, 0, 0});
            break;
        case Start::INCOMING_BYTES:
            for (int i = 0; i < 34; ++i) peer_->send(big);
            EXPECT_EQ(transport_->getTransportState(), TransportState::STATE_CONNECTED) << "34 x 30005 < 1024000";
            peer_->send(big);
            break;
        case Start::SERVER_KEXINIT:
            peer_->send(kexInit(row.strict));
            break;
        case Start::TEST_HOOK:
            transport_->testStartKeyExchange();
            break;
        }
        pipe_->flush();
        EXPECT_EQ(transport_->getTransportState(), TransportState::STATE_KEY_EXCHANGE);
        before = peer_->read();
        ASSERT_FALSE(before.empty());
        EXPECT_GT(transport_->starts.load(), startsBefore) << "the re-key hook saw this start";
        EXPECT_EQ(before.back()[0], 20) << "our KEXINIT, and nothing after it";
        EXPECT_EQ(countId(before, 20), 1);
        const int ignoresBefore = countId(before, 2);
        if (row.start == Start::OUTGOING_PACKETS) {
            // The 100th packet since the last KEXINIT starts the exchange in the same write step.
            EXPECT_EQ(packetsSent + ignoresBefore, 100u);
        } else if (row.start == Start::OUTGOING_BYTES) {
            ASSERT_GE(peer_->sizes.size(), static_cast<std::size_t>(ignoresBefore));
            const std::size_t each = peer_->sizes.front();
            for (int i = 0; i < ignoresBefore; ++i) EXPECT_EQ(peer_->sizes[i], each);
            EXPECT_LT(bytesSent + (ignoresBefore - 1) * each, 1024000u);
            EXPECT_GE(bytesSent + ignoresBefore * each, 1024000u);
        } else {
            EXPECT_EQ(ignoresBefore, 0);
        }
        const std::size_t held = transport_->queuedMessages();
        // A general post during the exchange waits; our KEXINIT is not sent again.
        transport_->postMessage(std::make_shared<TransportProtocol::UnimplementedMessage>(77));
        transport_->testStartKeyExchange();
        pipe_->flush();
        EXPECT_TRUE(peer_->read().empty());
        EXPECT_EQ(transport_->queuedMessages(), held + 1);

        answerRekey(row.start != Start::SERVER_KEXINIT);
        pipe_->flush();
        ASSERT_TRUE(transport_->isConnected());
        EXPECT_EQ(transport_->getTransportState(), TransportState::STATE_CONNECTED);
        EXPECT_EQ(completions(), 2);
        EXPECT_EQ(transport_->keyExchange().getSessionIdentifier(), H1);
        const auto after = peer_->read(); // opened with K2, H2 and the session identifier H1
        ASSERT_FALSE(after.empty());
        EXPECT_EQ(after.front(), Bytes{21});
        EXPECT_EQ(countId(after, 20), 0);
        EXPECT_EQ(after.back(), (Bytes{3, 0, 0, 0, 77})) << "the post during the exchange comes after the held ones";
        EXPECT_EQ(static_cast<std::size_t>(countId(after, 2)), held);
        EXPECT_EQ(transport_->queuedMessages(), 0u);
        // And the server's packets under its new keys are read.
        peer_->send({2, 0, 0, 0, 0});
        EXPECT_TRUE(transport_->isConnected());
        const int resets = row.strict ? 2 : 0;
        int incoming = 0, outgoing = 0;
        for (const auto& e : log->entries()) {
            incoming += e.message.starts_with("Resetting INCOMING sequence from ");
            outgoing += e.message.starts_with("Resetting OUTGOING sequence from ");
        }
        EXPECT_EQ(incoming, resets);
        EXPECT_EQ(outgoing, resets);
    }
}

// A DISCONNECT goes next while a re-key runs, ahead of the held general queue,
// and the connection ends although the server never answers.
TEST_F(TransportRekeyTest, ADisconnectIsNeverHeldBackByARekey) {
    const struct {
        const char* name;
        std::function<void(TransportRekeyTest&)> end;
        uint32_t reason;
        const char* text; // null: the refusal's own
    } rows[] = {
        {"the application's close", [](TransportRekeyTest& t) { t.transport_->disconnect(11, "By Application"); }, 11,
         "By Application"},
        {"a packet error", [](TransportRekeyTest& t) { t.pipe_->feed(Bytes(64, 0xff)); }, 2, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        make(true);
        firstExchange();
        transport_->testStartKeyExchange();
        transport_->testPostIgnores(3, 4); // held
        pipe_->flush();
        ASSERT_EQ(peer_->read().back()[0], 20);
        row.end(*this);
        pipe_->flush();
        const auto sent = peer_->read();
        ASSERT_EQ(sent.size(), 1u);
        ASSERT_GE(sent[0].size(), 5u);
        EXPECT_EQ(sent[0][0], 1);
        EXPECT_EQ(transport_test::uint32At(sent[0], 1), row.reason);
        if (row.text) {
            EXPECT_EQ(sent[0], transport_test::disconnectPayload(row.reason, row.text));
        }
        EXPECT_FALSE(transport_->isConnected());
    }
}

// A NEWKEYS that no running exchange's method has earned ends the connection
// with DISCONNECT 2 and installs nothing: the keys in force stay.
TEST_F(TransportRekeyTest, ANewKeysOutsideTheEndOfAnExchangeIsRefused) {
    const struct {
        const char* name;
        std::function<void(TransportRekeyTest&)> before; // after the first exchange
    } rows[] = {
        {"after the first exchange", [](TransportRekeyTest&) {}},
        {"in our re-key before the server's KEXINIT",
         [](TransportRekeyTest& t) {
             t.transport_->testStartKeyExchange();
             t.pipe_->flush();
             ASSERT_EQ(t.peer_->read().back()[0], 20);
         }},
        {"a second one in a re-key",
         [](TransportRekeyTest& t) {
             TestKeyExchange::fixedSecret = K2;
             TestKeyExchange::fixedHash = H2;
             t.peer_->expectKeys(K2, H2);
             t.peer_->send(kexInit(t.strict_));
             // Ours is not written yet, so the exchange still runs.
             t.peer_->send({TestKeyExchange::REPLY}, false);
             t.peer_->send({21}, false);
             ASSERT_EQ(t.transport_->getTransportState(), TransportState::STATE_KEY_EXCHANGE);
         }},
    };
    for (const bool strict : {true, false}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (strict ? ", strict" : ""));
            make(strict);
            firstExchange();
            row.before(*this);
            if (HasFatalFailure()) return;
            const auto* keys = transport_->getCodec().getCipher(PacketDirection::INCOMING);
            peer_->expectKeys(K2, H2); // what the peer itself switches to
            peer_->send({21});
            EXPECT_EQ(transport_->getCodec().getCipher(PacketDirection::INCOMING), keys);
            const auto sent = peer_->read();
            ASSERT_FALSE(sent.empty());
            EXPECT_EQ(sent.back(), transport_test::disconnectPayload(2, "Unexpected SSH_MSG_NEWKEYS"));
            EXPECT_EQ(countId(sent, 3), 0) << "nothing answers it";
            EXPECT_FALSE(transport_->isConnected());
            ASSERT_TRUE(future_->isDone());
            EXPECT_EQ(common::util::messageOf(future_->getLastError()).value_or(""), "Unexpected SSH_MSG_NEWKEYS");
        }
    }
}

// Each exchange's method keeps its own marks: a re-key's starts unmarked, and
// our NEWKEYS marks the method that posted it.
TEST_F(TransportRekeyTest, EachExchangeHasAMethodOfItsOwnWithFreshMarks) {
    firstExchange();
    const auto first = transport_->keyExchange().getKeyExchange();
    EXPECT_TRUE(first->hasHandledReply());
    EXPECT_TRUE(first->hasSentNewKeys());
    EXPECT_TRUE(first->hasReceivedNewKeys());
    TestKeyExchange::fixedSecret = K2;
    TestKeyExchange::fixedHash = H2;
    peer_->expectKeys(K2, H2);
    peer_->send(kexInit(true));
    const auto second = transport_->keyExchange().getKeyExchange();
    ASSERT_NE(second, first);
    EXPECT_FALSE(second->hasHandledReply());
    EXPECT_FALSE(second->hasSentNewKeys());
    EXPECT_FALSE(second->hasReceivedNewKeys());
    peer_->send({TestKeyExchange::REPLY});
    peer_->send({21});
    EXPECT_TRUE(second->hasSentNewKeys());
    EXPECT_TRUE(second->hasReceivedNewKeys());
    EXPECT_EQ(completions(), 2);
    EXPECT_EQ(transport_->firstCompletions.load(), 1) << "only the connection's first exchange is its first";
    EXPECT_EQ(transport_->completedConnected.load(), 2) << "the hook runs once the exchange has completed";
    EXPECT_TRUE(transport_->isConnected());
}

// A re-key holds the general queue back, so the queue's bound does not stop
// reading while it runs: the exchange ends only with the server's answers.
TEST_F(TransportRekeyTest, AReKeyReadsOnWhileTheQueueBoundWouldStopReading) {
    firstExchange();
    transport_->testStartKeyExchange();
    pipe_->flush();
    ASSERT_EQ(peer_->read().back()[0], 20);
    constexpr std::size_t EACH = 30000;
    const auto count = static_cast<int32_t>(orvanta::ssh::OutgoingQueue::PAUSE_BYTES / EACH + 1);
    transport_->testPostIgnores(count, EACH); // held
    EXPECT_TRUE(transport_->isReadPaused());
    EXPECT_TRUE(transport_->wantsToRead());

    TestKeyExchange::fixedSecret = K2;
    TestKeyExchange::fixedHash = H2;
    peer_->expectKeys(K2, H2);
    peer_->send(kexInit(strict_));
    peer_->send({TestKeyExchange::REPLY});
    peer_->send({21}, false);
    EXPECT_EQ(completions(), 2);
    EXPECT_FALSE(transport_->wantsToRead()) << "the exchange is over: the bound holds again";
    pipe_->flush();
    EXPECT_TRUE(transport_->wantsToRead());
    EXPECT_EQ(countId(peer_->read(), 2), count);
}

// Inside a re-key the general queue is held and reading goes on, so a server
// that floods messages we must answer meets a limit of its own: a few answers
// wait for the exchange's end and go out then; past REKEY_ANSWERS_LIMIT the
// connection ends with DISCONNECT 2, and none of the held answers is written.
// The answers are posted as the services post theirs.
TEST_F(TransportRekeyTest, AnswersQueuedInsideAReKeyAreBounded) {
    const auto many = static_cast<int>(TransportProtocol::REKEY_ANSWERS_LIMIT / orvanta::ssh::OutgoingQueue::MESSAGE_COST);
    for (const int count : {100, many + 1}) {
        SCOPED_TRACE(count);
        make(true);
        firstExchange();
        TestKeyExchange::fixedSecret = K2;
        TestKeyExchange::fixedHash = H2;
        peer_->expectKeys(K2, H2);
        peer_->send(kexInit(strict_)); // the server starts a re-key
        ASSERT_EQ(transport_->getTransportState(), TransportState::STATE_KEY_EXCHANGE);
        for (int i = 0; i < count; ++i)
            transport_->postMessage(std::make_shared<TransportProtocol::UnimplementedMessage>(i));
        pipe_->flush();
        const auto sent = peer_->read();
        if (count > 100) {
            EXPECT_FALSE(transport_->isConnected());
            ASSERT_FALSE(sent.empty());
            EXPECT_EQ(sent.back(), transport_test::disconnectPayload(2, orvanta::ssh::reasons::REKEY_ANSWERS_REFUSAL));
            EXPECT_EQ(countId(sent, 3), 0) << "the held answers stay held";
            continue;
        }
        EXPECT_EQ(countId(sent, 3), 0) << "held by the re-key";
        peer_->send({TestKeyExchange::REPLY});
        peer_->send({21});
        EXPECT_EQ(completions(), 2);
        EXPECT_EQ(countId(peer_->read(), 3), count) << "answered once the exchange ended";
        EXPECT_TRUE(transport_->isConnected());
    }
}

// Keys for the host-key rows: an Ed25519 pair of ours, and a host certificate
// of another key made by ssh-keygen.
struct Signer {
    std::shared_ptr<common::ssh::components::SshPublicKey> publicKey; // what K_S carries
    std::function<Bytes(const Bytes&)> sign;                          // a signature blob over H
};

Signer plainSigner(const common::ssh::components::SshKeyPair& pair) {
    return {pair.getPublicKey(), [pair](const Bytes& h) { return pair.sign(nullptr, "ssh-ed25519", h); }};
}

TEST_F(TransportRekeyTest, ARekeyMustPresentTheFirstHostKeyACertificateCountingAsItsPlainKey) {
    const auto first = common::publickey::SshKeyPairGenerator::generateKeyPair("ssh-ed25519", 0);
    const auto other = common::publickey::SshKeyPairGenerator::generateKeyPair("ssh-ed25519", 0);

    // A host certificate over a key of its own, from ssh-keygen.
    log_test::TempDir dir;
    std::optional<Signer> certificate;
    std::optional<common::ssh::components::SshKeyPair> certified;
    const auto base = (dir.path() / "host").string();
    if (testsupport::runCommand("/usr/bin/ssh-keygen -q -t ed25519 -N '' -f " + base + " && /usr/bin/ssh-keygen -q "
                                "-t ed25519 -N '' -f " + (dir.path() / "ca").string() + " && /usr/bin/ssh-keygen -q -s " +
                                (dir.path() / "ca").string() + " -h -I host -n 127.0.0.1 " + base + ".pub")) {
        certified = common::publickey::SshPrivateKeyFileFactory::parse(std::filesystem::path(base))->toKeyPair(std::nullopt);
        std::ifstream in(base + "-cert.pub");
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto file = common::publickey::SshPublicKeyFileFactory::parse(Bytes(text.begin(), text.end()));
        std::shared_ptr<common::ssh::components::SshPublicKey> cert = file->toPublicKey();
        const auto pair = *certified;
        certificate = Signer{cert, [pair](const Bytes& h) { return pair.sign(nullptr, "ssh-ed25519", h); }};
    }

    struct Row {
        const char* name;
        std::function<std::optional<Signer>()> firstKey, rekeyKey;
        const char* firstList;
        const char* rekeyList;
        bool passes;
    };
    const Row rows[] = {
        {"the same key", [&] { return plainSigner(first); }, [&] { return plainSigner(first); }, "ssh-ed25519",
         "ssh-ed25519", true},
        {"another key", [&] { return plainSigner(first); }, [&] { return plainSigner(other); }, "ssh-ed25519",
         "ssh-ed25519", false},
        {"a certificate, then its plain key", [&] { return certificate; },
         [&] { return certified ? std::optional<Signer>(plainSigner(*certified)) : std::nullopt; },
         "ssh-ed25519-cert-v01@openssh.com", "ssh-ed25519", true},
        {"a certificate, then another key", [&] { return certificate; }, [&] { return plainSigner(other); },
         "ssh-ed25519-cert-v01@openssh.com", "ssh-ed25519", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto firstKey = row.firstKey();
        const auto rekeyKey = row.rekeyKey();
        if (!firstKey || !rekeyKey) {
            ADD_FAILURE() << "ssh-keygen could not make the host certificate";
            continue;
        }
        make(true);
        TestKeyExchange::verifyHostKey = true;
        const auto signWith = [](const Signer& s) {
            return [s](TestKeyExchange& m) {
                m.hostKey = s.publicKey->getEncoded();
                m.signature = s.sign(TestKeyExchange::fixedHash);
            };
        };
        TestKeyExchange::fixedSecret = K1;
        TestKeyExchange::fixedHash = H1;
        peer_->expectKeys(K1, H1);
        pipe_->connect();
        pipe_->feed("SSH-2.0-Peer_1.0\r\n");
        peer_->send(kexInit(true, row.firstList));
        signWith(*firstKey)(method());
        peer_->send({TestKeyExchange::REPLY});
        peer_->send({21});
        ASSERT_TRUE(transport_->isFirstKexComplete()) << "the first exchange";
        peer_->read();
        const auto recorded = transport_->getHostKey();
        ASSERT_NE(recorded, nullptr);
        EXPECT_EQ(recorded->getEncoded(), firstKey->publicKey->getEncoded());

        TestKeyExchange::fixedSecret = K2;
        TestKeyExchange::fixedHash = H2;
        peer_->expectKeys(K2, H2);
        transport_->postMessage(std::make_shared<TransportProtocol::UnimplementedMessage>(5)); // held if refused
        peer_->send(kexInit(true, row.rekeyList));
        signWith(*rekeyKey)(method());
        peer_->send({TestKeyExchange::REPLY});
        const auto sent = peer_->read();
        if (row.passes) {
            peer_->send({21});
            EXPECT_TRUE(transport_->isConnected());
            EXPECT_EQ(completions(), 2);
            EXPECT_EQ(transport_->getHostKey(), recorded) << "the first exchange's key stays";
            EXPECT_EQ(sent.back(), Bytes{21});
        } else {
            // Refused before NEWKEYS, and the DISCONNECT goes out at once although the exchange runs.
            ASSERT_EQ(sent.size(), 2u);
            EXPECT_EQ(sent[0][0], 20);
            EXPECT_EQ(sent[1], transport_test::disconnectPayload(9, "The host key could not be verified."));
            EXPECT_FALSE(transport_->isConnected());
            EXPECT_EQ(completions(), 1);
            EXPECT_EQ(transport_->getHostKey(), recorded);
        }
    }
}

} // namespace
