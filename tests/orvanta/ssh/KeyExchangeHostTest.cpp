// The key exchange alone, on a scripted host with no socket and no transport:
// a server played here over the crypto classes answers with its KEXINIT, its
// ECDH or DH reply signed with a test host key and its NEWKEYS. Every message
// crosses a pair of packet codecs, so the keys the exchange yields must equal
// those the server derives on its own for a packet to pass.
#include "client/components/Curve25519SHA256Client.hpp"
#include "client/components/DiffieHellmanGroup14Sha256JCE.hpp"
#include "common/publickey/SshKeyPairGenerator.hpp"
#include "common/ssh/components/DiffieHellmanGroups.hpp"
#include "common/ssh/components/SshKeyPair.hpp"
#include "common/ssh/components/SshPublicKey.hpp"
#include "common/ssh/components/jce/AES128Ctr.hpp"
#include "common/ssh/components/jce/Curve25519.hpp"
#include "common/ssh/components/jce/HmacSha256.hpp"
#include "common/ssh/compression/SshCompression.hpp"
#include "common/sshd/SshMessage.hpp"
#include "common/util/BigInteger.hpp"
#include "common/util/ByteArrayReader.hpp"
#include "common/util/ByteBuffer.hpp"
#include "common/util/Errors.hpp"
#include "orvanta/ssh/DisconnectReasons.hpp"
#include "orvanta/ssh/PacketCodec.hpp"
#include "orvanta/ssh/SshContext.hpp"
#include "orvanta/ssh/TransportKeyExchange.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using common::ssh::components::SshCipher;
using common::util::BigInteger;
using common::util::ByteBuffer;
using orvanta::ssh::Admission;
using orvanta::ssh::PacketCodec;
using orvanta::ssh::PacketDirection;
using orvanta::ssh::SshKeyExchange;
using orvanta::ssh::TransportKeyExchange;

// The host hands out these two lines as the local and remote identification, and the scripted
// server hashes the same constants, so both sides must use them byte for byte, with no line
// ending, or the exchange hashes differ.
constexpr const char* CLIENT_LINE = "SSH-2.0-ZentropeTest";
constexpr const char* SERVER_LINE = "SSH-2.0-ScriptedServer_1.0";
// Messages are written and then encoded in place in a buffer of this size, so it has to hold a
// packet with its padding and MAC, not just the payload.
constexpr std::size_t WIRE = 64 * 1024;
constexpr int32_t MAXIMUM_PACKET = 35000;

// Writes the low 32 bits with the highest byte first: 300 becomes 0, 0, 1, 44. A larger size would
// lose its upper bits.
void putUint32(Bytes& out, std::size_t n) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(n >> shift));
}
void putString(Bytes& out, const Bytes& bytes) {
    putUint32(out, bytes.size());
    out.insert(out.end(), bytes.begin(), bytes.end());
}
void putText(Bytes& out, const std::string& text) { putString(out, Bytes(text.begin(), text.end())); }
// Gives a big-endian unsigned number with its length in front, so callers append the result as it
// is and do not pass it through putString. Leading zeros go first, then one comes back if the top
// bit is set, since the number would otherwise read as negative: 00 00 80 becomes the body 00 80
// under a length of 2. Zero becomes a length of 0 and no body.
Bytes mpint(Bytes value) {
    while (!value.empty() && value.front() == 0) value.erase(value.begin());
    if (!value.empty() && (value.front() & 0x80)) value.insert(value.begin(), 0);
    Bytes out;
    putString(out, value);
    return out;
}
// Serves both the exchange hash and the key derivation, as both methods under test hash with
// SHA-256; a method with another digest would need its own path through the server.
Bytes sha256(const Bytes& data) {
    Bytes out(32);
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
    return out;
}

