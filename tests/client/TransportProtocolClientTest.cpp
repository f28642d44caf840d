// The client transport through two key exchanges held in memory, with a method
// of fixed K and H and a real Ed25519 host key: the host-key event after both
// NEWKEYS of each exchange, and the service request after the first only; the
// known_hosts decision at the first exchange, its refusals ending before
// NEWKEYS, and the host-key list of KEXINIT ordered by the file.
#include "client/AuthenticationProtocolClient.hpp"
#include "client/KnownHosts.hpp"
#include "client/SshClientContext.hpp"
#include "client/TransportProtocolClient.hpp"
#include "common/events/Event.hpp"
#include "common/events/EventCodes.hpp"
#include "common/events/EventListener.hpp"
#include "common/publickey/SshKeyPairGenerator.hpp"
#include "common/ssh/components/SshKeyPair.hpp"
#include "common/ssh/SshException.hpp"
#include "common/ssh/SshKeyFingerprint.hpp"
#include "common/ssh/components/SshCipher.hpp"
#include "common/ssh/components/SshHmac.hpp"
#include "common/ssh/components/SshPublicKey.hpp"
#include "common/util/Base64.hpp"
#include "common/util/ByteArrayReader.hpp"
#include "common/util/ByteBuffer.hpp"
#include "common/util/Errors.hpp"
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

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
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
    }
    // The transport of a connect whose known_hosts file holds the text, under the policy.
    void start(const std::string& knownHosts, const std::string& policy = "strict") {
        std::ofstream(dir_ / "known_hosts") << knownHosts;
        settings_.set(client::KnownHosts::FILE_SETTING, (dir_ / "known_hosts").string());
        settings_.set(client::KnownHosts::POLICY_SETTING, policy);
        transport_ = std::dynamic_pointer_cast<client::TransportProtocolClient>(context_->createEngine(future_));
        pipe_ = std::make_unique<transport_test::MemoryPipe>(transport_);
    }
    static std::string line(const std::string& names, const Bytes& blob, const char* type = "ssh-ed25519") {
        return names + " " + type + " " + common::util::Base64::encodeBytes(blob, true) + "\n";
    }
    void TearDown() override {
        TestKeyExchange::verifyHostKey = false;
        if (!transport_) return;
        transport_->kill();
        // The clean-up runs on the executor; it ends with the manager letting the transport go.
        EXPECT_TRUE(testsupport::eventually([&] {
            return client::SshClientContext::getConnectionManager().getConnectionById(transport_->getUUID()) == nullptr;
        }));
    }

    void sign(const HostKey& key) {
        auto& method = dynamic_cast<TestKeyExchange&>(*transport_->keyExchange().getKeyExchange());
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
    start(line("127.0.0.1", key.blob));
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

// ---- The known_hosts decision at the first exchange -------------------------

namespace {

std::string fingerprintOf(const Bytes& blob) {
    return common::ssh::SshKeyFingerprint::getFingerprint(blob, common::ssh::SshKeyFingerprint::SHA256_FINGERPRINT);
}

// The placeholders of the text, each replaced in one pass: Base64 put in for
// one may spell a placeholder itself, and must stay as it is.
std::string substitute(const std::string& text, const std::vector<std::pair<std::string, std::string>>& words) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        const auto word = std::find_if(words.begin(), words.end(),
                                       [&](const auto& w) { return text.compare(at, w.first.size(), w.first) == 0; });
        if (word == words.end()) {
            out += text[at++];
            continue;
        }
        out += word->second;
        at += word->first.size();
    }
    return out;
}

std::string textOf(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The name-lists of a KEXINIT payload, in order.
std::vector<std::string> nameLists(const Bytes& kexInit) {
    common::util::ByteArrayReader reader(kexInit);
    reader.skip(17);
    std::vector<std::string> lists;
    for (int i = 0; i < 10; ++i) {
        const auto bytes = reader.readBinaryString();
        lists.emplace_back(bytes.begin(), bytes.end());
    }
    return lists;
}

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> names;
    for (std::size_t start = 0; start <= text.size();) {
        const auto comma = std::min(text.find(',', start), text.size());
        names.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return names;
}

} // namespace

