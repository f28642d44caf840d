#include "common/ssh/components/ComponentManager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/logger/LogLevel.hpp"
#include "common/ssh/SshException.hpp"
#include "common/ssh/components/ComponentInstanceFactory.hpp"
#include "common/ssh/components/Digest.hpp"
#include "common/ssh/components/LogCapture.hpp"
#include "common/ssh/components/SshCipher.hpp"
#include "common/ssh/components/SshHmac.hpp"
#include "common/ssh/components/jce/JCEComponentManager.hpp"

namespace {

using common::logger::LogLevel;
using common::ssh::SshException;
using common::ssh::components::ComponentInstanceFactory;
using common::ssh::components::ComponentManager;
using common::ssh::components::jce::JCEComponentManager;
using testsupport::LogCapture;
using testsupport::SettingGuard;
using Names = std::vector<std::string>;

std::string explicitlyDisabled(const std::string& name) {
    return "   " + name + " WILL NOT be supported because it has been explicitly disabled by a system property";
}

std::string offByDefault(const std::string& name) {
    return "   " + name
           + " WILL NOT be supported because it has been disabled by default by the vendor. It may be re-enabled "
             "programatically.";
}

// A factory that only answers the switch's questions.
struct NamedFactory : ComponentInstanceFactory<int> {
    NamedFactory(std::string name, bool enabled) : name(std::move(name)), enabled(enabled) {}
    std::unique_ptr<int> create() const override { return std::make_unique<int>(0); }
    Names getKeys() const override { return {name}; }
    bool isEnabledByDefault() const override { return enabled; }
    std::string name;
    bool enabled;
};

// The cipher list in registration order, with the factories that are off by
// default (CBC, Blowfish, ArcFour).
const std::vector<NamedFactory> CIPHER_LIST = {
    {"none", true},          {"aes128-cbc", false},  {"aes128-ctr", true},
    {"aes128-gcm@openssh.com", true}, {"aes192-cbc", false}, {"aes192-ctr", true},
    {"aes256-cbc", false},   {"aes256-ctr", true},   {"aes256-gcm@openssh.com", true},
    {"arcfour", false},      {"arcfour128", false},  {"arcfour256", false},
    {"blowfish-cbc", false}, {"3des-cbc", false},    {"3des-ctr", true},
    {"chacha20-poly1305@openssh.com", true},
};

Names switchedOn(const ComponentManager& manager, const std::vector<NamedFactory>& list) {
    Names on;
    for (const auto& factory : list)
        if (manager.isEnabled(factory, ComponentManager::ComponentKind::CIPHER, factory.name))
            on.push_back(factory.name);
    return on;
}

TEST(ComponentManagerTest, OffByDefaultFactoriesNeverPassTheSwitch) {
    const JCEComponentManager manager;
    LogCapture log;
    EXPECT_EQ(switchedOn(manager, CIPHER_LIST),
              (Names{"none", "aes128-ctr", "aes128-gcm@openssh.com", "aes192-ctr", "aes256-ctr",
                     "aes256-gcm@openssh.com", "3des-ctr", "chacha20-poly1305@openssh.com"}));
    EXPECT_EQ(log.lines(LogLevel::DEBUG),
              (Names{offByDefault("aes128-cbc"), offByDefault("aes192-cbc"), offByDefault("aes256-cbc"),
                     offByDefault("arcfour"), offByDefault("arcfour128"), offByDefault("arcfour256"),
                     offByDefault("blowfish-cbc"), offByDefault("3des-cbc")}));
}

TEST(ComponentManagerTest, DisableSettingSwitchesOffWhateverItsValue) {
    const JCEComponentManager manager;
    const struct {
        const char* name;
        const char* setting;
        const char* value;
        const char* factory;
        bool enabledByDefault;
        bool expected;
        std::string line;
    } CASES[] = {
        {"ValueFalse", "disable.aes128-ctr", "false", "aes128-ctr", true, false, explicitlyDisabled("aes128-ctr")},
        {"EmptyValue", "disable.aes256-ctr", "", "aes256-ctr", true, false, explicitlyDisabled("aes256-ctr")},
        {"SettingWinsOverDefault", "disable.aes128-cbc", "true", "aes128-cbc", false, false,
         explicitlyDisabled("aes128-cbc")},
        {"CaseMatters", "disable.AES128-CTR", "true", "aes128-ctr", true, true, ""},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        SettingGuard setting(c.setting, c.value);
        LogCapture log;
        EXPECT_EQ(manager.isEnabled(NamedFactory(c.factory, c.enabledByDefault),
                                    ComponentManager::ComponentKind::CIPHER, c.factory),
                  c.expected);
        EXPECT_EQ(log.lines(LogLevel::DEBUG), c.line.empty() ? Names{} : Names{c.line});
    }
}

TEST(ComponentManagerTest, InitWritesTheStartUpLinesInOrder) {
    LogCapture log;
    JCEComponentManager manager;
    manager.init();
    EXPECT_EQ(log.lines(LogLevel::INFO),
              (Names{"Leaving provider configuration as running a native build.",
                     "Initializing SSH2 server->client ciphers", "Initializing SSH2 client->server ciphers",
                     "Initializing SSH2 server->client HMACs", "   none will be supported",
                     "Initializing SSH2 client->server HMACs", "   none will be supported",
                     "Initializing public keys", "Initializing digests",
                     "   MD5 will be supported using JCE Provider default",
                     "   SHA-1 will be supported using JCE Provider default",
                     "   SHA-256 will be supported using JCE Provider default",
                     "   SHA-384 will be supported using JCE Provider default",
                     "   SHA-512 will be supported using JCE Provider default",
                     "Initializing Secure Random Number Generator"}));
}

TEST(ComponentManagerTest, TablesHoldTheRegisteredNamesInRegistrationOrder) {
    JCEComponentManager manager;
    manager.init();
    EXPECT_EQ(manager.supportedDigests().toArray(),
              (Names{"MD5", "SHA-1", "SHA1", "SHA-256", "SHA256", "SHA-384", "SHA384", "SHA-512", "SHA512"}));
    EXPECT_EQ(manager.supportedSsh2CiphersCS().toArray(), Names{"none"});
    EXPECT_EQ(manager.supportedSsh2CiphersSC().toArray(), Names{"none"});
    EXPECT_EQ(manager.supportedHMacsCS().toArray(), Names{"none"});
    EXPECT_EQ(manager.supportedHMacsSC().toArray(), Names{"none"});
    EXPECT_TRUE(manager.supportedPublicKeys().toArray().empty());
    // Each direction has a table of its own.
    EXPECT_NE(&manager.supportedSsh2CiphersCS(), &manager.supportedSsh2CiphersSC());
    EXPECT_NE(&manager.supportedHMacsCS(), &manager.supportedHMacsSC());
    EXPECT_EQ(manager.supportedDigests().getManager(), &manager);

    try {
        manager.supportedSsh2CiphersCS().getInstance("aes128-cbc");
        FAIL() << "no error";
    } catch (const SshException& e) {
        EXPECT_STREQ(e.what(), "aes128-cbc is not supported");
        EXPECT_EQ(e.getReason(), SshException::UNSUPPORTED_ALGORITHM);
    }
    EXPECT_TRUE(manager.isDisabled("ssh-dss"));
    EXPECT_FALSE(manager.isDisabled("ssh-rsa"));
}

TEST(ComponentManagerTest, DigestSwitchUsesTheDashedName) {
    {
        SettingGuard setting("disable.SHA-1", "");
        LogCapture log;
        JCEComponentManager manager;
        manager.init();
        EXPECT_EQ(manager.supportedDigests().toArray(),
                  (Names{"MD5", "SHA-256", "SHA256", "SHA-384", "SHA384", "SHA-512", "SHA512"}));
        const auto debug = log.lines(LogLevel::DEBUG);
        EXPECT_EQ(std::count(debug.begin(), debug.end(), explicitlyDisabled("SHA-1")), 1);
        EXPECT_EQ(std::count(debug.begin(), debug.end(), explicitlyDisabled("SHA1")), 0);
        EXPECT_THROW(manager.supportedDigests().getInstance("SHA1"), SshException);
    }
    {
        SettingGuard setting("disable.SHA1", "true");
        JCEComponentManager manager;
        manager.init();
        EXPECT_TRUE(manager.supportedDigests().contains("SHA1"));
        EXPECT_TRUE(manager.supportedDigests().contains("SHA-1"));
    }
}

TEST(ComponentManagerTest, DisableNoneRemovesTheNoneCipherAndMacFromEveryTable) {
    SettingGuard setting("disable.none", "false");
    LogCapture log;
    JCEComponentManager manager;
    manager.init();
    EXPECT_TRUE(manager.supportedSsh2CiphersSC().toArray().empty());
    EXPECT_TRUE(manager.supportedSsh2CiphersCS().toArray().empty());
    EXPECT_TRUE(manager.supportedHMacsSC().toArray().empty());
    EXPECT_TRUE(manager.supportedHMacsCS().toArray().empty());
    // Once per table that lists the name.
    const auto debug = log.lines(LogLevel::DEBUG);
    EXPECT_EQ(std::count(debug.begin(), debug.end(), explicitlyDisabled("none")), 4);
}

// D8: the registry's none cipher and MAC are made by name but never written
// into a negotiation list, also from a context's copy.
TEST(ComponentManagerTest, NoneIsNeverOfferedButStillResolves) {
    JCEComponentManager manager;
    manager.init();
    const auto ciphers = manager.supportedSsh2CiphersCS().clone();
    const auto macs = manager.supportedHMacsSC().clone();
    EXPECT_EQ(ciphers->createDelimitedList("none", {}), "");
    EXPECT_EQ(macs->createDelimitedList("none", {}), "");
    EXPECT_EQ(ciphers->getInstance("none")->getAlgorithm(), "none");
    EXPECT_EQ(macs->getInstance("none")->getAlgorithm(), "none");
    // Digests have no such rule.
    EXPECT_EQ(manager.supportedDigests().clone()->createDelimitedList("SHA256", {}).substr(0, 11), "SHA256,MD5,");
}

TEST(ComponentManagerTest, ConcurrentFirstCallersShareOneRegistryFilledOnce) {
    ComponentManager::resetInstanceForTests();
    LogCapture log;
    constexpr int THREADS = 4;
    std::vector<ComponentManager*> seen(THREADS);
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i)
        threads.emplace_back([&, i] {
            log.bind();
            seen[i] = &ComponentManager::getInstance();
            common::logger::Log::clearCurrentContext();
        });
    for (auto& thread : threads) thread.join();
    for (auto* manager : seen) EXPECT_EQ(manager, seen[0]);
    EXPECT_EQ(&ComponentManager::getInstance(), seen[0]);

    const auto info = log.lines(LogLevel::INFO);
    EXPECT_EQ(std::count(info.begin(), info.end(), "Initializing SSH2 server->client ciphers"), 1);
    EXPECT_EQ(std::count(info.begin(), info.end(), "Initializing digests"), 1);
    EXPECT_EQ(std::count(info.begin(), info.end(), "   none will be supported"), 2);
}

TEST(ComponentManagerTest, EveryRndHandleDrawsFromTheOneGenerator) {
    auto& manager = ComponentManager::getInstance();
    const auto first = manager.getRND();
    const auto second = manager.getRND();
    EXPECT_EQ(&first.generator(), &second.generator());

    std::vector<uint8_t> a(64, 0), b(64, 0);
    first.nextBytes(a);
    second.nextBytes(b);
    EXPECT_NE(a, std::vector<uint8_t>(64, 0));
    EXPECT_NE(a, b);
    std::set<int32_t> values;
    for (int i = 0; i < 8; ++i) values.insert(first.nextInt());
    EXPECT_GT(values.size(), 1u);
}

} // namespace