// The context's tables with the two methods under test and the usual ciphers.
class KexContext final : public orvanta::ssh::SshContext {
public:
    // The tables are filled from this body because virtual calls reach the overrides of this class
    // only once the base constructor has finished.
    KexContext() { initializeTables(); }
    std::shared_ptr<orvanta::nio::ProtocolEngine> createEngine(
        std::shared_ptr<orvanta::nio::ConnectRequestFuture>) override {
        throw common::util::IllegalStateException("A test context makes no engines");
    }

protected:
    void configureKeyExchanges() override {
        // Both methods are offered in each test. The scripted server names a single one in its
        // KEXINIT, so it is the server's list that decides which of them runs.
        supportedKeyExchanges().add(
            std::make_shared<client::components::Curve25519SHA256Client::Curve25519SHA256ClientFactory>());
        supportedKeyExchanges().add(std::make_shared<
            client::components::DiffieHellmanGroup14Sha256JCE::DiffieHellmanGroup14Sha256JCEFactory>());
    }
};

// The host: records what the exchange asks of it and keeps a packet codec, as
// the transport does, but reads and writes no socket.
class ScriptedHost final : public TransportKeyExchange::Host,
                           public SshKeyExchange::Transport,
                           public std::enable_shared_from_this<ScriptedHost> {
public:
    // The exchange receives a reference to a host that is still being built: the outbox, the flags
    // and the counters are declared after kex and do not exist yet, so its constructor must not
    // call back into the host.
    explicit ScriptedHost(std::shared_ptr<orvanta::ssh::SshContext> context)
        : context_(std::move(context)), codec(MAXIMUM_PACKET), kex(*this, context_) {}

    // ---- TransportKeyExchange::Host
    void sendKeyExchangeMessage(std::shared_ptr<common::sshd::SshMessage> message) override {
        postMessage(std::move(message), true);
    }
    // A start requested by the exchange itself takes the same sendKexInit path that the tests call
    // directly, and is counted besides.
    void startKeyExchange() override {
        exchangesStarted++;
        kex.sendKexInit();
    }
    void sendIdentification() override { identificationAsked++; }
    void sendDisconnect(int32_t reason, const std::string& description) override {
        disconnects.push_back(std::to_string(reason) + " " + description);
    }
    // Refusals are recorded, not thrown, so control returns to the exchange afterwards and a test
    // can also see what it does, or no longer does, after refusing.
    void refuse(const char* description) override { refusals.emplace_back(description); }
    void refuseHostKey(const std::exception_ptr&) override { refusals.emplace_back("host key"); }
    void keysFailed(const std::exception_ptr&) override { refusals.emplace_back("keys failed"); }
    // A thread may take this lock again while it holds it, but not the incoming one below. None of
    // the host's own methods takes either, so they can be called with the locks held.
    std::recursive_mutex& outgoingLock() override { return outgoingLock_; }
    std::mutex& incomingLock() override { return incomingLock_; }
    bool exchangeMayStart() const override { return true; }
    void exchangeStarted() override { running = true; }
    bool exchangeRunning() const override { return running; }
    // Runs once per finished exchange. The flag for the first exchange stays set through later
    // ones, while the counter goes on, from 1 after the first exchange to 2 after the re-key.
    void exchangeEnded() override {
        running = false;
        firstComplete = true;
        ended++;
    }
    bool firstExchangeComplete() const override { return firstComplete; }
    // Completes the exchange at once, on the calling thread; no event or queue lies between the
    // two steps.
    void keysExchanged(const std::shared_ptr<SshKeyExchange>&) override { kex.complete(); }
    void clearKeyExchangeQueue() override {}
    void resetExchangeCounters() override { codec.resetKexCounters(); }
    void installDirectionKeys(PacketDirection direction, std::unique_ptr<SshCipher> cipher,
                              std::unique_ptr<common::ssh::components::SshHmac> mac) override {
        codec.installKeys(direction, std::move(cipher), std::move(mac));
    }
    void installCompression(PacketDirection direction,
                            std::unique_ptr<common::ssh::compression::SshCompression> compression) override {
        codec.installCompression(direction, std::move(compression));
    }
    // Returns the number in force before the reset, so it has to be read first: a direction
    // standing at 3 answers 3, and its next packet is number 0.
    uint64_t resetSequence(PacketDirection direction) override {
        const bool out = direction == PacketDirection::OUTGOING;
        const uint64_t previous = out ? codec.getOutgoingSequence() : codec.getIncomingSequence();
        if (out) codec.setOutgoingSequence(0);
        else codec.setIncomingSequence(0);
        return previous;
    }
    bool limitReached(PacketDirection direction, uint64_t bytes, uint64_t packets) override {
        return direction == PacketDirection::OUTGOING ? codec.outgoingLimitReached(bytes, packets)
                                                      : codec.incomingLimitReached(bytes, packets);
    }
    std::string localIdentificationLine() const override { return CLIENT_LINE; }
    std::string remoteIdentificationLine() const override { return SERVER_LINE; }
    std::shared_ptr<common::config::AdaptiveConfiguration> configuration() const override { return nullptr; }
    std::string remoteEndpoint() const override { return "127.0.0.1:22"; }
    // Works only for a host owned by a shared_ptr, which is why the tests build it with
    // make_shared; on a plain local object shared_from_this throws std::bad_weak_ptr.
    std::shared_ptr<SshKeyExchange::Transport> methodTransport() override { return shared_from_this(); }
    const void* eventSource() const override { return this; }
    void describeConnection(common::events::Event&) const override {}

    // ---- SshKeyExchange::Transport
    void postMessage(std::shared_ptr<common::sshd::SshMessage> message, bool) override {
        kex.messagePosted(now); // as the transport's queue does for every key-exchange message
        outbox.push_back(std::move(message));
    }
    orvanta::ssh::SshContext& getContext() override { return *context_; }
    void disconnect(int32_t reason, const std::string& description) override { sendDisconnect(reason, description); }
    bool verifyHostKey(SshKeyExchange& method) override { return kex.verifyHostKey(method); }
    void sendNewKeys() override { kex.sendNewKeys(); }

    // The transport's dispatch of one payload, as far as the exchange sees it:
    // false when it was refused or left for another layer.
    bool deliver(const Bytes& payload) {
        std::shared_ptr<SshKeyExchange> method;
        // The admission is asked before anything is handled, and it also fills in the method that
        // the first case needs. Only DISPATCH goes on below the switch.
        switch (kex.admit(payload[0], method)) {
        case Admission::METHOD_MESSAGE:
            // A message in the method's range that the method does not take falls through to the
            // strict refusal, as id 32 does in the refusal table.
            if (method && method->consumesMessage(payload[0])) return kex.takeMethodMessage(payload);
            [[fallthrough]];
        case Admission::REFUSE_STRICT:
            refuse(orvanta::ssh::reasons::STRICT_KEX_REFUSAL);
            return false;
        case Admission::NEWKEYS:
        // A NEWKEYS that is not due goes to takeNewKeys as well: nothing is recorded here, so the
        // refusal text the tests expect has to come from the exchange. The result is true in both
        // cases.
        case Admission::REFUSE_NEWKEYS:
            kex.takeNewKeys();
            return true;
        case Admission::DISPATCH:
            break;
        }
        // Handled before the running flag is looked at, because the server's KEXINIT may itself
        // open a re-key while no exchange is running.
        if (payload[0] == TransportKeyExchange::SSH_MSG_KEX_INIT) {
            kex.takeKexInit(payload);
            return true;
        }
        // With no exchange running, the payload is left for another layer and the method is never
        // asked.
        return running && kex.takeMethodMessage(payload);
    }

    // The writer: each queued message encoded in turn, then told it was sent.
    Bytes writeAll(std::vector<Bytes>* payloads = nullptr) {
        Bytes wire;
        while (!outbox.empty()) {
            // The message leaves the queue before it is told of its sending, because that call may
            // post more messages, and a push_back can move the vector's storage. The loop tests
            // the queue afresh each round, so messages posted that way go out too.
            auto message = outbox.front();
            outbox.erase(outbox.begin());
            ByteBuffer buffer(WIRE);
            message->writeMessageIntoBuffer(buffer);
            buffer.flip();
            // The plain body must be copied here, since encode puts the finished packet in the
            // same buffer.
            const auto body = buffer.remainingBytes();
            if (payloads) payloads->emplace_back(body.begin(), body.end());
            // Afterwards the packet lies from index 0 up to the buffer's position, which is how
            // the copy below finds its end.
            const uint64_t sequence = codec.encode(buffer);
            const auto bytes = buffer.array();
            wire.insert(wire.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(buffer.position()));
            // Told only once the packet is encoded, so a change of keys made in response applies
            // from the next packet on. A NEWKEYS therefore still leaves under the old keys.
            message->messageSent(sequence);
        }
        return wire;
    }

    // Must be declared ahead of kex: members are built in the order of declaration, and kex is
    // given this pointer.
    const std::shared_ptr<orvanta::ssh::SshContext> context_;
    std::recursive_mutex outgoingLock_;
    std::mutex incomingLock_;
    PacketCodec codec;
    TransportKeyExchange kex;
    std::vector<std::shared_ptr<common::sshd::SshMessage>> outbox;
    std::vector<std::string> refusals, disconnects;
    int identificationAsked = 0, ended = 0, exchangesStarted = 0;
    int64_t now = 0; // the host's clock, in ms
    bool running = false, firstComplete = false;
};