class KnownHostsHookTest : public TransportProtocolClientTest {
protected:
    // The first exchange up to the point where our NEWKEYS would follow the server's.
    void firstExchange(const HostKey& key) {
        pipe_->connect();
        pipe_->feed("SSH-2.0-OpenSSH_9.6\r\n");
        pipe_->feed(frame(kexInit()));
        sign(key);
        pipe_->feed(frame({TestKeyExchange::REPLY}) + frame({21}));
    }
    bool sentNewKeys() const {
        const auto packets = pipe_->peer().packets;
        return std::find(packets.begin(), packets.end(), Bytes{21}) != packets.end();
    }
    const HostKey key_ = makeHostKey();
};

struct RefusalCase {
    const char* name;
    const char* policy;
    const char* file; // "KEY" stands for the presented key's Base64, "OTHER" for another key's
    const char* state;
    friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
};

class KnownHostsRefusal : public KnownHostsHookTest, public testing::WithParamInterface<RefusalCase> {};

// Every refusal: DISCONNECT 9 as our last packet, no NEWKEYS, no host-key event,
// the connect future failed naming host, port, fingerprint and why; the file unchanged.
TEST_P(KnownHostsRefusal, EndsWithDisconnectNineBeforeNewKeysNamingHostPortFingerprintAndState) {
    const auto& c = GetParam();
    std::string file = c.file;
    file = substitute(file, {{"OTHER", common::util::Base64::encodeBytes(makeHostKey().blob, true)},
                             {"KEY", common::util::Base64::encodeBytes(key_.blob, true)}});
    start(file, c.policy);
    firstExchange(key_);

    EXPECT_FALSE(sentNewKeys());
    const auto packets = pipe_->peer().packets;
    ASSERT_FALSE(packets.empty());
    EXPECT_EQ(packets.back(), transport_test::disconnectPayload(9, "The host key could not be verified."));
    EXPECT_TRUE(events_->seen().empty());
    EXPECT_FALSE(transport_->isFirstKexComplete());
    ASSERT_TRUE(future_->isDone());
    EXPECT_FALSE(future_->isSuccess());
    try {
        std::rethrow_exception(future_->getLastError());
    } catch (const common::ssh::SshException& e) {
        EXPECT_EQ(e.getReason(), common::ssh::SshException::KEY_EXCHANGE_FAILED);
        const std::string message = e.what();
        EXPECT_NE(message.find("127.0.0.1 port 22"), std::string::npos) << message;
        EXPECT_NE(message.find(fingerprintOf(key_.blob)), std::string::npos) << message;
        EXPECT_NE(message.find(std::string(" is ") + c.state), std::string::npos) << message;
    }
    EXPECT_EQ(textOf(dir_ / "known_hosts"), file);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, KnownHostsRefusal,
    testing::Values(RefusalCase{"unknown_strict", "strict", "10.0.0.1 ssh-ed25519 KEY\n", "unknown"},
                    RefusalCase{"changed", "accept-new", "127.0.0.1 ssh-ed25519 OTHER\n", "changed"},
                    RefusalCase{"changed_strict", "strict", "127.0.0.1 ssh-ed25519 OTHER\n", "changed"},
                    RefusalCase{"revoked", "accept-new", "127.0.0.1 ssh-ed25519 KEY\n@revoked * ssh-ed25519 KEY\n",
                                "revoked"}),
    [](const auto& info) { return std::string(info.param.name); });

