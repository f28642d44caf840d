// Key exchange in the transport, driven in memory with a method of fixed K
// and H: the KEXINIT we write, negotiation, key derivation against a small
// derivation of our own over OpenSSL, both installer orders, strict key
// exchange, the host-key refusal and EXT_INFO.
#include "common/policy/SignaturePolicy.hpp"
#include "common/ssh/SshException.hpp"
#include "common/ssh/components/SshCipher.hpp"
#include "common/ssh/components/SshHmac.hpp"
#include "common/util/ByteArrayReader.hpp"
#include "common/util/ByteArrayWriter.hpp"
#include "common/util/ByteBuffer.hpp"
#include "common/util/Errors.hpp"
#include "common/util/SettingsScope.hpp"
#include "orvanta/nio/ConnectRequestFuture.hpp"
#include "orvanta/ssh/PacketCodec.hpp"
#include "orvanta/ssh/SshKeyExchange.hpp"
#include "orvanta/ssh/TransportProtocol.hpp"
#include "orvanta/ssh/TransportProtocolHelper.hpp"
#include "orvanta/ssh/TransportProtocolSupport.hpp"
#include "orvanta/ssh/TransportTestSupport.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using orvanta::ssh::PacketDirection;
using orvanta::ssh::TransportProtocol;
using orvanta::ssh::TransportProtocolHelper;
using transport_test::Bytes;
using transport_test::MemoryPipe;
using transport_test::TestKeyExchange;
using transport_test::operator+;

constexpr const char* PEER_LINE = "SSH-2.0-OpenSSH_9.2p1 Debian-2 \r\n"; // ends in a blank

// The key exchange runs for real; every other id is consumed by the hook.
class KexTransport final : public TransportProtocol {
public:
    using TransportProtocol::TransportProtocol;
    using TransportProtocol::sendKeyExchangeInit;
    void onConnected() override {}
    // Ids 30 to 49 are answered false, which leaves them to the key-exchange method; the others
    // are claimed here.
    bool processTransportMessage(int32_t id, const Bytes&) override { return id < 30 || id > 49; }
    void disconnected() override {}
    void onDisconnected() override {}
    std::string getName() override { return "transport-kex-test"; }
};

// Builds a server KEXINIT in which both directions share one cipher list and one MAC list; a test
// that needs them to differ has to write its own. Compression is "none" both ways and the language
// lists are empty.
Bytes kexInit(const std::string& kex, const std::string& hostKeys = "ssh-ed25519",
              const std::string& cipher = "aes128-ctr", const std::string& mac = "hmac-sha2-256") {
    common::util::ByteArrayWriter w;
    w.write(20);
    w.write(Bytes(16, 7));
    for (const auto& list : {kex, hostKeys, cipher, cipher, mac, mac, std::string("none"), std::string("none"),
                             std::string(), std::string()})
        w.writeString(list, "UTF-8");
    // These last five bytes, the first_kex_packet_follows flag and the reserved word, are what the
    // missing-byte test cuts off again.
    w.write(0);
    w.writeInt(0);
    return w.toByteArray();
}

Bytes frame(const Bytes& payload) { return transport_test::frame(payload); }

// RFC 4253 section 7.2 written out over OpenSSL, K given as its mpint encoding.
Bytes derive(const EVP_MD* md, const Bytes& mpintK, const Bytes& h, char letter, const Bytes& sessionId,
             std::size_t length) {
    // The output is sized by the digest, 32 bytes for SHA-256, so the caller gets whole blocks.
    const auto hash = [&](const Bytes& data) {
        Bytes out(EVP_MD_get_size(md));
        unsigned int n = 0;
        EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
        return out;
    };
    // The first block hashes the letter and the session identifier; each further one hashes all
    // material so far instead. The result is not cut to length: 64 bytes with SHA-1 grow through
    // 20, 40 and 60 to 80, and 16 bytes with SHA-256 come back as 32.
    Bytes material = hash(mpintK + h + Bytes{static_cast<uint8_t>(letter)} + sessionId);
    while (material.size() < length) material = material + hash(mpintK + h + material);
    return material;
}

// Puts only the length in front, so the body must already be minimal two's complement: {0x5a, 1,
// 2, 3} becomes 00 00 00 04 5a 01 02 03, while a body starting with 0x80 needs its leading 0x00
// from the caller.
Bytes mpint(const Bytes& body) {
    Bytes out;
    transport_test::putUint32(out, body.size());
    return out + body;
}

Bytes disconnectPayload(uint32_t reason, const std::string& text) {
    return transport_test::disconnectPayload(reason, text);
}

class TransportKeyExchangeTest : public testing::Test {
protected:
    void SetUp() override {
        TestKeyExchange::fixedSecret = {0x5a, 0x01, 0x02, 0x03};
        TestKeyExchange::fixedHash = Bytes(32, 0x3c);
        TestKeyExchange::verifyHostKey = false;
        context_ = std::make_shared<transport_test::TestSshContext>();
        future_ = std::make_shared<orvanta::nio::ConnectRequestFuture>("127.0.0.1");
        transport_ = std::make_shared<KexTransport>(context_, future_);
        pipe_ = std::make_unique<MemoryPipe>(transport_);
    }
    void TearDown() override {
        transport_->kill();
        // The flag is static, so a test that turned host-key checks on must not leave them on for
        // whatever runs next.
        TestKeyExchange::verifyHostKey = false;
    }

    // The server's own strict marker follows the one real method. Only a server list that carries
    // it puts the transport into strict mode.
    std::string strictKex() const { return "test-kex@zentrope.dev,kex-strict-s-v00@openssh.com"; }
    std::string kexList(bool strict) const { return strict ? strictKex() : "test-kex@zentrope.dev"; }
    // A fresh transport that has taken the server's line, for the next row.
    void restart() {
        TearDown();
        SetUp();
        identify();
    }
    void identify() {
        // Once the server's line is in, our KEXINIT goes out, so after identify() the output holds
        // our line and that packet, unless it could not be built.
        pipe_->connect();
        pipe_->feed(PEER_LINE);
        ASSERT_TRUE(transport_->isRemoteVersionAccepted());
    }
    // Usable only after the server's KEXINIT has started a method. Before that getKeyExchange()
    // answers null, and this would dereference it.
    TestKeyExchange& method() { return dynamic_cast<TestKeyExchange&>(*transport_->keyExchange().getKeyExchange()); }
    // Reads only the first upTo bytes, because output after our NEWKEYS is encrypted and cannot be
    // split into packets this way.
    std::vector<Bytes> packets(std::size_t upTo) {
        return transport_test::readOutput(Bytes(pipe_->output().begin(), pipe_->output().begin() + upTo)).packets;
    }
    // The whole exchange; serverNewKeysFirst has the server's NEWKEYS handled
    // before ours is written. Answers the output's length once NEWKEYS is out.
    std::size_t exchange(bool serverNewKeysFirst, const std::string& kex) {
        identify();
        pipe_->feed(frame(kexInit(kex)));
        if (serverNewKeysFirst) {
            // The reply queues our NEWKEYS and, without a flush, leaves it queued while the
            // server's NEWKEYS in the same feed is handled. The later flush writes ours and so
            // makes the outgoing side the second to switch.
            pipe_->feed(frame({TestKeyExchange::REPLY}) + frame({21}), false);
            EXPECT_TRUE(transport_->keyExchange().isNewKeysReceived());
            EXPECT_FALSE(transport_->isFirstKexComplete());
            pipe_->flush();
        } else {
            // Here the feed flushes, so our NEWKEYS is written first and the exchange stays open
            // until the server's arrives.
            pipe_->feed(frame({TestKeyExchange::REPLY}));
            EXPECT_FALSE(transport_->isFirstKexComplete());
            pipe_->feed(frame({21}));
        }
        // As nothing is written after NEWKEYS on completion, this length marks where encrypted
        // output will begin.
        return pipe_->output().size();
    }
    bool disconnectedWith(uint32_t reason, const std::string& text) {
        // Compares the last packet only, as our KEXINIT usually stands before the DISCONNECT. It
        // reads the output as plain packets, so it fits refusals that come before our own NEWKEYS.
        const auto sent = pipe_->peer().packets;
        return !sent.empty() && sent.back() == disconnectPayload(reason, text);
    }

    std::shared_ptr<transport_test::TestSshContext> context_;
    std::shared_ptr<orvanta::nio::ConnectRequestFuture> future_;
    std::shared_ptr<KexTransport> transport_;
    std::unique_ptr<MemoryPipe> pipe_;
};

// ---- KEXINIT -----------------------------------------------------------------

TEST_F(TransportKeyExchangeTest, KexInitOfADefaultContextIsLaidOutFieldByField) {
    // Two are built from one context so that their cookies can be compared; everything else is
    // read from the first.
    const Bytes first = TransportProtocolHelper::generateKexInit(*context_);
    const Bytes second = TransportProtocolHelper::generateKexInit(*context_);
    common::util::ByteArrayReader reader(first);
    EXPECT_EQ(reader.read(), 20);
    Bytes cookie(16);
    reader.readFully(cookie);
    // Bytes 1 to 16 follow the id byte and are the second message's cookie.
    EXPECT_NE(cookie, Bytes(second.begin() + 1, second.begin() + 17)) << "a fresh cookie each time";
    std::vector<std::string> lists;
    for (int i = 0; i < 10; ++i) lists.push_back(reader.readString("UTF-8"));
    EXPECT_EQ(reader.read(), 0);
    EXPECT_EQ(reader.readInt(), 0);
    EXPECT_EQ(reader.available(), 0u);

    // The two markers are not methods: they come after the real one and announce that we take
    // EXT_INFO and support strict key exchange.
    EXPECT_EQ(lists[0], "test-kex@zentrope.dev,ext-info-c,kex-strict-c-v00@openssh.com");
    EXPECT_EQ(lists[1], context_->getSupportedPublicKeys());
    EXPECT_TRUE(lists[1].starts_with("ssh-ed25519,"));
    const auto local = TransportProtocolHelper::localLists(*context_);
    for (int i = 2; i < 8; ++i) EXPECT_EQ(lists[i], local[i]);
    // Wrapping the list in commas makes the search match whole names, at either end of the list
    // too. Neither a cipher nor a MAC list may offer "none".
    for (int i = 2; i < 6; ++i) EXPECT_EQ(("," + lists[i] + ",").find(",none,"), std::string::npos) << lists[i];
    EXPECT_TRUE(lists[2].starts_with("aes256-ctr,"));
    EXPECT_TRUE(lists[4].starts_with("hmac-sha2-256,"));
    EXPECT_TRUE(lists[6].starts_with("none,")); // the preferred "none" first
    EXPECT_EQ(lists[8], "");
    EXPECT_EQ(lists[9], "");
}

TEST_F(TransportKeyExchangeTest, OneKexInitPerExchangeWhicheverSideStarts) {
    pipe_->connect();
    // The server's KEXINIT arrives with its line, before ours could go out.
    pipe_->feed(transport_test::bytesOf(PEER_LINE) + frame(kexInit("test-kex@zentrope.dev")));
    const auto sent = pipe_->peer().packets;
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][0], 20);
    // The method must get the very bytes that were sent, since both KEXINITs go into the exchange
    // hash; one built anew would carry another cookie.
    EXPECT_EQ(sent[0], method().clientKexInit);
    EXPECT_EQ(method().serverKexInit, kexInit("test-kex@zentrope.dev"));
    // The lines as sent and received without CR LF, the server's blank kept.
    EXPECT_EQ(method().clientId, "SSH-2.0-ZentropeOrvanta");
    // The blank before CR LF is part of the line the server hashes, so serverId keeps it, while
    // the identification answered to callers is trimmed.
    EXPECT_EQ(method().serverId, "SSH-2.0-OpenSSH_9.2p1 Debian-2 ");
    EXPECT_EQ(transport_->getRemoteIdentification(), "SSH-2.0-OpenSSH_9.2p1 Debian-2");
    EXPECT_EQ(transport_->keyExchange().getKeyExchangeAlgorithm(), "test-kex@zentrope.dev");
    EXPECT_EQ(transport_->keyExchange().getCipherCS(), "aes128-ctr");
    EXPECT_EQ(transport_->keyExchange().getMacSC(), "hmac-sha2-256");
    EXPECT_EQ(transport_->keyExchange().getCompressionCS(), "none");
}

TEST_F(TransportKeyExchangeTest, FirstKexPacketFollowsIsPassedOnAndAMissingByteCountsAsSet) {
    identify();
    Bytes payload = kexInit("test-kex@zentrope.dev");
    // Five bytes are the flag and the four of the reserved word. The message now ends after the
    // last name-list, and the flag that is not there reads as set.
    payload.resize(payload.size() - 5); // no first_kex_packet_follows, no reserved field
    pipe_->feed(frame(payload));
    EXPECT_TRUE(method().firstPacketFollows);
    EXPECT_FALSE(method().useFirstPacket); // the server does not lead with our preferences
}


// Negotiation is over the lists both KEXINITs carried: a table changed after
// ours went out changes nothing until the next exchange.
TEST_F(TransportKeyExchangeTest, NegotiationUsesTheListsOurKexInitCarried) {
    identify();
    // Makes sure our KEXINIT is out before the table changes; otherwise it would carry the changed
    // list and the test would show nothing.
    ASSERT_FALSE(pipe_->peer().packets.empty());
    context_->supportedCiphersCS().order({"aes256-ctr"});
    pipe_->feed(frame(kexInit("test-kex@zentrope.dev", "ssh-ed25519", "aes128-ctr")));
    EXPECT_TRUE(transport_->isConnected());
    // The server offers this cipher alone, so a result at all means that the list we sent, not the
    // changed table, was used.
    EXPECT_EQ(transport_->keyExchange().getCipherCS(), "aes128-ctr");
}
// A context whose host-key list cannot be built, so KEXINIT cannot be either.
class FailingKexInitContext final : public transport_test::TestSshContext {
public:
    explicit FailingKexInitContext(std::function<void()> fail) : fail_(std::move(fail)) {}
    std::string getSupportedPublicKeys() override {
        // Runs before the base call, so a function that throws stops the KEXINIT while its lists
        // are being gathered.
        fail_();
        return TestSshContext::getSupportedPublicKeys();
    }

private:
    const std::function<void()> fail_;
};

TEST_F(TransportKeyExchangeTest, AKexInitThatCannotBeBuiltBecomesADisconnect) {
    // The kind of exception picks reason and text. The exception's own "no keys" does not reach
    // the server: an SshException becomes 11 with "Internal error", an IOException 2 with a fixed
    // sentence.
    const struct {
        const char* name;
        std::function<void()> fail;
        uint32_t reason;
        const char* text;
    } rows[] = {
        {"SshException",
         [] { throw common::ssh::SshException("no keys", common::ssh::SshException::INTERNAL_ERROR); }, 11,
         "Internal error"},
        {"IOException", [] { throw common::util::IOException("no keys"); }, 2, "Failed to create SSH_MSG_KEX_INIT"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        SetUp();
        // SetUp() has already built a transport on the usual context, so the context, the
        // transport and its pipe are all replaced, in that order, before anything is connected.
        // The future is kept.
        context_ = std::make_shared<FailingKexInitContext>(row.fail);
        transport_ = std::make_shared<KexTransport>(context_, future_);
        pipe_ = std::make_unique<MemoryPipe>(transport_);
        identify();
        const auto sent = pipe_->peer().packets;
        ASSERT_EQ(sent.size(), 1u) << "the DISCONNECT and no KEXINIT";
        EXPECT_EQ(sent[0], disconnectPayload(row.reason, row.text));
        // A KEXINIT that failed must not be left behind as ours, since later negotiation works
        // from the stored one.
        EXPECT_TRUE(transport_->keyExchange().getLocalKexInit().empty());
        EXPECT_FALSE(transport_->isConnected());
        // The outgoing lock was given back: another attempt fails the same way instead of blocking.
        transport_->sendKeyExchangeInit();
    }
}

// ---- Negotiation -----------------------------------------------------------

TEST_F(TransportKeyExchangeTest, NegotiationTable) {
    struct Row {
        std::string local, remote, chosen; // chosen "" means no common name
    };
    // Our real list with its two markers, so the rows can show that a marker shared by both sides
    // is not chosen as a method.
    const auto localKex = TransportProtocolHelper::localLists(*context_)[0];
    // The first local name that the remote list also has wins: of "a,b,c" against "c,b", a is
    // missing and b is taken, although the server puts c first. Trimming happens only when the
    // list is split at commas, so " b , a " matches and a lone " a" does not.
    const Row rows[] = {
        {"a,b,c", "c,b", "b"},                      // the client's order decides
        {"a,b", " b , a ", "a"},                    // pieces trimmed
        {"a", " a", ""},                            // one name without a comma is not trimmed
        {"a", "a", "a"},
        {"a,b", "B,A", ""},                         // case-sensitive
        {localKex, "ext-info-c,kex-strict-c-v00@openssh.com", ""}, // never candidates
        {localKex, "kex-strict-s-v00@openssh.com,test-kex@zentrope.dev", "test-kex@zentrope.dev"},
        {"a", "", ""},
    };
    for (const auto& row : rows) {
        if (row.chosen.empty()) {
            try {
                transport_->keyExchange().selectNegotiatedComponent(row.local, row.remote);
                ADD_FAILURE() << row.local << " | " << row.remote;
            } catch (const common::util::IOException& e) {
                // The message repeats both lists unchanged, local first, so a failed negotiation
                // can be read from the text alone.
                EXPECT_EQ(std::string(e.what()),
                          "Failed to negotiate a transport component from " + row.local + " and " + row.remote);
            }
        } else {
            EXPECT_EQ(transport_->keyExchange().selectNegotiatedComponent(row.local, row.remote), row.chosen)
                << row.local << " | " << row.remote;
        }
    }
}

TEST_F(TransportKeyExchangeTest, BlankListsAreRefusedWhenChecked) {
    // A list counts as blank when nothing but white space and commas is in it, so " ,, " is
    // refused like the empty one.
    for (const std::string blank : {"", "  ", ",", " ,, ", "\t"}) {
        try {
            orvanta::ssh::TransportKeyExchange::checkValidString("key exchange", blank);
            ADD_FAILURE() << "'" << blank << "'";
        } catch (const common::util::IOException& e) {
            EXPECT_EQ(std::string(e.what()), "Client sent invalid key exchange value '" + blank + "'");
        }
    }
    // A list with at least one name comes back exactly as given, blank and trailing comma
    // included; the check does not tidy it.
    EXPECT_EQ(orvanta::ssh::TransportKeyExchange::checkValidString("x", " a,"), " a,");

    // A blank host-key list fails before any method starts; a blank MAC list after.
    identify();
    pipe_->feed(frame(kexInit("test-kex@zentrope.dev", "")));
    // The host-key list is checked before a method is made, which is why none exists here. The
    // server is told only a general sentence, not which list was blank.
    EXPECT_EQ(transport_->keyExchange().getKeyExchange(), nullptr);
    EXPECT_TRUE(disconnectedWith(2, "The application encountered an error"));
}

TEST_F(TransportKeyExchangeTest, BlankMacListFailsAfterTheMethodStarted) {
    identify();
    pipe_->feed(frame(kexInit("test-kex@zentrope.dev", "ssh-ed25519", "aes128-ctr", " , ")));
    ASSERT_NE(transport_->keyExchange().getKeyExchange(), nullptr);
    EXPECT_FALSE(method().clientKexInit.empty());
    // Shows how far negotiation came: method started, ciphers chosen, then the MAC list " , "
    // refused, so the MAC name is still empty. The DISCONNECT is the same as for a blank host-key
    // list.
    EXPECT_EQ(transport_->keyExchange().getCipherSC(), "aes128-ctr");
    EXPECT_EQ(transport_->keyExchange().getMacCS(), "");
    EXPECT_TRUE(disconnectedWith(2, "The application encountered an error"));
}

// Both directions' lists offered and negotiated under the isolated-algorithm
// settings; the server offers more than the isolated names.
TEST_F(TransportKeyExchangeTest, IsolatedAlgorithmModeTable) {
    using Settings = std::vector<std::pair<std::string, std::string>>;
    struct Row {
        const char* name;
        Settings settings;
        // Offered: host keys, cipher, MAC, compression (both directions alike); "" is the usual list.
        std::string hostKeys, cipher, mac, compression;
        // Negotiated: host key, cipher, MAC.
        std::string chosenHostKey, chosenCipher, chosenMac;
    };
    // "named" shows that the compression names are offered in our own order, not the setting's.
    // "defaults" sets only the key exchange, so the other lists fall back to one fixed name each,
    // and "TRUE" counts as true. With "off" the isolated names are ignored: aes256-ctr is chosen
    // although aes128-ctr is set.
    const Row rows[] = {
        {"named",
         {{"zentrope.Isolate", "true"},
          {"zentrope.IsolatedKex", "test-kex@zentrope.dev"},
          {"zentrope.IsolatedCipher", "aes128-ctr"},
          {"zentrope.IsolatedMac", "hmac-sha2-512"},
          {"zentrope.IsolatedCompression", "zlib@openssh.com,none"},
          {"zentrope.IsolatedPublicKey", "ecdsa-sha2-nistp256"}},
         "ecdsa-sha2-nistp256", "aes128-ctr", "hmac-sha2-512", "none,zlib@openssh.com",
         "ecdsa-sha2-nistp256", "aes128-ctr", "hmac-sha2-512"},
        {"defaults",
         {{"zentrope.Isolate", "TRUE"}, {"zentrope.IsolatedKex", "test-kex@zentrope.dev"}},
         "ssh-rsa", "aes128-ctr", "hmac-sha1", "none", "ssh-rsa", "aes128-ctr", "hmac-sha1"},
        {"off",
         {{"zentrope.Isolate", "false"},
          {"zentrope.IsolatedKex", "ecdh-sha2-nistp256"},
          {"zentrope.IsolatedCipher", "aes128-ctr"}},
         "", "", "", "", "ssh-ed25519", "aes256-ctr", "hmac-sha2-256"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        SetUp();
        // Taken before the settings change, because localLists() follows them and would otherwise
        // return the isolated lists to compare with themselves.
        const auto usual = TransportProtocolHelper::localLists(*context_);
        testsupport::SettingsScope scope;
        // The settings must be in place before identify(), which sends the KEXINIT built from
        // them. The scope lasts for one row, so no row inherits the names of the one before.
        for (const auto& [name, value] : row.settings) scope.set(name, value);
        identify();
        // The server offers every name that a row may choose, in an order of its own, so the
        // outcome depends on what we offered.
        pipe_->feed(frame(kexInit("test-kex@zentrope.dev", "ssh-ed25519,ecdsa-sha2-nistp256,ssh-rsa",
                                  "aes256-ctr,aes128-ctr", "hmac-sha2-256,hmac-sha2-512,hmac-sha1")));

        const auto sent = pipe_->peer().packets;
        ASSERT_FALSE(sent.empty());
        common::util::ByteArrayReader reader(sent[0]);
        // Skips the id byte and the 16 bytes of cookie, so that reading starts at the key-exchange
        // list.
        reader.skip(17);
        std::vector<std::string> offered;
        for (int i = 0; i < 8; ++i) offered.push_back(reader.readString("UTF-8"));
        const auto either = [](const std::string& isolated, const std::string& fallback) {
            return isolated.empty() ? fallback : isolated;
        };
        // The markers are added in isolated mode too, whatever single method is named.
        EXPECT_EQ(offered[0], "test-kex@zentrope.dev,ext-info-c,kex-strict-c-v00@openssh.com");
        EXPECT_EQ(offered[1], either(row.hostKeys, usual[1]));
        for (int i : {2, 3}) EXPECT_EQ(offered[i], either(row.cipher, usual[i]));
        for (int i : {4, 5}) EXPECT_EQ(offered[i], either(row.mac, usual[i]));
        for (int i : {6, 7}) EXPECT_EQ(offered[i], either(row.compression, usual[i]));
        // The lists negotiated are the lists offered.
        EXPECT_EQ(TransportProtocolHelper::localLists(*context_)[2], offered[2]);
        EXPECT_EQ(transport_->keyExchange().getPublicKeyAlgorithm(), row.chosenHostKey);
        EXPECT_EQ(transport_->keyExchange().getCipherCS(), row.chosenCipher);
        EXPECT_EQ(transport_->keyExchange().getCipherSC(), row.chosenCipher);
        EXPECT_EQ(transport_->keyExchange().getMacCS(), row.chosenMac);
        EXPECT_EQ(transport_->keyExchange().getMacSC(), row.chosenMac);
        EXPECT_EQ(transport_->keyExchange().getCompressionCS(), "none");
        EXPECT_TRUE(transport_->isConnected());
    }
}

TEST_F(TransportKeyExchangeTest, AnIsolatedNameTheServerLacksFailsTheNegotiation) {
    // Set before identify() so that our KEXINIT carries only these names. Key exchange, host key
    // and MAC match the server's; the cipher is the one difference.
    testsupport::SettingsScope scope;
    scope.set("zentrope.Isolate", "true").set("zentrope.IsolatedKex", "test-kex@zentrope.dev");
    scope.set("zentrope.IsolatedCipher", "aes128-ctr").set("zentrope.IsolatedPublicKey", "ssh-ed25519");
    scope.set("zentrope.IsolatedMac", "hmac-sha2-256");
    identify();
    pipe_->feed(frame(kexInit("test-kex@zentrope.dev", "ssh-ed25519", "aes256-ctr")));
    // Still empty: the exchange stops at the cipher instead of falling back on aes256-ctr, which
    // we would offer without isolation.
    EXPECT_EQ(transport_->keyExchange().getCipherCS(), "");
    EXPECT_TRUE(disconnectedWith(2, "The application encountered an error"));
}

TEST_F(TransportKeyExchangeTest, NegotiationLogsItsDebugLinesInOrder) {
    auto log = std::make_shared<log_test::RecordingContext>(common::logger::LogLevel::DEBUG);
    const auto local = TransportProtocolHelper::localLists(*context_);
    // Written by hand since kexInit() gives both directions the same list. Here cipher, MAC,
    // compression and language differ by direction, so a line that mixed up CS and SC would show.
    common::util::ByteArrayWriter w;
    w.write(20);
    w.write(Bytes(16, 7));
    const std::vector<std::string> remote = {"test-kex@zentrope.dev,kex-x", "ssh-ed25519", "aes128-ctr",
                                             "aes256-ctr", "hmac-sha2-256", "hmac-sha2-512", "none", "zlib",
                                             "en", "de"};
    for (const auto& list : remote) w.writeString(list, "UTF-8");
    // Sets first_kex_packet_follows, which must then be logged as true.
    w.write(1);
    w.writeInt(0);
    {
        // The recording log is in force only for this block; the checks after it run with the
        // usual one again.
        transport_test::ThreadLogScope scope(log);
        identify();
        pipe_->feed(frame(w.toByteArray()));
    }
    ASSERT_TRUE(transport_->isConnected());
    // The server's lists come first, then ours, then the choices. The language line gives "de",
    // the second of the two language lists.
    const std::vector<std::string> want = {
        "Remote Key Exchanges: test-kex@zentrope.dev,kex-x",
        "Remote Public Keys: ssh-ed25519",
        "Remote Ciphers CS: aes128-ctr",
        "Remote Ciphers SC: aes256-ctr",
        "Remote Macs CS: hmac-sha2-256",
        "Remote Macs SC: hmac-sha2-512",
        "Remote Compression CS: none",
        "Remote Compression SC: zlib",
        "Lang: de",
        "First Packet Follows: true",
        "Local Key Exchanges: " + local[0],
        "Local Public Keys: " + local[1],
        "Local Ciphers CS: " + local[2],
        "Local Ciphers SC: " + local[3],
        "Local Macs CS: " + local[4],
        "Local Macs SC: " + local[5],
        "Local Compression CS: " + local[6],
        "Local Compression SC: " + local[7],
        "Negotiated Key Exchange: test-kex@zentrope.dev",
        "Negotiated Public Key: ssh-ed25519",
        "Negotiated Cipher CS: aes128-ctr",
        "Negotiated Cipher SC: aes256-ctr",
        "Negotiated Mac CS: hmac-sha2-256",
        "Negotiated Mac SC: hmac-sha2-512",
        "Negotiated Compression CS: none",
        "Negotiated Compression SC: zlib",
    };
    // From the first of them on, other DEBUG lines left out.
    std::vector<std::string> got;
    for (const auto& e : log->entries()) {
        if (e.level != common::logger::LogLevel::DEBUG) continue;
        // Earlier DEBUG lines may share a prefix such as "Remote ", so collecting starts at the
        // first line of the negotiation. After that the prefixes pick out its lines, and their
        // order is compared whole.
        if (got.empty() && !e.message.starts_with("Remote Key Exchanges: ")) continue;
        for (const char* prefix : {"Remote ", "Lang: ", "First Packet Follows: ", "Local ", "Negotiated "})
            if (e.message.starts_with(prefix)) got.push_back(e.message);
    }
    EXPECT_EQ(got, want);
}

// ---- Key derivation --------------------------------------------------------

TEST_F(TransportKeyExchangeTest, MakeSshKeyMatchesAnIndependentDerivation) {
    exchange(false, "test-kex@zentrope.dev");
    ASSERT_TRUE(transport_->isFirstKexComplete());
    // The first exchange's hash becomes the session identifier and stays so, which is why the rows
    // can change the method's hash and still expect this value.
    const Bytes sessionId = TestKeyExchange::fixedHash;
    ASSERT_EQ(transport_->keyExchange().getSessionIdentifier(), sessionId);
    struct Row {
        std::string digest;
        const EVP_MD* md;
        Bytes secret;      // as the method answers it
        Bytes mpintBody;   // K's minimal two's complement
        int32_t length;
    };
    // K enters the hash as an mpint, so the secret's raw bytes must first be made minimal: {0x80,
    // 0x01} gets a 0x00 in front because its top bit would mean a negative number, {0, 0, 0x42}
    // shrinks to {0x42}, and {0x00, 0x80} stays since its zero is needed.
    const Row rows[] = {
        {"SHA-256", EVP_sha256(), {0x5a, 0x01}, {0x5a, 0x01}, 16},
        {"SHA-256", EVP_sha256(), {0x7f, 0x02}, {0x7f, 0x02}, 64},               // two blocks
        {"SHA-1", EVP_sha1(), {0x11, 0x22, 0x33}, {0x11, 0x22, 0x33}, 64},        // four blocks
        {"SHA-256", EVP_sha256(), {0x80, 0x01}, {0x00, 0x80, 0x01}, 32},          // top bit: one 0x00 first
        {"SHA-256", EVP_sha256(), {0xff}, {0x00, 0xff}, 32},
        {"SHA-256", EVP_sha256(), {0x00, 0x00, 0x42}, {0x42}, 32},                // leading zeros dropped
        {"SHA-256", EVP_sha256(), {0x00, 0x80}, {0x00, 0x80}, 32},                // already minimal
        {"SHA-512", EVP_sha512(), {0x01}, {0x01}, 100},
    };
    auto& m = method();
    for (const auto& row : rows) {
        m.secret = row.secret;
        m.hashAlgorithm = row.digest;
        // Differs from the session identifier in value and length, so a derivation that confused
        // the two would not match.
        m.exchangeHash = Bytes(20, 0xa5); // a re-key's H, with the first session identifier
        const Bytes got = transport_->keyExchange().makeSshKey('C', row.length);
        const Bytes want = derive(row.md, mpint(row.mpintBody), m.exchangeHash, 'C', sessionId, row.length);
        EXPECT_EQ(got, want) << row.digest << " " << row.length;
        // Whole digest blocks come back, at least as many bytes as asked for: 64 with SHA-1 gives
        // 80, 100 with SHA-512 gives 128. Callers must not take the size for the length they
        // requested.
        EXPECT_EQ(got.size() % EVP_MD_get_size(row.md), 0u);
        EXPECT_GE(got.size(), static_cast<std::size_t>(row.length));
    }
    // SHA-512 is still set from the last row, so 64 bytes are exactly one block, and no second one
    // is appended.
    EXPECT_EQ(transport_->keyExchange().makeSshKey('C', 64).size(), 64u);
    // An empty secret means that the method has not finished; deriving from it must throw rather
    // than return keys.
    m.secret.clear();
    EXPECT_THROW(transport_->keyExchange().makeSshKey('A', 16), common::util::IllegalStateException);
}

// ---- New keys, both orders -------------------------------------------------

class InstallerOrder : public TransportKeyExchangeTest, public testing::WithParamInterface<bool> {};

// The peer keys its own codec with keys derived independently: our next
// packet must open with them, and its packet must open with ours.
TEST_P(InstallerOrder, BothDirectionsSwitchAndTheSecondInstallerCompletes) {
    // The parameter chooses which side's NEWKEYS takes effect first. The mark is the length of the
    // plain output, and what is written after it can only be opened with the new keys.
    const std::size_t mark = exchange(GetParam(), strictKex());
    ASSERT_TRUE(transport_->isFirstKexComplete());
    EXPECT_EQ(transport_->getTransportState(), orvanta::ssh::TransportState::STATE_CONNECTED);
    EXPECT_TRUE(transport_->keyExchange().isStrict());
    // Our KEXINIT is let go on completion, so the next exchange has to build its own.
    EXPECT_TRUE(transport_->keyExchange().getLocalKexInit().empty());
    const auto sent = packets(mark);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0][0], 20);
    EXPECT_EQ(sent[1], Bytes{21});
    // Strict: each direction starts again at 0 after NEWKEYS.
    EXPECT_EQ(transport_->getCodec().getOutgoingSequence(), 0u);
    EXPECT_EQ(transport_->getCodec().getIncomingSequence(), 0u);

    // The fixed secret starts with 0x5a, which is neither zero nor has its top bit set, so it is
    // its own mpint body. Another value may need a leading 0x00 here.
    const Bytes k = mpint(TestKeyExchange::fixedSecret);
    const Bytes h = TestKeyExchange::fixedHash;
    // In a first exchange the hash is also the session identifier, so h is passed in both places.
    const auto key = [&](char letter, std::size_t n) { return derive(EVP_sha256(), k, h, letter, h, n); };
    orvanta::ssh::PacketCodec peer(35000);
    {
        // The peer reads what we write, so its incoming side takes the client-to-server letters: A
        // for the IV, C for the key, E for the MAC. Its outgoing side takes B, D and F. Swapping a
        // pair would make the packets unreadable in that direction.
        auto in = context_->supportedCiphersCS().getInstance("aes128-ctr");
        in->init(common::ssh::components::SshCipher::DECRYPT_MODE, key('A', 16), key('C', 16));
        auto inMac = context_->supportedMacsCS().getInstance("hmac-sha2-256");
        inMac->init(key('E', 32));
        peer.installKeys(PacketDirection::INCOMING, std::move(in), std::move(inMac));
        auto out = context_->supportedCiphersSC().getInstance("aes128-ctr");
        out->init(common::ssh::components::SshCipher::ENCRYPT_MODE, key('B', 16), key('D', 16));
        auto outMac = context_->supportedMacsSC().getInstance("hmac-sha2-256");
        outMac->init(key('F', 32));
        peer.installKeys(PacketDirection::OUTGOING, std::move(out), std::move(outMac));
    }
    transport_->postMessage(std::make_shared<TransportProtocol::UnimplementedMessage>(0x01020304));
    pipe_->flush();
    common::util::ByteBuffer ours(4096);
    ours.put(Bytes(pipe_->output().begin() + static_cast<std::ptrdiff_t>(mark), pipe_->output().end()));
    ours.flip();
    const auto opened = peer.decode(ours);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->payload, (Bytes{3, 1, 2, 3, 4}));
    // The MAC covers the sequence number and the peer's codec starts at 0, so this packet opens
    // only because our count went back to 0. Running on, it would have been 2 after KEXINIT and
    // NEWKEYS.
    EXPECT_EQ(opened->sequenceNumber, 0u);

    common::util::ByteBuffer theirs(4096);
    theirs.put(Bytes{TestKeyExchange::REPLY + 60, 9}); // an id the hook consumes
    theirs.flip();
    // Encodes in place: the buffer holds the payload before the call and the whole encrypted
    // packet after it, hence the second flip.
    peer.encode(theirs);
    theirs.flip();
    const auto bytes = theirs.remainingBytes();
    const std::size_t before = pipe_->output().size();
    // Had our incoming keys been wrong, the packet would not have opened and the connection would
    // have ended; an unchanged output and a count of 1 show that it was read.
    pipe_->feed(Bytes(bytes.begin(), bytes.end()));
    EXPECT_TRUE(transport_->isConnected());
    EXPECT_EQ(pipe_->output().size(), before) << "no DISCONNECT";
    EXPECT_EQ(transport_->getCodec().getIncomingSequence(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Orders, InstallerOrder, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ServerNewKeysFirst" : "OursWrittenFirst"; });

TEST_F(TransportKeyExchangeTest, WithoutStrictKexTheSequenceNumbersRunOn) {
    // The server's list has no strict marker here, so NEWKEYS installs keys without touching the
    // counts: our next packet is number 2, the server's number 3.
    exchange(false, "test-kex@zentrope.dev");
    ASSERT_TRUE(transport_->isFirstKexComplete());
    EXPECT_FALSE(transport_->keyExchange().isStrict());
    EXPECT_EQ(transport_->getCodec().getOutgoingSequence(), 2u); // KEXINIT, NEWKEYS
    EXPECT_EQ(transport_->getCodec().getIncomingSequence(), 3u); // KEXINIT, reply, NEWKEYS
}

// The server's NEWKEYS before its method has taken the reply (or before there
// is a method at all) is refused: DISCONNECT 2, no keys installed, nothing
// after it read, and the connect fails with the reason.
TEST_F(TransportKeyExchangeTest, NewKeysBeforeTheMethodTookTheReplyIsRefused) {
    const struct {
        const char* name;
        bool kexInit;
    } rows[] = {{"before the reply", true}, {"before any KEXINIT", false}};
    for (const bool strict : {true, false}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (strict ? " strict" : " plain"));
            restart();
            if (row.kexInit) pipe_->feed(frame(kexInit(kexList(strict))));
            // The reply follows in the same feed, so it would reach the method if the transport
            // went on reading after the refusal.
            pipe_->feed(frame({21}) + frame({TestKeyExchange::REPLY}));
            EXPECT_TRUE(disconnectedWith(2, "Unexpected SSH_MSG_NEWKEYS"));
            // Id 3 is UNIMPLEMENTED, the usual answer to a message that is not understood; the
            // refusal must close the connection instead.
            for (const auto& packet : pipe_->peer().packets) EXPECT_NE(packet[0], 3) << "nothing answers it";
            EXPECT_FALSE(transport_->keyExchange().isNewKeysReceived());
            // Without a KEXINIT there is no method, and method() may not be called.
            if (row.kexInit) {
                EXPECT_TRUE(method().secret.empty()) << "the reply after it was not read";
            }
            // No cipher on the incoming side means that the early NEWKEYS did not switch it.
            EXPECT_EQ(transport_->getCodec().getCipher(PacketDirection::INCOMING), nullptr);
            EXPECT_FALSE(transport_->isConnected());
            ASSERT_TRUE(future_->isDone());
            EXPECT_FALSE(future_->isSuccess());
            EXPECT_EQ(common::util::messageOf(future_->getLastError()).value_or(""), "Unexpected SSH_MSG_NEWKEYS");
        }
    }
}

// ---- Host key before NEWKEYS -----------------------------------------------

TEST_F(TransportKeyExchangeTest, AHostKeyThatCannotBeVerifiedSendsNoNewKeys) {
    TestKeyExchange::verifyHostKey = true;
    identify();
    pipe_->feed(frame(kexInit("test-kex@zentrope.dev")));
    auto& m = method();
    // Key and signature are set after the KEXINIT created the method and before the reply uses
    // them. Both have the layout of their type, 32 and 64 bytes long, but the content is filler,
    // so it is the verification that fails and not the parsing.
    m.hostKey = transport_test::sshString("ssh-ed25519") + transport_test::sshString(std::string(32, 'k'));
    m.signature = transport_test::sshString("ssh-ed25519") + transport_test::sshString(std::string(64, 's'));
    pipe_->feed(frame({TestKeyExchange::REPLY}) + frame({21}));
    const auto sent = pipe_->peer().packets;
    // Our NEWKEYS would show trust in the keys just agreed, so none may go out once the host key
    // is refused.
    for (const auto& packet : sent) EXPECT_NE(packet, Bytes{21});
    EXPECT_TRUE(disconnectedWith(9, "The host key could not be verified."));
    ASSERT_TRUE(future_->isDone());
    EXPECT_FALSE(future_->isSuccess());
    EXPECT_FALSE(transport_->keyExchange().isNewKeysReceived()) << "nothing read after the refusal";
    EXPECT_EQ(transport_->keyExchange().getVerifiedHostKey(), nullptr);
}

TEST_F(TransportKeyExchangeTest, AHostKeyBlobOfAnotherTypeIsRefused) {
    TestKeyExchange::verifyHostKey = true;
    identify();
    pipe_->feed(frame(kexInit("test-kex@zentrope.dev", "ssh-ed25519")));
    auto& m = method();
    // The blob names ssh-rsa while ssh-ed25519 was negotiated. That mismatch gets the same reason
    // and text as a bad signature, which is not even set here.
    m.hostKey = transport_test::sshString("ssh-rsa") + transport_test::sshString("\x01") +
                transport_test::sshString(std::string(128, '\x55'));
    pipe_->feed(frame({TestKeyExchange::REPLY}));
    EXPECT_TRUE(disconnectedWith(9, "The host key could not be verified."));
    EXPECT_FALSE(future_->isSuccess());
}

// ---- Strict key exchange ---------------------------------------------------

TEST_F(TransportKeyExchangeTest, StrictKexRefusesEveryOtherPacketBeforeTheServersNewKeys) {
    struct Row {
        const char* name;
        Bytes payload;
    };
    // Messages that plain mode puts up with during an exchange, and ids nobody expects. None of
    // them is the reply or NEWKEYS, so strict mode must refuse each.
    const Row rows[] = {
        {"IGNORE", {2, 0, 0, 0, 0}},
        {"UNIMPLEMENTED", {3, 0, 0, 0, 1}},
        {"DEBUG", {4, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"EXT_INFO", {7, 0, 0, 0, 0}},
        {"KEXINIT", kexInit("test-kex@zentrope.dev")},
        {"unknown", {99}},
        {"a key-exchange id no method takes", {40}},
        {"the method's own request id", {30}},
    };
    for (const bool strict : {true, false}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (strict ? " strict" : " plain"));
            restart();
            // Strict mode is known only from this KEXINIT, so it comes first and the row's message
            // is the next packet.
            pipe_->feed(frame(kexInit(kexList(strict))));
            // The row's packet and the reply share one feed: whether the secret is filled
            // afterwards tells if decoding went on.
            pipe_->feed(frame(row.payload) + frame({TestKeyExchange::REPLY}));
            const bool refused =
                disconnectedWith(2, "Strict KEX mode encountered a message that is not permitted at this time");
            EXPECT_EQ(refused, strict);
            // Refused: nothing after it decoded, so the reply never reached the method.
            EXPECT_EQ(method().secret.empty(), strict);
            if (strict) {
                for (const auto& packet : pipe_->peer().packets) EXPECT_NE(packet[0], 3) << "nothing answers it";
            }
        }
    }
}

// Between the method's reply and the server's NEWKEYS only NEWKEYS passes: an
// id no method takes, and a second reply, are refused.
TEST_F(TransportKeyExchangeTest, StrictKexRefusesAnotherIdAfterTheMethodsReply) {
    for (const uint8_t id : {uint8_t{40}, TestKeyExchange::REPLY}) {
        SCOPED_TRACE(static_cast<int>(id));
        restart();
        pipe_->feed(frame(kexInit(strictKex())));
        // The first reply has queued our NEWKEYS, so a DISCONNECT after it would no longer be
        // plain. The refusal is therefore read from the future, not from the output.
        pipe_->feed(frame({TestKeyExchange::REPLY}) + frame({id, 0, 0, 0, 0}) + frame({21}));
        EXPECT_FALSE(transport_->keyExchange().isNewKeysReceived()) << "nothing after it decoded";
        EXPECT_FALSE(transport_->isConnected());
        EXPECT_EQ(common::util::messageOf(future_->getLastError()).value_or(""),
                  "Strict KEX mode encountered a message that is not permitted at this time");
    }
}

TEST_F(TransportKeyExchangeTest, StrictKexRefusesAServerKexInitThatIsNotItsFirstPacket) {
    for (const bool strict : {true, false}) {
        restart();
        // When the IGNORE arrives nobody knows yet that the server is strict. Only the KEXINIT
        // tells, and it is then refused for not being the first packet; without the marker the
        // same order is accepted.
        pipe_->feed(frame({2, 0, 0, 0, 0}) + frame(kexInit(kexList(strict))));
        EXPECT_EQ(disconnectedWith(2, "Strict KEX mode encountered a message that is not permitted at this time"),
                  strict);
        // In the strict case the refusal comes before negotiation, so no method was made.
        EXPECT_EQ(transport_->keyExchange().getKeyExchange() == nullptr, strict);
    }
}