// Encodes one bare payload without the host's queue, so no message object hears of it. The copy
// ends at the buffer's position, where encode leaves the end of the packet.
Bytes encodeWith(PacketCodec& codec, const Bytes& payload) {
    ByteBuffer buffer(WIRE);
    buffer.put(payload);
    buffer.flip();
    codec.encode(buffer);
    const auto bytes = buffer.array();
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(buffer.position()));
}

// Decodes the whole wire before any payload is delivered, so one call must not span a change of
// keys. A packet that fails its check throws out of here.
std::vector<Bytes> decodeWith(PacketCodec& codec, const Bytes& wire) {
    ByteBuffer buffer(wire.size() + 1);
    buffer.put(wire);
    buffer.flip();
    std::vector<Bytes> payloads;
    // A call to decode may use up bytes without yielding a packet, so the loop follows canDecode
    // and not the result.
    while (codec.canDecode(buffer))
        if (auto packet = codec.decode(buffer)) payloads.push_back(std::move(packet->payload));
    EXPECT_EQ(buffer.remaining(), 0u);
    return payloads;
}

enum class Method { CURVE25519, GROUP14 };

// The server's side, played over the crypto classes and OpenSSL: its own
// codec, host key and key derivation.
class ScriptedServer {
public:
    // Each server makes a fresh host key and keeps it for its lifetime. A re-key with the same
    // object thus shows the same key, and a second object shows another one.
    ScriptedServer(Method method, bool strict)
        : codec(MAXIMUM_PACKET), method_(method), strict_(strict),
          hostKey_(common::publickey::SshKeyPairGenerator::generateKeyPair("ssh-ed25519", 0)) {}

