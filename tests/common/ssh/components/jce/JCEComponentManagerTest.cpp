/*
 * Runs the self-tests of JCEComponentManager for ciphers, MACs, digests and public key types, and
 * checks both the returned verdict and the exact log lines. A test takes a factory, either a
 * CountingFactory around a lambda or one of the registered classes, hands it to the manager and
 * reads what LogCapture collected. The manager creates the algorithm through the factory, unless a
 * disable setting or the factory's own default switches it off. Captures and settings are held by
 * local objects, so their scope decides which manager calls they cover.
 */
#include "common/ssh/components/jce/JCEComponentManager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "common/logger/LogLevel.hpp"
#include "common/ssh/SshException.hpp"
#include "common/ssh/components/Digest.hpp"
#include "common/ssh/components/DigestFactory.hpp"
#include "common/ssh/components/LogCapture.hpp"
#include "common/ssh/components/NoneCipher.hpp"
#include "common/ssh/components/NoneHmac.hpp"
#include "common/ssh/components/SshCipherFactory.hpp"
#include "common/ssh/components/SshHmac.hpp"
#include "common/ssh/components/SshHmacFactory.hpp"
#include "common/ssh/components/SshPublicKey.hpp"
#include "common/ssh/components/SshPublicKeyFactory.hpp"
#include "common/ssh/components/jce/AES128Ctr.hpp"
#include "common/ssh/components/jce/AES256Gcm.hpp"
#include "common/ssh/components/jce/AbstractJCECipher.hpp"
#include "common/ssh/components/jce/ChaCha20Poly1305.hpp"
#include "common/ssh/components/jce/HmacSha256.hpp"
#include "common/ssh/components/jce/OpenSshEcdsaCertificate.hpp"
#include "common/ssh/components/jce/OpenSshEd25519Certificate.hpp"
#include "common/ssh/components/jce/OpenSshRsaCertificate.hpp"
#include "common/ssh/components/jce/SHA256Digest.hpp"
#include "common/ssh/components/jce/Ssh2DsaPublicKey.hpp"
#include "common/ssh/components/jce/Ssh2RsaPublicKey.hpp"
#include "common/ssh/components/jce/TripleDesCtr.hpp"
#include "common/ssh/components/jce/Umac64OpenSsh.hpp"
#include "common/util/Errors.hpp"

