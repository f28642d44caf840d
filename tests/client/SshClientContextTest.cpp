// The client context's settings from a configuration file, its key-exchange
// table and the methods tested once per process.
#include "client/SshClientContext.hpp"
#include "common/ssh/SshException.hpp"
#include "common/util/Errors.hpp"
#include "common/util/SettingsScope.hpp"

#include "../common/logger/LogTestSupport.hpp"
#include "common/logger/Log.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using client::SshClientContext;

// The thread's log goes to the recording context for the scope.
struct ThreadLogScope {
    explicit ThreadLogScope(std::shared_ptr<common::logger::LoggerContext> context) {
        common::logger::Log::setupCurrentContext(std::move(context));
    }
    // Clears the thread's context rather than putting an earlier one back, because the constructor
    // saves none. Nested scopes on one thread would therefore leave the outer one without its log.
    ~ThreadLogScope() { common::logger::Log::clearCurrentContext(); }
};

// Counts entries whose whole text equals the given one, adding each comparison as 0 or 1. A
// message that merely contains the text does not count, so leading spaces must be given too.
int countMessage(log_test::RecordingContext& log, const std::string& text) {
    int n = 0;
    for (const auto& e : log.entries()) n += e.message == text;
    return n;
}
using common::ssh::SecurityLevel;

// A context made with the named configuration file as its process configuration.
class ConfiguredContext {
public:
    explicit ConfiguredContext(const std::string& text) {
        const auto file = dir_ / "client.cfg";
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before a context can read it.
        std::ofstream(file) << text;
        settings_.set("zentrope.configName", file.string());
    }
    // The configuration is read when the context is built, so a bad setting throws from here and
    // not from the constructor above. The WEAK level keeps the weak methods in the tables; a test
    // that wants them left out builds its own context.
    std::shared_ptr<SshClientContext> make() { return std::make_shared<SshClientContext>(nullptr, SecurityLevel::WEAK); }

private:
    // Declared before settings_ and so destroyed after it: the setting that names the file ends
    // while the directory is still there.
    log_test::TempDir dir_;
    testsupport::SettingsScope settings_;
};

TEST(SshClientContextTest, EmptyConfigurationKeepsTheDefaults) {
    ConfiguredContext config("");
    const auto context = config.make();
    EXPECT_EQ(context->getSoftwareVersionComments(), "ZentropeOrvanta");
    EXPECT_EQ(context->getIdleConnectionTimeoutSeconds(), 600);
    EXPECT_EQ(context->getIdleAuthenticationTimeoutSeconds(), 30);
    EXPECT_EQ(context->getMaximumPacketLength(), 131328);
    // 1073741824 is 1024 * 1024 * 1024, one GiB.
    EXPECT_EQ(context->getKeyExchangeTransferLimit(), 1073741824);
    EXPECT_EQ(context->getChannelLimit(), 100);
    EXPECT_EQ(context->getKeepAliveInterval(), 30);
    EXPECT_EQ(context->getKeepAliveDataMaxLength(), 128);
    EXPECT_FALSE(context->isSendIgnorePacketOnIdle());
    // The largest signed 32-bit value, 2^31 - 1.
    EXPECT_EQ(context->getKeyExchangePacketLimit(), 2147483647);
    EXPECT_EQ(context->getMinDHGroupExchangeKeySize(), 2048);
    EXPECT_EQ(context->getPreferredDHGroupExchangeKeySize(), 2048);
    EXPECT_EQ(context->getMaxDHGroupExchangeKeySize(), 8192);
    EXPECT_TRUE(context->isSHA1SignaturesSupported());
    EXPECT_EQ(context->getCompressionLevel(), 6);
    EXPECT_EQ(context->getPreferredCipherCS(), "aes256-ctr");
    EXPECT_EQ(context->getPreferredCipherSC(), "aes256-ctr");
    EXPECT_EQ(context->getPreferredMacCS(), "hmac-sha2-256");
    EXPECT_EQ(context->getPreferredMacSC(), "hmac-sha2-256");
    EXPECT_EQ(context->getPreferredCompressionCS(), "none");
    EXPECT_EQ(context->getPreferredCompressionSC(), "none");
    // The preferred name need not be one the context supports: this one is missing from the
    // default offer checked further down, and a Kex line with it alone is refused. Preferring it
    // therefore moves nothing and adds nothing to the list.
    EXPECT_EQ(context->getPreferredKeyExchange(), "sntrup761x25519-sha512");
    EXPECT_TRUE(context->isPreferKeyboardInteractiveOverPassword());
    // The two Curve25519 names, nothing moved to the front.
    const auto offered = context->supportedKeyExchanges().createDelimitedList(context->getPreferredKeyExchange(), {});
    EXPECT_NE(offered.find("curve25519-sha256"), std::string::npos);
    EXPECT_NE(offered.find("curve25519-sha256@libssh.org"), std::string::npos);
}

TEST(SshClientContextTest, ReadsTheGlobalKeys) {
    // Every value differs from its default, so a key that was not read shows up. The two rekey
    // limits stay above their minimums of 1024000 bytes and 100 packets. The Ciphers and
    // Compressions lines carry blanks around the comma or after it, which must not end up in the
    // names.
    ConfiguredContext config(
        "SoftwareVersionComments Test Client\n"
        "IdleConnectionTimeout 45\n"
        "IdleAuthenticationTimeout 7\n"
        "KeepAliveInterval 9\n"
        "KeepAliveDataMaxLength 64\n"
        "MinDHGroupExchangeKeySize 3072\n"
        "PreferredDHGroupExchangeKeySize 4096\n"
        "MaxDHGroupExchangeKeySize 6144\n"
        "PreferKeyboardInteractive false\n"
        "SendIgnorePacketOnIdle true\n"
        "MaximumPacketLength 65536\n"
        "MaxNumBytesBeforeRekey 2048000\n"
        "MaxNumPacketsBeforeRekey 500\n"
        "ChannelLimit 12\n"
        "SHA1SignaturesSupported false\n"
        "CompressionLevel 3\n"
        "Ciphers aes128-ctr , aes256-gcm@openssh.com\n"
        "Macs hmac-sha2-512\n"
        "Kex curve25519-sha256\n"
        "Compressions zlib@openssh.com, none\n"
        "Match Host example.com\n"
        "  ChannelLimit 99\n");
    const auto context = config.make();
    EXPECT_EQ(context->getIdleConnectionTimeoutSeconds(), 45);
    EXPECT_EQ(context->getIdleAuthenticationTimeoutSeconds(), 7);
    EXPECT_EQ(context->getKeepAliveInterval(), 9);
    EXPECT_EQ(context->getKeepAliveDataMaxLength(), 64);
    EXPECT_EQ(context->getMinDHGroupExchangeKeySize(), 3072);
    EXPECT_EQ(context->getPreferredDHGroupExchangeKeySize(), 4096);
    EXPECT_EQ(context->getMaxDHGroupExchangeKeySize(), 6144);
    EXPECT_FALSE(context->isPreferKeyboardInteractiveOverPassword());
    EXPECT_TRUE(context->isSendIgnorePacketOnIdle());
    EXPECT_EQ(context->getMaximumPacketLength(), 65536);
    EXPECT_EQ(context->getKeyExchangeTransferLimit(), 2048000);
    EXPECT_EQ(context->getKeyExchangePacketLimit(), 500);
    // The 99 of the Match block must not replace the global 12.
    EXPECT_EQ(context->getChannelLimit(), 12);
    EXPECT_FALSE(context->isSHA1SignaturesSupported());
    EXPECT_EQ(context->getCompressionLevel(), 3);
    // The first name of a list becomes the preferred one, and a single Ciphers line serves both
    // directions.
    EXPECT_EQ(context->getPreferredCipherCS(), "aes128-ctr");
    EXPECT_EQ(context->getPreferredCipherSC(), "aes128-ctr");
    EXPECT_EQ(context->supportedCiphersCS().toArray(),
              (std::vector<std::string>{"aes128-ctr", "aes256-gcm@openssh.com"}));
    EXPECT_EQ(context->getPreferredMacSC(), "hmac-sha2-512");
    EXPECT_EQ(context->getPreferredKeyExchange(), "curve25519-sha256");
    // The Kex line narrows the table itself, not just the preference: the libssh.org name is gone
    // from the offer.
    EXPECT_EQ(context->supportedKeyExchanges().createDelimitedList(context->getPreferredKeyExchange(), {}),
              "curve25519-sha256");
    EXPECT_EQ(context->getPreferredCompressionCS(), "zlib@openssh.com");
    EXPECT_EQ(context->getPreferredCompressionSC(), "zlib@openssh.com");
}