    Bytes kexInit() {
        Bytes out{20};
        // A fixed cookie is enough, because the secret changes from one exchange to the next
        // through round_.
        out.insert(out.end(), 16, 0x5e);
        std::string kex = method_ == Method::CURVE25519 ? "curve25519-sha256" : "diffie-hellman-group14-sha256";
        // The marker stands in the list of methods but is none itself; the client learns from it
        // that the server keeps strict mode.
        if (strict_) kex += ",kex-strict-s-v00@openssh.com";
        // The order is fixed by the message: methods, host key, ciphers each way, MACs each way,
        // compression each way, languages each way. With one name per list, negotiation has a
        // single possible outcome, the one the test row expects.
        for (const auto& list : {kex, std::string("ssh-ed25519"), std::string("aes128-ctr"),
                                       std::string("aes128-ctr"), std::string("hmac-sha2-256"),
                                       std::string("hmac-sha2-256"), std::string("none"), std::string("none"),
                                       std::string(), std::string()})
            putText(out, list);
        out.push_back(0);
        putUint32(out, 0);
        // The exchange hash covers these exact bytes, so reply must follow the kexInit of the same
        // exchange; a new call replaces them for the re-key.
        serverKexInit_ = out;
        return out;
    }

    // The client's method message answered with the signed reply.
    Bytes reply(const Bytes& clientKexInit, const Bytes& init) {
        common::util::ByteArrayReader reader(init);
        reader.skip(1);
        const auto blob = hostKey_.getPublicKey()->getEncoded();
        // The hash input grows in a set order: both identification lines, both KEXINITs with the
        // client's first, the host key, the client's value, the server's value, the secret. Any
        // swap gives a hash that the client does not reach.
        Bytes hashed;
        putText(hashed, CLIENT_LINE);
        putText(hashed, SERVER_LINE);
        putString(hashed, clientKexInit);
        putString(hashed, serverKexInit_);
        putString(hashed, blob);
        Bytes serverValue;
        if (method_ == Method::CURVE25519) {
            const Bytes qc = reader.readBinaryString();
            std::array<uint8_t, 32> priv{}, pub{}, k{}, peer{};
            // Deterministic but different in each exchange: the bytes start 0x21, 0x26, 0x2b in
            // round 0 and 0x22, 0x27, 0x2c in round 1, so a re-key gets a new secret.
            for (std::size_t i = 0; i < 32; ++i) priv[i] = static_cast<uint8_t>(0x21 + 5 * i + round_);
            common::ssh::components::jce::Curve25519::keygen(pub, priv);
            std::copy(qc.begin(), qc.end(), peer.begin());
            common::ssh::components::jce::Curve25519::curve(k, priv, peer);
            // The 32 bytes are read as a big-endian number here, so leading zeros are dropped and
            // a set top bit gains a zero byte. Hashed as a plain string, the secret would differ
            // from the client's for such values.
            secret_ = mpint(Bytes(k.begin(), k.end()));
            serverValue.assign(pub.begin(), pub.end());
            putString(hashed, qc);
            putString(hashed, serverValue);
        } else {
            const Bytes e = reader.readBinaryString(); // the mpint's body
            const auto& p = common::ssh::components::DiffieHellmanGroups::MODP_2048();
            BN_CTX* ctx = BN_CTX_new();
            BIGNUM* y = BN_new();
            BIGNUM* g = BN_new();
            BIGNUM* f = BN_new();
            BIGNUM* k = BN_new();
            BIGNUM* eb = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
            BN_set_word(g, 2);
            // The private exponent is this word shifted up by 200 bits, 225 bits in all, and
            // adding the round makes it new for the re-key.
            BN_set_word(y, 0x1234567u + static_cast<unsigned>(round_));
            BN_lshift(y, y, 200);
            BN_mod_exp(f, g, y, p.get(), ctx);
            BN_mod_exp(k, eb, y, p.get(), ctx);
            serverValue = BigInteger::copyOf(f).toUnsigned();
            secret_ = mpint(BigInteger::copyOf(k).toUnsigned());
            for (BIGNUM* n : {y, g, f, k, eb}) BN_free(n);
            BN_CTX_free(ctx);
            // The body read from the message goes through mpint again to regain its length. Here
            // both public values are hashed as numbers, while the curve's are hashed as strings.
            const Bytes em = mpint(e);
            hashed.insert(hashed.end(), em.begin(), em.end());
            const Bytes fm = mpint(serverValue);
            hashed.insert(hashed.end(), fm.begin(), fm.end());
        }
        hashed.insert(hashed.end(), secret_.begin(), secret_.end());
        hash_ = sha256(hashed);
        // Only the first exchange sets the session identifier. Later ones derive their keys from
        // the new hash together with this old identifier.
        if (sessionId_.empty()) sessionId_ = hash_;
        ++round_;
        Bytes out{31};
        putString(out, blob);
        if (method_ == Method::CURVE25519) putString(out, serverValue);
        else {
            const Bytes fm = mpint(serverValue);
            out.insert(out.end(), fm.begin(), fm.end());
        }
        // The signature is made over the finished hash, so the client can verify it only if it
        // arrives at the same 32 bytes.
        putString(out, hostKey_.sign(nullptr, "ssh-ed25519", hash_));
        return out;
    }

    // The server's NEWKEYS written under its old keys, then its new outgoing
    // keys; and the client's taken, then its new incoming ones.
    Bytes sendNewKeys() {
        // Encoded before the install: a NEWKEYS under the new keys could not be read by a client
        // that is still waiting for it.
        const Bytes wire = encodeWith(codec, {21});
        install(PacketDirection::OUTGOING);
        return wire;
    }
    // To be called only after the client's NEWKEYS has been decoded, as that packet still needs
    // the old incoming keys.
    void newKeysReceived() { install(PacketDirection::INCOMING); }

    const Bytes& hash() const { return hash_; }
    const Bytes& sessionId() const { return sessionId_; }
    PacketCodec codec;

private:
    // Hashes the secret, the exchange hash, the letter and the session identifier. The secret
    // already carries its length. One digest gives 32 bytes, enough for the 16 and 32 asked for
    // here; resize would fill a longer key with zeros.
    Bytes derive(char letter, std::size_t length) const {
        Bytes input = secret_;
        input.insert(input.end(), hash_.begin(), hash_.end());
        input.push_back(static_cast<uint8_t>(letter));
        input.insert(input.end(), sessionId_.begin(), sessionId_.end());
        Bytes key = sha256(input);
        key.resize(length);
        return key;
    }
    void install(PacketDirection direction) {
        // The server encrypts with the client's incoming keys: B, D, F.
        const bool out = direction == PacketDirection::OUTGOING;
        auto cipher = std::make_unique<common::ssh::components::jce::AES128Ctr>();
        cipher->init(out ? SshCipher::ENCRYPT_MODE : SshCipher::DECRYPT_MODE, derive(out ? 'B' : 'A', 16),
                     derive(out ? 'D' : 'C', 16));
        auto mac = std::make_unique<common::ssh::components::jce::HmacSha256>();
        mac->init(derive(out ? 'F' : 'E', 32));
        codec.installKeys(direction, std::move(cipher), std::move(mac));
        // In strict mode a direction counts from zero when its keys change; otherwise its numbers
        // run on. The MAC covers the number, so a side that disagreed about this would reject the
        // next packet.
        if (strict_) {
            if (out) codec.setOutgoingSequence(0);
            else codec.setIncomingSequence(0);
        }
    }