// A known_hosts that cannot be read (here a directory in its place) refuses the
// key under accept-new and strict as any refused key is: DISCONNECT 9 with the
// usual text, which never holds the local path, no NEWKEYS, and the connect
// failed naming the file and why.
TEST_F(KnownHostsHookTest, AnUnreadableFileRefusesTheKeyBeforeNewKeys) {
    const auto file = dir_ / "in-its-place";
    std::filesystem::create_directory(file);
    for (const char* policy : {"accept-new", "strict"}) {
        SCOPED_TRACE(policy);
        settings_.set(client::KnownHosts::FILE_SETTING, file.string());
        settings_.set(client::KnownHosts::POLICY_SETTING, policy);
        future_ = std::make_shared<orvanta::nio::ConnectRequestFuture>("127.0.0.1");
        transport_ = std::dynamic_pointer_cast<client::TransportProtocolClient>(context_->createEngine(future_));
        pipe_ = std::make_unique<transport_test::MemoryPipe>(transport_);
        firstExchange(key_);

        EXPECT_FALSE(sentNewKeys());
        const auto packets = pipe_->peer().packets;
        ASSERT_FALSE(packets.empty());
        EXPECT_EQ(packets.back(), transport_test::disconnectPayload(9, "The host key could not be verified."));
        EXPECT_TRUE(events_->seen().empty());
        ASSERT_TRUE(future_->isDone());
        EXPECT_FALSE(future_->isSuccess());
        try {
            std::rethrow_exception(future_->getLastError());
        } catch (const common::ssh::SshException& e) {
            EXPECT_EQ(e.getReason(), common::ssh::SshException::KEY_EXCHANGE_FAILED);
            EXPECT_EQ(std::string(e.what()), "The ssh-ed25519 host key " + fingerprintOf(key_.blob) +
                                                 " of 127.0.0.1:22 cannot be checked: " + file.string() +
                                                 ": Is a directory");
        }
        EXPECT_TRUE(std::filesystem::is_empty(file));
        transport_->kill();
        EXPECT_TRUE(testsupport::eventually([&] {
            return client::SshClientContext::getConnectionManager().getConnectionById(transport_->getUUID()) == nullptr;
        }));
    }
}

// accept-new records an unknown host as one plain line, making the missing
// directories 0700 and the file 0600, and goes on to NEWKEYS.
TEST_F(KnownHostsHookTest, AcceptNewRecordsTheUnknownHostAndGoesOn) {
    const auto file = dir_ / "made" / "here" / "known_hosts";
    settings_.set(client::KnownHosts::FILE_SETTING, file.string());
    settings_.set(client::KnownHosts::POLICY_SETTING, "accept-new");
    transport_ = std::dynamic_pointer_cast<client::TransportProtocolClient>(context_->createEngine(future_));
    pipe_ = std::make_unique<transport_test::MemoryPipe>(transport_);
    firstExchange(key_);

    EXPECT_TRUE(transport_->isFirstKexComplete());
    EXPECT_EQ(events_->seen().size(), 1u);
    EXPECT_EQ(textOf(file), line("127.0.0.1", key_.blob));
    namespace fs = std::filesystem;
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    for (const auto& dir : {dir_ / "made", dir_ / "made" / "here"})
        EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all) << dir;
}

// "off" accepts any key with a warning naming host, port and fingerprint, once
// per connection: a re-key does not ask the file again.
TEST_F(KnownHostsHookTest, OffWarnsOnceAtTheFirstExchangeOnly) {
    start(line("127.0.0.1", makeHostKey().blob), "off");
    testing::internal::CaptureStderr();
    firstExchange(key_);
    auto peer = keyedPeer(*context_);
    pipe_->feed(seal(*peer, kexInit()));
    sign(key_);
    const Bytes reply = seal(*peer, {TestKeyExchange::REPLY});
    pipe_->feed(reply + seal(*peer, {21}));
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(events_->seen().size(), 2u);
    const std::string warning = "Host key checking is off";
    const auto first = err.find(warning);
    ASSERT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find(warning, first + 1), std::string::npos) << err;
    EXPECT_NE(err.find("127.0.0.1 port 22"), std::string::npos) << err;
    EXPECT_NE(err.find(fingerprintOf(key_.blob)), std::string::npos) << err;
}

// A policy word other than the three fails the connect at once, naming the setting.
TEST_F(KnownHostsHookTest, AnUnknownPolicyFailsTheConnectAtOnce) {
    for (const char* word : {"Strict", "yes", "", "accept-new "}) {
        SCOPED_TRACE(std::string("'") + word + "'");
        settings_.set(client::KnownHosts::POLICY_SETTING, word);
        try {
            context_->createEngine(future_);
            ADD_FAILURE() << "no failure";
        } catch (const common::util::IllegalArgumentException& e) {
            EXPECT_NE(std::string(e.what()).find("zentrope.hostKeyPolicy"), std::string::npos) << e.what();
        }
    }
}