// ---- EXT_INFO --------------------------------------------------------------

Bytes extInfo(int64_t count, const std::vector<std::pair<std::string, std::string>>& pairs) {
    common::util::ByteArrayWriter w;
    w.write(7);
    w.writeInt(count);
    for (const auto& [name, value] : pairs) {
        w.writeString(name, "UTF-8");
        w.writeString(value, "UTF-8");
    }
    return w.toByteArray();
}

TEST_F(TransportKeyExchangeTest, ExtInfoTable) {
    using Set = std::set<std::string>;
    struct Row {
        const char* name;
        Bytes message;
        Set after;
        bool fails;
    };
    // Names are added to the policy's set, "old" staying in it. Empty names at the end are dropped
    // ("a,b,," adds two) but one in the middle is kept ("a,,b" adds ""). A count of 3 with two
    // pairs fails at the third, after "x" was already added. A count of 0 or below reads no pair,
    // and the extension name is case-sensitive.
    const Row rows[] = {
        {"three names", extInfo(1, {{"server-sig-algs", "ssh-ed25519,rsa-sha2-256,rsa-sha2-512"}}),
         {"old", "rsa-sha2-256", "rsa-sha2-512", "ssh-ed25519"}, false},
        {"trailing comma", extInfo(1, {{"server-sig-algs", "a,b,,"}}), {"old", "a", "b"}, false},
        {"two commas", extInfo(1, {{"server-sig-algs", "a,,b"}}), {"", "old", "a", "b"}, false},
        {"count 0", extInfo(0, {{"server-sig-algs", "a"}}), {"old"}, false},
        {"negative count", extInfo(0xFFFFFFFF, {{"server-sig-algs", "a"}}), {"old"}, false},
        {"count beyond the pairs", extInfo(3, {{"no-flow-control", "s"}, {"server-sig-algs", "x"}}), {"old", "x"},
         true},
        {"capitalised", extInfo(1, {{"Server-Sig-Algs", "a"}}), {"old"}, false},
        {"others change nothing",
         extInfo(4, {{"no-flow-control", "p"}, {"accept-channels", "c"}, {"elevation", "d"}, {"delay-compression", ""}}),
         {"old"}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from a new policy on the same context, or names added by one row would
        // show up in the next. Strict mode is on so that losing it in the update would be noticed.
        common::policy::SignaturePolicy::SignaturePolicyBuilder builder;
        builder.withSupportedSignatures({"old"}).withStrictMode(true);
        context_->setPolicy(std::make_shared<common::policy::SignaturePolicy>(builder.build()));
        // Called directly without connecting, as the message needs nothing from an exchange; only
        // the context's policy changes.
        if (row.fails) EXPECT_THROW(transport_->keyExchange().takeExtensionInfo(row.message), common::util::IOException);
        else transport_->keyExchange().takeExtensionInfo(row.message);
        // Fetched from the context again, so the check holds whether the policy was changed in
        // place or replaced, and also after a message that failed.
        const auto policy = context_->getPolicy<common::policy::SignaturePolicy>();
        EXPECT_EQ(policy->getSupportedSignatures(), row.after);
        EXPECT_TRUE(policy->isStrict());
    }
}

} // namespace