    const Method method_;
    const bool strict_;
    const common::ssh::components::SshKeyPair hostKey_;
    Bytes serverKexInit_, secret_, hash_, sessionId_;
    int round_ = 0;
};

Bytes ids(const std::vector<Bytes>& payloads) {
    Bytes out;
    for (const auto& p : payloads) out.push_back(p.empty() ? 0 : p[0]);
    return out;
}

// One exchange, started by either side: the messages out, checked by id,
// and both directions keyed alike on each side.
void runExchange(ScriptedHost& host, ScriptedServer& server, bool clientStarts) {
    std::vector<Bytes> sent;
    if (clientStarts) host.kex.sendKexInit();
    else {
        for (const auto& payload : decodeWith(host.codec, encodeWith(server.codec, server.kexInit())))
            ASSERT_TRUE(host.deliver(payload));
    }
    // If the server started, the host has its KEXINIT by now and sends its own together with the
    // method's first message. If the client started, only its KEXINIT can leave here, and the rest
    // follows after the server's.
    auto received = decodeWith(server.codec, host.writeAll(&sent));
    if (clientStarts) {
        ASSERT_EQ(ids(received), Bytes{20});
        for (const auto& payload : decodeWith(host.codec, encodeWith(server.codec, server.kexInit())))
            ASSERT_TRUE(host.deliver(payload));
        const auto more = decodeWith(server.codec, host.writeAll(&sent));
        received.insert(received.end(), more.begin(), more.end());
    }
    ASSERT_EQ(ids(received), (Bytes{20, 30})) << "our KEXINIT, then the method's first message";
    EXPECT_EQ(received, sent);

    // The server hashes the KEXINIT as it was decoded, so a difference between what the client
    // sent and what it hashes would show as a failed reply.
    const Bytes reply = server.reply(received[0], received[1]);
    for (const auto& payload : decodeWith(host.codec, encodeWith(server.codec, reply)))
        ASSERT_TRUE(host.deliver(payload));
    EXPECT_TRUE(host.refusals.empty());
    // Our NEWKEYS leaves under the old keys; what follows is under the new.
    const Bytes newKeys = host.writeAll();
    const auto newKeysIn = decodeWith(server.codec, newKeys);
    ASSERT_EQ(ids(newKeysIn), Bytes{21});
    server.newKeysReceived();
    EXPECT_TRUE(host.running) << "the exchange waits for the server's NEWKEYS";

    // The host's incoming side still has its old keys here and changes them only when this payload
    // is delivered, so the wire must hold the NEWKEYS and nothing behind it.
    for (const auto& payload : decodeWith(host.codec, server.sendNewKeys())) ASSERT_TRUE(host.deliver(payload));
    EXPECT_FALSE(host.running);
    EXPECT_TRUE(host.refusals.empty());
    EXPECT_TRUE(host.kex.getLocalKexInit().empty());
    EXPECT_EQ(host.kex.getKeyExchange()->getExchangeHash(), server.hash());

    // Both directions under the keys the server derived on its own.
    const Bytes up{94, 0, 0, 0, 1, 'u', 'p'};
    const Bytes down{94, 0, 0, 0, 1, 'd', 'n'};
    EXPECT_EQ(decodeWith(server.codec, encodeWith(host.codec, up)), std::vector<Bytes>{up});
    EXPECT_EQ(decodeWith(host.codec, encodeWith(server.codec, down)), std::vector<Bytes>{down});
}

struct Case {
    const char* name;
    Method method;
    const char* algorithm;
    bool strict;
};

const Case CASES[] = {
    {"curve25519, strict", Method::CURVE25519, "curve25519-sha256", true},
    {"curve25519", Method::CURVE25519, "curve25519-sha256", false},
    {"group14, strict", Method::GROUP14, "diffie-hellman-group14-sha256", true},
    {"group14", Method::GROUP14, "diffie-hellman-group14-sha256", false},
};

TEST(KeyExchangeHostTest, FirstExchangeAndReKeyYieldTheKeysTheServerDerives) {
    for (const auto& row : CASES) {
        SCOPED_TRACE(row.name);
        auto host = std::make_shared<ScriptedHost>(std::make_shared<KexContext>());
        ScriptedServer server(row.method, row.strict);
        runExchange(*host, server, true);
        EXPECT_EQ(host->ended, 1);
        EXPECT_EQ(host->identificationAsked, 1);
        EXPECT_EQ(host->kex.isStrict(), row.strict);
        EXPECT_EQ(host->kex.getKeyExchangeAlgorithm(), row.algorithm);
        EXPECT_EQ(host->kex.getPublicKeyAlgorithm(), "ssh-ed25519");
        EXPECT_EQ(host->kex.getCipherCS(), "aes128-ctr");
        EXPECT_EQ(host->kex.getMacSC(), "hmac-sha2-256");
        EXPECT_EQ(host->kex.getSessionIdentifier(), server.sessionId());
        ASSERT_NE(host->kex.getVerifiedHostKey(), nullptr);
        if (row.strict) {
            // Counted from zero after each NEWKEYS: one packet each way so far.
            EXPECT_EQ(host->codec.getOutgoingSequence(), 1u);
            EXPECT_EQ(host->codec.getIncomingSequence(), 1u);
        }

        // The server starts the re-key; the session identifier stays the first H.
        const Bytes firstSession = host->kex.getSessionIdentifier();
        runExchange(*host, server, false);
        EXPECT_EQ(host->ended, 2);
        EXPECT_NE(server.hash(), firstSession);
        EXPECT_EQ(host->kex.getSessionIdentifier(), firstSession);
        EXPECT_TRUE(host->disconnects.empty());
    }
}

TEST(KeyExchangeHostTest, StrictModeRefusals) {
    const struct {
        const char* name;
        bool strict;
        // What the server sends after (or instead of) its KEXINIT.
        std::vector<Bytes> before, after;
        const char* refusal; // nullptr: none
    } rows[] = {
        {"an IGNORE before the strict KEXINIT", true, {{2, 0, 0, 0, 0}}, {}, orvanta::ssh::reasons::STRICT_KEX_REFUSAL},
        {"an IGNORE before a plain KEXINIT", false, {{2, 0, 0, 0, 0}}, {}, nullptr},
        {"an IGNORE inside the strict first exchange", true, {}, {{2, 0, 0, 0, 0}},
         orvanta::ssh::reasons::STRICT_KEX_REFUSAL},
        {"a message id of the method it does not take", true, {}, {{32}}, orvanta::ssh::reasons::STRICT_KEX_REFUSAL},
        {"NEWKEYS before the reply", true, {}, {{21}}, orvanta::ssh::reasons::NEWKEYS_REFUSAL},
        {"NEWKEYS before the reply, not strict", false, {}, {{21}}, orvanta::ssh::reasons::NEWKEYS_REFUSAL},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto host = std::make_shared<ScriptedHost>(std::make_shared<KexContext>());
        ScriptedServer server(Method::CURVE25519, row.strict);
        host->kex.sendKexInit();
        // The wire is thrown away, but the writing counts: it empties the queue and tells the
        // KEXINIT that it was sent.
        host->writeAll();
        // Payloads are handed over bare, without a codec, and the result is ignored, since the
        // recorded refusals are what is checked.
        for (const auto& payload : row.before) host->deliver(payload);
        host->deliver(server.kexInit());
        for (const auto& payload : row.after) host->deliver(payload);
        // Compares the whole list, so a second refusal for the same row fails as well. The first
        // two rows differ only in the server's KEXINIT, which is where the client learns whether
        // the early IGNORE matters.
        if (row.refusal) EXPECT_EQ(host->refusals, std::vector<std::string>{row.refusal});
        else EXPECT_TRUE(host->refusals.empty()) << host->refusals.front();
        EXPECT_FALSE(host->kex.isNewKeysReceived());
    }
}