struct OrderCase {
    const char* name;
    const char* file;   // the line for 127.0.0.1, with KEY the key's Base64
    const char* type;   // the key to make for it
    const char* prefix; // what our host-key list begins with; null: the table's own list
    friend void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }
};

class KnownHostsOrder : public KnownHostsHookTest, public testing::WithParamInterface<OrderCase> {};

// The host-key list of our KEXINIT names first what can present a recorded key.
TEST_P(KnownHostsOrder, OurKexInitListsTheRecordedAlgorithmsFirst) {
    const auto& c = GetParam();
    std::string file = c.file;
    if (file.find("KEY") != std::string::npos) {
        const auto pair =
            common::publickey::SshKeyPairGenerator::generateKeyPair(c.type, std::string(c.type) == "ecdsa" ? 256 : 2048);
        file = substitute(file, {{"KEY", common::util::Base64::encodeBytes(pair.getPublicKey()->getEncoded(), true)}});
    }
    const std::string own = context_->listPublicKeys(context_->supportedPublicKeys().toArray());
    start(file);
    pipe_->connect();
    pipe_->feed("SSH-2.0-OpenSSH_9.6\r\n");
    const auto packets = pipe_->peer().packets;
    ASSERT_FALSE(packets.empty());
    ASSERT_EQ(packets[0][0], 20);
    const std::string list = nameLists(packets[0])[1];
    if (!c.prefix) {
        EXPECT_EQ(list, own);
        return;
    }
    const auto names = split(list);
    if (std::string(c.prefix) == "CERTIFICATES") {
        // Every certificate name and the RSA key's three lead, in the list's own
        // order but for the RSA names, which keep theirs.
        std::vector<std::string> leading;
        for (const auto& name : split(own))
            if (name.find("-cert-v01@openssh.com") != std::string::npos) leading.push_back(name);
        leading.insert(leading.end(), {"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"});
        ASSERT_GE(names.size(), leading.size());
        std::vector<std::string> head(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(leading.size()));
        std::vector<std::string> rsa;
        for (const auto& name : head)
            if (name.rfind("rsa-sha2-", 0) == 0 && name.find("-cert") == std::string::npos) rsa.push_back(name);
            else if (name == "ssh-rsa") rsa.push_back(name);
        EXPECT_EQ(rsa, (std::vector<std::string>{"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"})) << list;
        std::sort(head.begin(), head.end());
        std::sort(leading.begin(), leading.end());
        EXPECT_EQ(head, leading) << list;
    } else {
        EXPECT_EQ(list.rfind(c.prefix, 0), 0u) << list;
    }
    // The same names, only reordered.
    auto sorted = [](const std::string& text) {
        auto names = split(text);
        std::sort(names.begin(), names.end());
        return names;
    };
    EXPECT_EQ(sorted(list), sorted(own));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, KnownHostsOrder,
    testing::Values(OrderCase{"rsa", "127.0.0.1 ssh-rsa KEY\n", "ssh-rsa", "rsa-sha2-512,rsa-sha2-256,"},
                    OrderCase{"ecdsa", "127.0.0.1 ecdsa-sha2-nistp256 KEY\n", "ecdsa", "ecdsa-sha2-nistp256,"},
                    // The certificate names and the RSA key's lead, then the rest.
                    OrderCase{"cert_authority_and_rsa", "@cert-authority 127.0.0.1 ssh-rsa KEY\n127.0.0.1 ssh-rsa KEY\n",
                              "ssh-rsa", "CERTIFICATES"},
                    OrderCase{"another_host", "10.0.0.1 ssh-rsa KEY\n", "ssh-rsa", nullptr},
                    OrderCase{"revoked_only", "@revoked 127.0.0.1 ssh-rsa KEY\n", "ssh-rsa", nullptr},
                    OrderCase{"no_file", "", "", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });
