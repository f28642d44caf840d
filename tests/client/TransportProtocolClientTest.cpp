// The client transport through two key exchanges held in memory, with a method
// of fixed K and H and a real Ed25519 host key: the host-key event after both
// NEWKEYS of each exchange, and the service request after the first only.
#include "client/AuthenticationProtocolClient.hpp"
#include "client/SshClientContext.hpp"
#include "client/TransportProtocolClient.hpp"
#include "common/events/Event.hpp"
#include "common/events/EventCodes.hpp"
#include "common/events/EventListener.hpp"
#include "common/ssh/components/SshCipher.hpp"
#include "common/ssh/components/SshHmac.hpp"
#include "common/ssh/components/SshPublicKey.hpp"
#include "common/util/ByteBuffer.hpp"
#include "orvanta/nio/ConnectRequestFuture.hpp"
#include "orvanta/ssh/Connection.hpp"
#include "orvanta/ssh/PacketCodec.hpp"
#include "orvanta/ssh/TransportProtocolSupport.hpp"
#include "orvanta/ssh/TransportTestSupport.hpp"

#include "../common/logger/LogTestSupport.hpp"
#include "../common/util/Eventually.hpp"
#include "../common/util/SettingsScope.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using orvanta::ssh::PacketDirection;
using transport_test::Bytes;
using transport_test::TestKeyExchange;
using transport_test::frame;
using transport_test::operator+;
using transport_test::sshString;

constexpr const char* KEX = "test-kex@zentrope.dev,kex-strict-s-v00@openssh.com";

Bytes kexInit() {
    Bytes out{20};
    out.resize(17, 9);
    for (const char* list : {KEX, "ssh-ed25519", "aes128-ctr", "aes128-ctr", "hmac-sha2-256", "hmac-sha2-256", "none",
                             "none", "", ""})
        out = out + sshString(list);
    return out + Bytes{0, 0, 0, 0, 0};
}

// RFC 4253 section 7.2 over OpenSSL: SHA-256, K as an mpint, H as the session identifier.
Bytes derive(char letter, std::size_t length) {
    const auto hash = [](const Bytes& data) {
        Bytes out(32);
        unsigned int n = 0;
        EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
        return out;
    };
    Bytes k;
    transport_test::putUint32(k, TestKeyExchange::fixedSecret.size());
    k = k + TestKeyExchange::fixedSecret;
    const Bytes& h = TestKeyExchange::fixedHash;
    Bytes material = hash(k + h + Bytes{static_cast<uint8_t>(letter)} + h);
    while (material.size() < length) material = material + hash(k + h + material);
    material.resize(length);
    return material;
}

struct HostKey {
    Bytes blob, signature;
};

// An Ed25519 key made here, its blob and its signature over the fixed H.
HostKey makeHostKey() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    Bytes pub(32);
    std::size_t length = pub.size();
    EVP_PKEY_get_raw_public_key(key, pub.data(), &length);
    Bytes sig(64);
    std::size_t sigLength = sig.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(ctx, sig.data(), &sigLength, TestKeyExchange::fixedHash.data(), TestKeyExchange::fixedHash.size());
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return {sshString("ssh-ed25519") + sshString(std::string(pub.begin(), pub.end())),
            sshString("ssh-ed25519") + sshString(std::string(sig.begin(), sig.end()))};
}

class HostKeyEvents final : public common::events::EventListener {
public:
    struct Seen {
        const orvanta::ssh::Connection* connection; // not owned: the context holds this listener
        std::string hostKey;
        std::shared_ptr<common::ssh::components::SshPublicKey> publicKey;
    };
    void processEvent(const common::events::Event& event) override {
        if (event.getCode() != common::events::EventCodes::EVENT_HOSTKEY_ACCEPTED) return;
        const auto* connection = event.getAttributeAs<std::shared_ptr<orvanta::ssh::Connection>>("CONNECTION");
        const auto* hostKey = event.getAttributeAs<std::string>("HOST_KEY");
        const auto* publicKey =
            event.getAttributeAs<std::shared_ptr<common::ssh::components::SshPublicKey>>("HOST_PUBLIC_KEY");
        std::scoped_lock lock(mutex_);
        seen_.push_back({connection ? connection->get() : nullptr, hostKey ? *hostKey : "<none>",
                         publicKey ? *publicKey : nullptr});
    }
    std::vector<Seen> seen() {
        std::scoped_lock lock(mutex_);
        return seen_;
    }

private:
    std::mutex mutex_;
    std::vector<Seen> seen_;
};

class TransportProtocolClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto file = dir_ / "client.cfg";
        std::ofstream(file) << "";
        settings_.set("zentrope.configName", file.string());
        TestKeyExchange::verifyHostKey = true;
        context_ = std::make_shared<client::SshClientContext>(nullptr, common::ssh::SecurityLevel::WEAK);
        context_->supportedKeyExchanges().add(std::make_shared<TestKeyExchange::Factory>());
        context_->setConnectionEventListener(events_);
        future_ = std::make_shared<orvanta::nio::ConnectRequestFuture>("127.0.0.1");
        transport_ = std::dynamic_pointer_cast<client::TransportProtocolClient>(context_->createEngine(future_));
        pipe_ = std::make_unique<transport_test::MemoryPipe>(transport_);
    }
    void TearDown() override {
        transport_->kill();
        // The clean-up runs on the executor; it ends with the manager letting the transport go.
        EXPECT_TRUE(testsupport::eventually([&] {
            return client::SshClientContext::getConnectionManager().getConnectionById(transport_->getUUID()) == nullptr;
        }));
        TestKeyExchange::verifyHostKey = false;
    }

    void sign(const HostKey& key) {
        auto& method = dynamic_cast<TestKeyExchange&>(*transport_->getKeyExchange());
        method.hostKey = key.blob;
        method.signature = key.signature;
    }
    // A fresh peer codec for each side's new keys: strict mode starts both counts at 0.
    static std::unique_ptr<orvanta::ssh::PacketCodec> keyedPeer(client::SshClientContext& context) {
        auto peer = std::make_unique<orvanta::ssh::PacketCodec>(35000);
        using common::ssh::components::SshCipher;
        auto in = context.supportedCiphersCS().getInstance("aes128-ctr");
        in->init(SshCipher::DECRYPT_MODE, derive('A', 16), derive('C', 16));
        auto inMac = context.supportedMacsCS().getInstance("hmac-sha2-256");
        inMac->init(derive('E', 32));
        peer->installKeys(PacketDirection::INCOMING, std::move(in), std::move(inMac));
        auto out = context.supportedCiphersSC().getInstance("aes128-ctr");
        out->init(SshCipher::ENCRYPT_MODE, derive('B', 16), derive('D', 16));
        auto outMac = context.supportedMacsSC().getInstance("hmac-sha2-256");
        outMac->init(derive('F', 32));
        peer->installKeys(PacketDirection::OUTGOING, std::move(out), std::move(outMac));
        return peer;
    }
    static Bytes seal(orvanta::ssh::PacketCodec& peer, const Bytes& payload) {
        common::util::ByteBuffer buffer(4096);
        buffer.put(payload);
        buffer.flip();
        peer.encode(buffer);
        buffer.flip();
        const auto bytes = buffer.remainingBytes();
        return {bytes.begin(), bytes.end()};
    }
    // Our payloads from byte `from` of the output on, opened by the peer.
    std::vector<Bytes> open(orvanta::ssh::PacketCodec& peer, std::size_t from, std::size_t to) {
        common::util::ByteBuffer buffer(65536);
        buffer.put(Bytes(pipe_->output().begin() + static_cast<std::ptrdiff_t>(from),
                         pipe_->output().begin() + static_cast<std::ptrdiff_t>(to)));
        buffer.flip();
        std::vector<Bytes> payloads;
        while (auto packet = peer.decode(buffer)) payloads.push_back(packet->payload);
        EXPECT_EQ(buffer.remaining(), 0u);
        return payloads;
    }

    log_test::TempDir dir_;
    testsupport::SettingsScope settings_;
    std::shared_ptr<HostKeyEvents> events_ = std::make_shared<HostKeyEvents>();
    std::shared_ptr<client::SshClientContext> context_;
    std::shared_ptr<orvanta::nio::ConnectRequestFuture> future_;
    std::shared_ptr<client::TransportProtocolClient> transport_;
    std::unique_ptr<transport_test::MemoryPipe> pipe_;
};