TEST(SshClientContextTest, RefusesBadSettingsWithTheirTexts) {
    // The two numbers lie one below their limits, 1023999 under 1024000 and 99 under 100. Unknown
    // ciphers and key exchanges are passed over, and the error comes once no name is left.
    // Compressions differ: the first unknown name is refused by name, although zlib follows lz4.
    // With no name at all that text starts with a blank, the empty name standing before " is not
    // supported".
    const struct {
        const char* name;
        const char* config;
        const char* text;
    } rows[] = {
        {"FewBytes", "MaxNumBytesBeforeRekey 1023999\n",
         "The minimum number of bytes allowed between key exchange is 1MB (1024000 bytes)"},
        {"FewPackets", "MaxNumPacketsBeforeRekey 99\n",
         "The minimum number of packets allowed between key exchanges is 100"},
        {"UnknownCiphers", "Ciphers rot13-cbc, none-such\n", "No algorithms supported"},
        {"UnknownKex", "Kex sntrup761x25519-sha512\n", "No algorithms supported"},
        {"UnknownCompression", "Compressions lz4, zlib\n", "lz4 is not supported"},
        {"NoCompressionName", "Compressions  ,\n", " is not supported"},
        {"EmptyMacs", "Macs ,\n", "No algorithms supported"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ConfiguredContext config(row.config);
        try {
            // Building is expected to throw; reaching the next line means the bad value was
            // accepted.
            config.make();
            ADD_FAILURE() << "built";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), row.text);
        }
    }
}

TEST(SshClientContextTest, ProcessSettingsServeTheKeysTheFileLacks) {
    // ChannelLimit stands in the file and in the process settings, so the two compete.
    // IdleConnectionTimeout stands in the file too, but inside a Match block, and "Host *" would
    // fit any host: getting 77 and not 5 shows that the block is skipped altogether and not just
    // unmatched.
    ConfiguredContext config("ChannelLimit 12\n"
                             "Match Host *\n"
                             "  IdleConnectionTimeout 5\n");
    testsupport::SettingsScope settings;
    // The process keys are the file's keys with "zentrope." in front, and their values are given
    // as text.
    settings.set("zentrope.ChannelLimit", "50")
        .set("zentrope.IdleConnectionTimeout", "77")
        .set("zentrope.PreferKeyboardInteractive", "false")
        .set("zentrope.Kex", "curve25519-sha256@libssh.org");
    const auto context = config.make();
    EXPECT_EQ(context->getChannelLimit(), 12); // the file's value wins
    EXPECT_EQ(context->getIdleConnectionTimeoutSeconds(), 77); // the match block never applies
    EXPECT_FALSE(context->isPreferKeyboardInteractiveOverPassword());
    EXPECT_EQ(context->getPreferredKeyExchange(), "curve25519-sha256@libssh.org");
    // Set in neither place, so the built-in default remains.
    EXPECT_EQ(context->getIdleAuthenticationTimeoutSeconds(), 30);
}

TEST(SshClientContextTest, EachContextHasItsOwnEmptyForwardingPiecesAndNoGlobalRequestHandler) {
    ConfiguredContext config("");
    const auto one = config.make();
    const auto two = config.make();
    // The empty name is looked up like the others and gives null rather than an exception.
    for (const char* name : {"tcpip-forward", "keepalive@openssh.com", ""}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(one->getGlobalRequestHandler(name), nullptr);
    }
    ASSERT_TRUE(one->getForwardingManager());
    ASSERT_TRUE(one->getChannelFactory());
    // Pointers are compared: two contexts sharing one manager or factory would mix the state of
    // separate connections.
    EXPECT_NE(one->getForwardingManager(), two->getForwardingManager());
    EXPECT_NE(one->getChannelFactory(), two->getChannelFactory());
    one->setUsername("alice");
    EXPECT_EQ(one->getUsername(), "alice");
    EXPECT_EQ(two->getUsername(), "");
}

TEST(SshClientContextTest, TwoContextsAtOnceTestTheMethodsOnce) {
    ConfiguredContext config("");
    // The methods are tested once per process, and a context of an earlier test may have done it
    // already. Without the reset nothing would be logged here and both counts would be 0.
    SshClientContext::resetKeyExchangesForTests();
    auto log = std::make_shared<log_test::RecordingContext>(common::logger::LogLevel::INFO);
    // Sized before the threads start, so the vector never reallocates and each thread's reference
    // to its slot stays valid. Each thread writes its own slot, so no lock is needed.
    std::vector<std::shared_ptr<SshClientContext>> made(2);
    std::vector<std::thread> threads;
    for (auto& slot : made)
        threads.emplace_back([&config, &slot, log] {
            // The log context belongs to the thread, so each thread has to set it for itself; one
            // set in the test's own thread would record nothing of theirs.
            ThreadLogScope scope(log);
            slot = config.make();
        });
    // The slots and the counts may be read only after both joins, which make the threads' writes
    // visible here.
    for (auto& t : threads) t.join();
    // One line from two contexts: whichever thread came second used the results of the first.
    EXPECT_EQ(countMessage(*log, "Initializing client key exchanges"), 1);
    EXPECT_EQ(countMessage(*log, "   curve25519-sha256 (client) will be supported using JCE Provider null"), 1);
    ASSERT_TRUE(made[0] && made[1]);
    EXPECT_EQ(made[0]->supportedKeyExchanges().toArray(), made[1]->supportedKeyExchanges().toArray());
    // The contents are equal but the tables are separate objects, so a change to one context's
    // table does not reach the other.
    EXPECT_NE(&made[0]->supportedKeyExchanges(), &made[1]->supportedKeyExchanges());
}