namespace {

using common::logger::LogLevel;
using common::ssh::SecurityLevel;
using common::ssh::SshException;
using common::ssh::components::Digest;
using common::ssh::components::DigestFactory;
using common::ssh::components::NoneCipher;
using common::ssh::components::NoneHmac;
using common::ssh::components::SshCipher;
using common::ssh::components::SshCipherFactory;
using common::ssh::components::SshHmac;
using common::ssh::components::SshHmacFactory;
using common::ssh::components::SshPublicKey;
using common::ssh::components::SshPublicKeyFactory;
using common::ssh::components::jce::AbstractJCECipher;
using common::ssh::components::jce::JCEComponentManager;
using testsupport::LogCapture;
using testsupport::SettingGuard;
using Names = std::vector<std::string>;

// An AES-CTR cipher over the library, keyed from the leading bytes.
class LibraryCtr : public AbstractJCECipher {
public:
    // The transformation is left open so that one class can stand for a cipher the library has and
    // for one it lacks. The algorithm name stays aes128-ctr either way, while the expected log
    // line says foo-ctr, so the manager takes its name from the factory.
    explicit LibraryCtr(const std::string& transformation)
        : AbstractJCECipher(transformation, "AES", 16, "aes128-ctr", SecurityLevel::STRONG, 2000) {}
    // Both spans must hold at least 16 bytes, because first(16) makes no promise to check the
    // length; longer input is cut to the leading 16.
    void init(int32_t mode, std::span<const uint8_t> iv, std::span<const uint8_t> key) override {
        // Failure arrives as false and would go unnoticed by the caller, as init returns nothing,
        // so it is turned into an exception.
        if (!initializeLibraryCipher(mode, key.first(16), iv.first(16)))
            throw common::util::IOException("Invalid key");
    }
};

// Counts creations, so a test can tell that a switched-off algorithm was never made.
template <class Base, class Make>
class CountingFactory : public Base {
public:
    CountingFactory(Names keys, Make make, bool enabled = true)
        : keys_(std::move(keys)), make_(std::move(make)), enabled_(enabled) {}
    // The return type comes from the callable and has to match Base's create exactly, since smart
    // pointers are not covariant. This is why the lambdas below spell out a unique_ptr to the
    // interface and not to the concrete class.
    auto create() const -> decltype(std::declval<Make>()()) override {
        // Counted before the callable runs, so a creation that throws is counted too.
        ++created;
        return make_();
    }
    Names getKeys() const override { return keys_; }
    bool isEnabledByDefault() const override { return enabled_; }
    // Mutable because create is const, and public so a test can read it once the manager is done.
    mutable std::atomic<int> created{0};

private:
    Names keys_;
    Make make_;
    bool enabled_;
};

// Base is named by the caller and Make is deduced, since a lambda's type can't be written out. The
// pointer keeps the CountingFactory type, so created stays reachable.
template <class Base, class Make>
auto factoryOf(Names keys, Make make, bool enabled = true) {
    return std::make_shared<CountingFactory<Base, Make>>(std::move(keys), std::move(make), enabled);
}

TEST(JCEComponentManagerTest, CipherSelfTestLinesNameTheLibraryProvider) {
    const JCEComponentManager manager;
    const auto library = factoryOf<SshCipherFactory>(
        Names{"aes128-ctr"}, []() -> std::unique_ptr<SshCipher> { return std::make_unique<LibraryCtr>("AES/CTR/NoPadding"); });
    const auto unknown = factoryOf<SshCipherFactory>(
        Names{"foo-ctr"}, []() -> std::unique_ptr<SshCipher> { return std::make_unique<LibraryCtr>("FOO/CTR/NoPadding"); });
    const auto own = factoryOf<SshCipherFactory>(
        Names{"none"}, []() -> std::unique_ptr<SshCipher> { return std::make_unique<NoneCipher>(); });
    // With no key to print, the log line shows null as the name, and the self-test fails although
    // the cipher itself could be made.
    const auto nameless = factoryOf<SshCipherFactory>(
        Names{}, []() -> std::unique_ptr<SshCipher> { return std::make_unique<NoneCipher>(); });
    // The registered classes: the library's ciphers name their provider,
    // chacha20-poly1305 is our own code and writes nothing.
    const common::ssh::components::jce::AES128Ctr::AES128CtrFactory aes128Ctr;
    const common::ssh::components::jce::AES256Gcm::AES256GcmFactory aes256Gcm;
    const common::ssh::components::jce::TripleDesCtr::TripleDesCtrFactory tripleDesCtr;
    const common::ssh::components::jce::ChaCha20Poly1305::ChaCha20Poly1305Factory chacha;
    const struct {
        const char* name;
        // A reference, so the factories above must live as long as the table does.
        const SshCipherFactory& factory;
        bool expected;
        Names info;
    } CASES[] = {
        {"OnTheLibrary", *library, true, {"   aes128-ctr will be supported using JCE Provider default"}},
        {"LibraryLacksIt", *unknown, false, {"   foo-ctr WILL NOT be supported: Algorithm not supported:FOO/CTR/NoPadding"}},
        {"OwnCodeWritesNoLine", *own, true, {}},
        {"NoName", *nameless, false, {"   null WILL NOT be supported: The factory answers to no name"}},
        {"AesCtr", aes128Ctr, true, {"   aes128-ctr will be supported using JCE Provider default"}},
        {"AesGcm", aes256Gcm, true, {"   aes256-gcm@openssh.com will be supported using JCE Provider default"}},
        {"TripleDesCtr", tripleDesCtr, true, {"   3des-ctr will be supported using JCE Provider default"}},
        {"ChaCha20Poly1305", chacha, true, {}},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        EXPECT_EQ(manager.testJCECipher(c.factory), c.expected);
        EXPECT_EQ(log.lines(LogLevel::INFO), c.info);
    }
}

TEST(JCEComponentManagerTest, SwitchedOffAlgorithmsAreNeverCreated) {
    const JCEComponentManager manager;
    // The value is false and the cipher is still switched off: the presence of the setting counts,
    // not what it says.
    SettingGuard setting("disable.aes128-ctr", "false");
    const auto switchedOff = factoryOf<SshCipherFactory>(
        Names{"aes128-ctr"}, []() -> std::unique_ptr<SshCipher> { return std::make_unique<LibraryCtr>("AES/CTR/NoPadding"); });
    // No setting is needed for this one, as the last argument makes isEnabledByDefault return
    // false.
    const auto offByDefault = factoryOf<SshCipherFactory>(
        Names{"aes128-cbc"}, []() -> std::unique_ptr<SshCipher> { return std::make_unique<NoneCipher>(); }, false);
    LogCapture log;
    EXPECT_FALSE(manager.testJCECipher(*switchedOff));
    EXPECT_FALSE(manager.testJCECipher(*offByDefault));
    // A false verdict could also come from a failed self-test; the zero count shows that create
    // was never called.
    EXPECT_EQ(switchedOff->created, 0);
    EXPECT_EQ(offByDefault->created, 0);
    EXPECT_TRUE(log.lines(LogLevel::INFO).empty());
    // Two skips leave two lines at DEBUG, where a failed cipher self-test would have written at
    // INFO.
    EXPECT_EQ(log.lines(LogLevel::DEBUG).size(), 2u);
}

// A MAC whose outcome rests on init alone: it refuses a key that is not the self-test's, and then
// fails with the given text unless that is empty. generate writes nothing, and verify accepts
// whatever it gets.
class FakeMac : public SshHmac {
public:
    explicit FakeMac(std::string failure) : failure_(std::move(failure)) {}
    // Fixed, also when the factory is called hmac-ripemd160. The log line for that one shows the
    // factory's name, not this.
    std::string getAlgorithm() const override { return "umac-64@openssh.com"; }
    int32_t getPriority() const override { return 1005; }
    SecurityLevel getSecurityLevel() const override { return SecurityLevel::STRONG; }
    void generate(uint64_t, std::span<const uint8_t>, std::size_t, std::size_t, std::span<uint8_t>,
                  std::size_t) override {}
    int32_t getMacLength() const override { return 8; }
    int32_t getMacSize() const override { return 16; }
    void init(std::span<const uint8_t> key) override {
        // The self-test keys with 1024 zero bytes.
        if (key.size() != 1024 || std::any_of(key.begin(), key.end(), [](uint8_t b) { return b != 0; }))
            throw common::util::IllegalArgumentException("unexpected self-test key");
        if (!failure_.empty()) throw SshException(failure_, SshException::INTERNAL_ERROR);
    }
    bool isETM() const override { return false; }
    bool verify(uint64_t, std::span<const uint8_t>, std::size_t, std::size_t, std::span<const uint8_t>,
                std::size_t) override {
        return true;
    }

private:
    std::string failure_;
};

TEST(JCEComponentManagerTest, MacSelfTestKeysEachMacOnce) {
    const JCEComponentManager manager;
    const auto passing = factoryOf<SshHmacFactory>(
        Names{"umac-64@openssh.com"}, []() -> std::unique_ptr<SshHmac> { return std::make_unique<FakeMac>(""); });
    const auto failing = factoryOf<SshHmacFactory>(Names{"hmac-ripemd160"}, []() -> std::unique_ptr<SshHmac> {
        return std::make_unique<FakeMac>("RIPEMD160 unsupported");
    });
    LogCapture log;
    EXPECT_TRUE(manager.testHMac(*passing));
    EXPECT_FALSE(manager.testHMac(*failing));
    // FakeMac has no provider to name, so the passing line ends after "supported". The failing one
    // carries the text of the exception thrown by init.
    EXPECT_EQ(log.lines(LogLevel::INFO), (Names{"   umac-64@openssh.com will be supported",
                                                "   hmac-ripemd160 WILL NOT be supported: RIPEMD160 unsupported"}));
}

TEST(JCEComponentManagerTest, OnlyHmacsOnTheLibraryNameAProvider) {
    const JCEComponentManager manager;
    const common::ssh::components::jce::HmacSha256::HmacSha256Factory hmac;
    const common::ssh::components::jce::Umac64OpenSsh::Umac64OpenSshFactory umac;
    const NoneHmac::NoneHmacFactory none;
    // The HMAC is computed by the library and its line ends with the provider. UMAC and none pass
    // as well, but their lines end after "supported".
    const struct {
        const char* name;
        const SshHmacFactory& factory;
        const char* line;
    } CASES[] = {
        {"Hmac", hmac, "   hmac-sha2-256 will be supported using JCE Provider default"},
        {"Umac", umac, "   umac-64@openssh.com will be supported"},
        {"None", none, "   none will be supported"},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        EXPECT_TRUE(manager.testHMac(c.factory));
        EXPECT_EQ(log.lines(LogLevel::INFO), Names{c.line});
    }
}

TEST(JCEComponentManagerTest, DigestSelfTestNamesTheProviderOfTheDigest) {
    const JCEComponentManager manager;
    // The factory answers to two names and the log uses the first, RIPEMD-160. Its create throws,
    // which the manager turns into a false verdict and a line with the message.
    const auto missing = factoryOf<DigestFactory>(Names{"RIPEMD-160", "RIPEMD160"}, []() -> std::unique_ptr<Digest> {
        throw SshException("RIPEMD-160 MessageDigest not available", SshException::JCE_ERROR);
    });
    LogCapture log;
    // The factory is a temporary that lives until the full expression ends, so the manager must
    // not keep a reference to it.
    EXPECT_TRUE(manager.testDigest(common::ssh::components::jce::SHA256Digest::SHA256DigestFactory()));
    EXPECT_FALSE(manager.testDigest(*missing));
    EXPECT_EQ(log.lines(LogLevel::INFO),
              (Names{"   SHA-256 will be supported using JCE Provider default",
                     "   RIPEMD-160 WILL NOT be supported: RIPEMD-160 MessageDigest not available"}));
}

TEST(JCEComponentManagerTest, PublicKeyTypesFailWithoutALine) {
    const JCEComponentManager manager;
    // An exception from create gives false here as it does for digests, but the INFO log stays
    // empty, so nothing at that level tells why.
    const auto failing = factoryOf<SshPublicKeyFactory>(Names{"ssh-ed448"}, []() -> std::unique_ptr<SshPublicKey> {
        throw SshException("Ed448 KeyFactory not available", SshException::JCE_ERROR);
    });
    SettingGuard setting("disable.ssh-ed25519", "");
    // The null would reach the manager only if create were called, and the count below shows that
    // it isn't.
    const auto switchedOff = factoryOf<SshPublicKeyFactory>(
        Names{"ssh-ed25519"}, []() -> std::unique_ptr<SshPublicKey> { return nullptr; });
    LogCapture log;
    EXPECT_FALSE(manager.testPublicKey(*failing));
    EXPECT_FALSE(manager.testPublicKey(*switchedOff));
    EXPECT_EQ(switchedOff->created, 0);
    EXPECT_TRUE(log.lines(LogLevel::INFO).empty());
}

// The RSA and DSA types pass with the provider that serves their key factory;
// a switched-off one is never made.
TEST(JCEComponentManagerTest, PublicKeySelfTestNamesTheKeyFactoryProvider) {
    using namespace common::ssh::components::jce;
    const JCEComponentManager manager;
    const Ssh2DsaPublicKey::Ssh2DsaPublicKeyFactory dsa;
    const Ssh2RsaPublicKey::Ssh2RsaPublicKeyFactory rsa;
    const Ssh2RsaPublicKeySHA256::Ssh2RsaPublicKeySHA256Factory sha256;
    const Ssh2RsaPublicKeySHA512::Ssh2RsaPublicKeySHA512Factory sha512;
    {
        // Closed at the end of the block, so these four lines can't reach the second capture,
        // which expects none.
        LogCapture log;
        for (const SshPublicKeyFactory* factory :
             std::initializer_list<const SshPublicKeyFactory*>{&dsa, &rsa, &sha256, &sha512})
            EXPECT_TRUE(manager.testPublicKey(*factory));
        EXPECT_EQ(log.lines(LogLevel::INFO),
                  (Names{"   ssh-dss will be supported using JCE Provider default",
                         "   ssh-rsa will be supported using JCE Provider default",
                         "   rsa-sha2-256 will be supported using JCE Provider default",
                         "   rsa-sha2-512 will be supported using JCE Provider default"}));
    }
    // The same manager has just passed this same factory, so a refusal now shows that the setting
    // is looked up afresh and not remembered.
    SettingGuard setting("disable.ssh-dss", "");
    LogCapture log;
    EXPECT_FALSE(manager.testPublicKey(dsa));
    EXPECT_TRUE(log.lines(LogLevel::INFO).empty());
}

// The certificate types pass with the provider of their key's key factory.
TEST(JCEComponentManagerTest, CertificateSelfTestsNameTheKeyFactoryProvider) {
    using namespace common::ssh::components::jce;
    const JCEComponentManager manager;
    // Held as the base type so that seven classes share one loop. This order is also the order of
    // the expected lines.
    const std::shared_ptr<SshPublicKeyFactory> factories[] = {
        std::make_shared<OpenSshEcdsaSha2Nist256Certificate::OpenSshEcdsaSha2Nist256CertificateFactory>(),
        std::make_shared<OpenSshEcdsaSha2Nist384Certificate::OpenSshEcdsaSha2Nist384CertificateFactory>(),
        std::make_shared<OpenSshEcdsaSha2Nist521Certificate::OpenSshEcdsaSha2Nist521CertificateFactory>(),
        std::make_shared<OpenSshEd25519Certificate::OpenSshEd25519CertificateFactory>(),
        std::make_shared<OpenSshRsaCertificate::OpenSshRsaCertificateFactory>(),
        std::make_shared<OpenSshRsaSha256Certificate::OpenSshRsaSha256CertificateFactory>(),
        std::make_shared<OpenSshRsaSha512Certificate::OpenSshRsaSha512CertificateFactory>(),
    };
    // One capture spans the seven calls, so the comparison at the end also shows that no call
    // wrote an extra line at INFO.
    LogCapture log;
    for (const auto& factory : factories) EXPECT_TRUE(manager.testPublicKey(*factory));
    EXPECT_EQ(log.lines(LogLevel::INFO),
              (Names{"   ecdsa-sha2-nistp256-cert-v01@openssh.com will be supported using JCE Provider default",
                     "   ecdsa-sha2-nistp384-cert-v01@openssh.com will be supported using JCE Provider default",
                     "   ecdsa-sha2-nistp521-cert-v01@openssh.com will be supported using JCE Provider default",
                     "   ssh-ed25519-cert-v01@openssh.com will be supported using JCE Provider default",
                     "   ssh-rsa-cert-v01@openssh.com will be supported using JCE Provider default",
                     "   rsa-sha2-256-cert-v01@openssh.com will be supported using JCE Provider default",
                     "   rsa-sha2-512-cert-v01@openssh.com will be supported using JCE Provider default"}));
}

} // namespace