TEST_F(TransportProtocolClientTest, HostKeyEventAfterBothNewKeysAndOneServiceRequest) {
    const HostKey key = makeHostKey();
    pipe_->connect();
    pipe_->feed("SSH-2.0-OpenSSH_9.6\r\n");
    pipe_->feed(frame(kexInit()));
    sign(key);
    // The server's NEWKEYS is handled before ours is written: no event yet.
    pipe_->feed(frame({TestKeyExchange::REPLY}) + frame({21}), false);
    EXPECT_TRUE(events_->seen().empty());
    pipe_->writeOne(); // our NEWKEYS, the last plaintext packet
    const std::size_t mark = pipe_->output().size();
    EXPECT_EQ(pipe_->peer().packets.back(), Bytes{21});
    pipe_->flush();

    ASSERT_TRUE(transport_->isFirstKexComplete());
    auto seen = events_->seen();
    ASSERT_EQ(seen.size(), 1u);
    const auto connection = transport_->getConnectionInstance();
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(seen[0].connection, connection.get());
    EXPECT_EQ(seen[0].hostKey, std::string(key.blob.begin(), key.blob.end()));
    ASSERT_NE(seen[0].publicKey, nullptr);
    EXPECT_EQ(seen[0].publicKey->getEncoded(), key.blob);
    EXPECT_EQ(connection->getHostKey(), seen[0].publicKey);
    // keysExchanged(true): the authentication client made, SERVICE_REQUEST sent under the new keys.
    const auto authentication = context_->getAuthenticationClient();
    ASSERT_NE(authentication, nullptr);
    EXPECT_EQ(transport_->getPendingService(), authentication);

    auto peer = keyedPeer(*context_);
    const std::size_t afterFirst = pipe_->output().size();
    auto firstKeys = open(*peer, mark, afterFirst);
    ASSERT_EQ(firstKeys.size(), 1u);
    EXPECT_EQ(firstKeys[0], Bytes{5} + sshString("ssh-userauth"));

    // The server starts a second exchange under the first keys.
    pipe_->feed(seal(*peer, kexInit()));
    sign(key);
    // Sealed in order (the peer's cipher runs on), handed over in one read.
    const Bytes reply = seal(*peer, {TestKeyExchange::REPLY});
    pipe_->feed(reply + seal(*peer, {21}));
    seen = events_->seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].connection, connection.get());
    EXPECT_EQ(seen[1].hostKey, seen[0].hostKey);
    // keysExchanged(false): nothing new made, no second SERVICE_REQUEST.
    EXPECT_EQ(context_->getAuthenticationClient(), authentication);
    EXPECT_EQ(transport_->getPendingService(), authentication);
    const auto second = open(*peer, afterFirst, pipe_->output().size());
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0][0], 20);
    EXPECT_EQ(second[1], Bytes{21});
    EXPECT_TRUE(transport_->isConnected());

    // Under the second keys the transport still answers, and asks for nothing.
    auto renewed = keyedPeer(*context_);
    const std::size_t before = pipe_->output().size();
    transport_->postMessage(std::make_shared<orvanta::ssh::TransportProtocol::UnimplementedMessage>(7));
    pipe_->flush();
    const auto after = open(*renewed, before, pipe_->output().size());
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0], (Bytes{3, 0, 0, 0, 7}));
}

} // namespace