TEST(KeyExchangeHostTest, AnotherHostKeyOnReKeyIsRefusedAndNoNewKeysLeave) {
    auto host = std::make_shared<ScriptedHost>(std::make_shared<KexContext>());
    ScriptedServer server(Method::CURVE25519, true);
    runExchange(*host, server, true);
    // Its codec has no keys in common with the host, so its messages are delivered bare. Its reply
    // is properly signed over the right hash, which leaves the changed key as the ground for
    // refusal.
    ScriptedServer other(Method::CURVE25519, true); // a new host key
    host->deliver(other.kexInit());
    std::vector<Bytes> sent;
    host->writeAll(&sent);
    ASSERT_EQ(ids(sent), (Bytes{20, 30}));
    host->deliver(other.reply(sent[0], sent[1]));
    EXPECT_EQ(host->refusals, std::vector<std::string>{"host key"});
    // Writes once more into the same list; it would grow by a 21 if the exchange had queued a
    // NEWKEYS after the refusal.
    host->writeAll(&sent);
    EXPECT_EQ(ids(sent), (Bytes{20, 30})) << "no NEWKEYS after a refused host key";
}

// The wait for the server's NEWKEYS in a re-key counts from our last message
// of the exchange and ends with that NEWKEYS; the first exchange is not timed here.
TEST(KeyExchangeHostTest, AReKeyAwaitsTheServersNewKeysFromOurLastMessage) {
    auto host = std::make_shared<ScriptedHost>(std::make_shared<KexContext>());
    ScriptedServer server(Method::CURVE25519, true);
    // Not zero, so a time stamped during the first exchange could not be mistaken for the clock's
    // starting value.
    host->now = 1;
    runExchange(*host, server, true);
    EXPECT_EQ(host->kex.newKeysAwaitedSince(), std::nullopt) << "the first exchange keeps the connect's bound";

    host->now = 100;
    for (const auto& payload : decodeWith(host->codec, encodeWith(server.codec, server.kexInit())))
        ASSERT_TRUE(host->deliver(payload));
    EXPECT_EQ(host->kex.newKeysAwaitedSince(), std::optional<int64_t>(100)) << "our KEXINIT and method message";
    std::vector<Bytes> sent;
    // The payloads are not needed, but the decoding is: it moves the server's incoming cipher and
    // sequence number on, without which the client's NEWKEYS further down would not decode.
    decodeWith(server.codec, host->writeAll(&sent));
    ASSERT_EQ(ids(sent), (Bytes{20, 30}));

    host->now = 200;
    for (const auto& payload : decodeWith(host->codec, encodeWith(server.codec, server.reply(sent[0], sent[1]))))
        ASSERT_TRUE(host->deliver(payload));
    EXPECT_EQ(host->kex.newKeysAwaitedSince(), std::optional<int64_t>(200)) << "our NEWKEYS";
    decodeWith(server.codec, host->writeAll());
    server.newKeysReceived();
    host->now = 300;
    EXPECT_EQ(host->kex.newKeysAwaitedSince(), std::optional<int64_t>(200)) << "written, still waiting";

    for (const auto& payload : decodeWith(host->codec, server.sendNewKeys())) ASSERT_TRUE(host->deliver(payload));
    EXPECT_FALSE(host->running);
    EXPECT_EQ(host->kex.newKeysAwaitedSince(), std::nullopt);
}

} // namespace