TEST(SshClientContextTest, OffersAllSixteenKeyExchangesInPriorityOrder) {
    // What KEXINIT carries by default: the weak methods last, rsa1024-sha1 at
    // the end; the registry orders the two Curve25519 names of one priority.
    ConfiguredContext config("");
    // Needed for the log counts below, which would be 0 if the methods had been tested earlier in
    // the process.
    SshClientContext::resetKeyExchangesForTests();
    auto log = std::make_shared<log_test::RecordingContext>(common::logger::LogLevel::INFO);
    std::shared_ptr<SshClientContext> context;
    {
        // The inner block ends the log scope as soon as the context is built, so the strong
        // context made later does not log into the recording.
        ThreadLogScope scope(log);
        context = config.make();
    }
    EXPECT_EQ(context->supportedKeyExchanges().createDelimitedList(context->getPreferredKeyExchange(), {}),
              "curve25519-sha256@libssh.org,curve25519-sha256,diffie-hellman-group18-sha512,"
              "diffie-hellman-group17-sha512,diffie-hellman-group16-sha512,diffie-hellman-group15-sha512,"
              "ecdh-sha2-nistp521,ecdh-sha2-nistp384,ecdh-sha2-nistp256,diffie-hellman-group-exchange-sha256,"
              "diffie-hellman-group14-sha256,rsa2048-sha256,diffie-hellman-group-exchange-sha1,"
              "diffie-hellman-group14-sha1,diffie-hellman-group1-sha1,rsa1024-sha1");
    // Fourteen of the sixteen names. The two Curve25519 names are left out because their message
    // ends differently, as the test above shows for curve25519-sha256.
    for (const char* name :
         {"ecdh-sha2-nistp256", "ecdh-sha2-nistp384", "ecdh-sha2-nistp521", "diffie-hellman-group1-sha1",
          "diffie-hellman-group14-sha1", "diffie-hellman-group14-sha256", "diffie-hellman-group15-sha512",
          "diffie-hellman-group16-sha512", "diffie-hellman-group17-sha512", "diffie-hellman-group18-sha512",
          "diffie-hellman-group-exchange-sha1", "diffie-hellman-group-exchange-sha256", "rsa1024-sha1",
          "rsa2048-sha256"})
        EXPECT_EQ(countMessage(*log, std::string("   ") + name + " (client) will be supported using JCE Provider default"),
                  1)
            << name;
    // A stronger context leaves the weak ones out, in the same order.
    const auto strong = std::make_shared<SshClientContext>(nullptr, SecurityLevel::STRONG);
    // Twelve names remain. The four dropped are the last four of the list above:
    // group-exchange-sha1, group14-sha1, group1-sha1 and rsa1024-sha1.
    EXPECT_EQ(strong->supportedKeyExchanges().createDelimitedList(strong->getPreferredKeyExchange(), {}),
              "curve25519-sha256@libssh.org,curve25519-sha256,diffie-hellman-group18-sha512,"
              "diffie-hellman-group17-sha512,diffie-hellman-group16-sha512,diffie-hellman-group15-sha512,"
              "ecdh-sha2-nistp521,ecdh-sha2-nistp384,ecdh-sha2-nistp256,diffie-hellman-group-exchange-sha256,"
              "diffie-hellman-group14-sha256,rsa2048-sha256");
}

TEST(SshClientContextTest, OffersItsHostKeyTypesWithTheEd25519First) {
    ConfiguredContext config("");
    const auto context = config.make();
    const auto list = context->getSupportedPublicKeys();
    // rfind with position 0 can match at the very start and nowhere else, so this is a prefix
    // test. The comma in the prefix also demands that a further name follows.
    EXPECT_EQ(list.rfind("ssh-ed25519,", 0), 0u) << list;
    EXPECT_NE(list.find("rsa-sha2-512"), std::string::npos);
}

} // namespace
