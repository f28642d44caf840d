/*
 * Checks an algorithm registry from the switch that admits a factory through to the process-wide
 * instance. Hand-written name lists near the top hold the expected tables, and small helpers turn
 * them into expected log lines, filtered lists and joined strings, so one change in registration
 * usually means changing one list. Most tests build their own manager and call init before reading
 * its tables; the switch tests ask isEnabled directly without init, and the last two go through
 * the shared getInstance. Settings and log captures are put in place before the call they are
 * meant to affect or record.
 */
#include "common/ssh/components/ComponentManager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/logger/LogLevel.hpp"
#include "common/ssh/SecurityLevel.hpp"
#include "common/ssh/SshException.hpp"
#include "common/ssh/components/ComponentInstanceFactory.hpp"
#include "common/ssh/components/Digest.hpp"
#include "common/ssh/components/LogCapture.hpp"
#include "common/ssh/components/SshCipher.hpp"
#include "common/ssh/components/SshHmac.hpp"
#include "common/ssh/components/SshPublicKey.hpp"
#include "common/ssh/components/jce/HmacRipeMd160.hpp"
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

// The three leading spaces belong to the expected text, because captured lines are compared whole.
std::string explicitlyDisabled(const std::string& name) {
    return "   " + name + " WILL NOT be supported because it has been explicitly disabled by a system property";
}

// Wording, spelling and indent are compared character by character with the captured line, so this
// text has to change together with the logged one.
std::string offByDefault(const std::string& name) {
    return "   " + name
           + " WILL NOT be supported because it has been disabled by default by the vendor. It may be re-enabled "
             "programatically.";
}

// A factory that only answers the switch's questions.
struct NamedFactory : ComponentInstanceFactory<int> {
    // Inside the initialiser, the argument of name(...) is the parameter, which hides the member
    // of the same name.
    NamedFactory(std::string name, bool enabled) : name(std::move(name)), enabled(enabled) {}
    // The value is a dummy: no test here calls create on this factory.
    std::unique_ptr<int> create() const override { return std::make_unique<int>(0); }
    // The single key equals the name that the tests also pass to isEnabled.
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

// What the self-tests make of the lists: the ciphers on the library that pass
// (each names its provider), the HMACs on the library, and the UMAC family,
// which gets the short line. none and chacha20-poly1305 are our own code.
const Names LIBRARY_CIPHERS = {"aes128-ctr", "aes128-gcm@openssh.com", "aes192-ctr",
                               "aes256-ctr", "aes256-gcm@openssh.com", "3des-ctr"};
// These are the entries of CIPHER_LIST marked true, in the same order: 16 listed, 8 off by
// default, 8 left. A cipher added to one list must be added to the other, or the table tests and
// the switch tests disagree.
const Names CIPHER_TABLE = {"none",       "aes128-ctr", "aes128-gcm@openssh.com", "aes192-ctr",
                            "aes256-ctr", "aes256-gcm@openssh.com", "3des-ctr", "chacha20-poly1305@openssh.com"};
// Registration order matters here, since both the log test and the table test walk this list from
// front to back. It names the RIPEMD-160 MACs unconditionally; available() takes them out where
// the library can't run them.
const Names HMACS = {"hmac-md5",
                     "hmac-md5-96",
                     "hmac-md5-etm@openssh.com",
                     "hmac-ripemd160",
                     "hmac-ripemd160-etm@openssh.com",
                     "hmac-sha1",
                     "hmac-sha1-96",
                     "hmac-sha1-etm@openssh.com",
                     "hmac-sha2-256",
                     "hmac-sha2-256-96",
                     "hmac-sha256@ssh.com",
                     "hmac-sha2-256-etm@openssh.com",
                     "hmac-sha2-512",
                     "hmac-sha2-512-96",
                     "hmac-sha2-512-etm@openssh.com"};
const Names UMACS = {"umac-32",
                     "umac-64",
                     "umac-96",
                     "umac-128",
                     "umac-32@openssh.com",
                     "umac-64@openssh.com",
                     "umac-96@openssh.com",
                     "umac-128@openssh.com",
                     "umac-32-etm@openssh.com",
                     "umac-64-etm@openssh.com",
                     "umac-96-etm@openssh.com",
                     "umac-128-etm@openssh.com"};

// OpenSSL's default provider has RIPEMD-160 since 3.0.7; a library without it
// fails the two RIPEMD-160 MACs with its own message, which this returns.
const std::optional<std::string>& ripemdFailure() {
    // A function-local static runs the probe once, on first use, and later calls return the stored
    // result. An empty optional means the MAC works.
    static const std::optional<std::string> failure = []() -> std::optional<std::string> {
        try {
            common::ssh::components::jce::HmacRipeMd160 mac;
            // Construction and init both sit inside the try, so a failure in either one is caught
            // and its message kept.
            mac.init(std::vector<uint8_t>(1024, 0));
            return std::nullopt;
        } catch (const std::exception& e) {
            // The text is kept, not just the fact of failure, because the start-up log test
            // expects it at the end of the WILL NOT be supported line.
            return e.what();
        }
    }();
    return failure;
}

bool unavailable(const std::string& mac) { return ripemdFailure() && mac.starts_with("hmac-ripemd160"); }

// Keeps the order of the input, so it can filter the registration list as well as the sorted list.
Names available(const Names& macs) {
    Names kept;
    std::copy_if(macs.begin(), macs.end(), std::back_inserter(kept), [](const auto& mac) { return !unavailable(mac); });
    return kept;
}

// Expected content of either MAC table: none first, then the usable HMACs, then the UMAC family.
// That gives 1 + 15 + 12 = 28 names, or 26 when the two RIPEMD-160 MACs drop out.
Names macTable() {
    Names names{"none"};
    for (const auto& mac : available(HMACS)) names.push_back(mac);
    names.insert(names.end(), UMACS.begin(), UMACS.end());
    return names;
}

// Takes the list by value, so shared constants such as CIPHER_TABLE stay untouched. A name that
// isn't in the list leaves the copy unchanged.
Names without(Names names, const std::string& name) {
    names.erase(std::remove(names.begin(), names.end(), name), names.end());
    return names;
}

// The key types registered so far, in registration order.
const Names PUBLIC_KEY_TABLE{"ecdsa-sha2-nistp256-cert-v01@openssh.com",
                             "ecdsa-sha2-nistp384-cert-v01@openssh.com",
                             "ecdsa-sha2-nistp521-cert-v01@openssh.com",
                             "ssh-ed25519-cert-v01@openssh.com",
                             "ssh-rsa-cert-v01@openssh.com",
                             "rsa-sha2-256-cert-v01@openssh.com",
                             "rsa-sha2-512-cert-v01@openssh.com",
                             "ssh-dss",
                             "ecdsa-sha2-nistp256",
                             "ecdsa-sha2-nistp384",
                             "ecdsa-sha2-nistp521",
                             "ssh-rsa",
                             "rsa-sha2-256",
                             "rsa-sha2-512",
                             "ssh-ed448",
                             "ssh-ed25519"};

// The expected line for a component that passed its self-test on the library, used for ciphers,
// HMACs, public keys and digests alike.
std::string onProvider(const std::string& name) { return "   " + name + " will be supported using JCE Provider default"; }

// Asks the switch about each factory in list order and collects the accepted names. The side
// effect matters too: refused factories leave DEBUG lines that the caller compares.
Names switchedOn(const ComponentManager& manager, const std::vector<NamedFactory>& list) {
    Names on;
    for (const auto& factory : list)
        if (manager.isEnabled(factory, ComponentManager::ComponentKind::CIPHER, factory.name))
            on.push_back(factory.name);
    return on;
}

// Exercises the switch alone, without init, so no self-test or table has a part in the result.
TEST(ComponentManagerTest, OffByDefaultFactoriesNeverPassTheSwitch) {
    const JCEComponentManager manager;
    LogCapture log;
    EXPECT_EQ(switchedOn(manager, CIPHER_LIST),
              (Names{"none", "aes128-ctr", "aes128-gcm@openssh.com", "aes192-ctr", "aes256-ctr",
                     "aes256-gcm@openssh.com", "3des-ctr", "chacha20-poly1305@openssh.com"}));
    // The comparison covers every captured DEBUG line, so it also proves that the eight accepted
    // ciphers log nothing at that level.
    EXPECT_EQ(log.lines(LogLevel::DEBUG),
              (Names{offByDefault("aes128-cbc"), offByDefault("aes192-cbc"), offByDefault("aes256-cbc"),
                     offByDefault("arcfour"), offByDefault("arcfour128"), offByDefault("arcfour256"),
                     offByDefault("blowfish-cbc"), offByDefault("3des-cbc")}));
}

// It is the presence of the setting that counts: "false" and an empty value switch the cipher off
// just as "true" does. For a cipher that is also off by default, the explicit line is expected
// alone, so the setting has to be looked at before the default. Names are matched with their case,
// so disable.AES128-CTR leaves aes128-ctr on.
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
        // The guard has to be scoped to one iteration: if disable.aes128-ctr from the first case
        // were still set, the CaseMatters case would find its cipher off.
        SettingGuard setting(c.setting, c.value);
        LogCapture log;
        EXPECT_EQ(manager.isEnabled(NamedFactory(c.factory, c.enabledByDefault),
                                    ComponentManager::ComponentKind::CIPHER, c.factory),
                  c.expected);
        // An empty line in a case stands for no DEBUG output at all, not for one blank line.
        EXPECT_EQ(log.lines(LogLevel::DEBUG), c.line.empty() ? Names{} : Names{c.line});
    }
}

// Builds the full INFO and DEBUG output of a start-up and compares it line by line, so an extra,
// missing or moved line fails. The two levels are compared separately, which leaves the
// interleaving between them unchecked.
TEST(ComponentManagerTest, InitWritesTheStartUpLinesInOrder) {
    Names info{"Leaving provider configuration as running a native build."};
    for (const char* direction : {"server->client", "client->server"}) {
        info.push_back(std::string("Initializing SSH2 ") + direction + " ciphers");
        for (const auto& cipher : LIBRARY_CIPHERS) info.push_back(onProvider(cipher));
    }
    for (const char* direction : {"server->client", "client->server"}) {
        info.push_back(std::string("Initializing SSH2 ") + direction + " HMACs");
        // Unlike the none cipher, the none MAC does announce itself, in the short form without a
        // provider.
        info.push_back("   none will be supported");
        // A RIPEMD-160 MAC that failed the probe still gets a line in its usual place, ending in
        // the library's own message, so the list is not filtered through available() here.
        for (const auto& mac : HMACS)
            info.push_back(unavailable(mac) ? "   " + mac + " WILL NOT be supported: " + *ripemdFailure()
                                            : onProvider(mac));
        for (const auto& mac : UMACS) info.push_back("   " + mac + " will be supported");
    }
    info.push_back("Initializing public keys");
    for (const auto& key : PUBLIC_KEY_TABLE) info.push_back(onProvider(key));
    info.push_back("Initializing digests");
    // One line per dashed name: the undashed aliases such as SHA1 are in the digest table but
    // leave no line of their own, so five lines stand for nine names.
    for (const char* digest : {"MD5", "SHA-1", "SHA-256", "SHA-384", "SHA-512"}) info.push_back(onProvider(digest));
    info.push_back("Initializing Secure Random Number Generator");
    // The ciphers that are off by default leave only their switch line, once
    // per cipher table.
    Names debug;
    // Two cipher tables times eight ciphers off by default makes 16 expected DEBUG lines.
    for (int table = 0; table < 2; ++table)
        for (const auto& factory : CIPHER_LIST)
            if (!factory.enabled) debug.push_back(offByDefault(factory.name));

    // The capture starts before the manager is constructed, so lines written by the constructor
    // would be compared as well as those from init.
    LogCapture log;
    JCEComponentManager manager;
    manager.init();
    EXPECT_EQ(log.lines(LogLevel::INFO), info);
    EXPECT_EQ(log.lines(LogLevel::DEBUG), debug);
}

// Looks at the tables after one init: their names and order, that lookups give the matching
// component, and how names that are refused or held back behave.
TEST(ComponentManagerTest, TablesHoldTheRegisteredNamesInRegistrationOrder) {
    JCEComponentManager manager;
    manager.init();
    // MD5 has one name, and each of the four SHA digests has a dashed name followed by its
    // undashed alias, giving 1 + 4 * 2 = 9 entries.
    EXPECT_EQ(manager.supportedDigests().toArray(),
              (Names{"MD5", "SHA-1", "SHA1", "SHA-256", "SHA256", "SHA-384", "SHA384", "SHA-512", "SHA512"}));
    EXPECT_EQ(manager.supportedSsh2CiphersCS().toArray(), CIPHER_TABLE);
    EXPECT_EQ(manager.supportedSsh2CiphersSC().toArray(), CIPHER_TABLE);
    EXPECT_EQ(manager.supportedHMacsCS().toArray(), macTable());
    EXPECT_EQ(manager.supportedHMacsSC().toArray(), macTable());
    EXPECT_EQ(manager.supportedPublicKeys().toArray(), PUBLIC_KEY_TABLE);
    // Each direction has a table of its own.
    EXPECT_NE(&manager.supportedSsh2CiphersCS(), &manager.supportedSsh2CiphersSC());
    // Compares addresses, because the two tables have equal contents and comparing names could not
    // tell them apart.
    EXPECT_NE(&manager.supportedHMacsCS(), &manager.supportedHMacsSC());
    EXPECT_EQ(manager.supportedDigests().getManager(), &manager);
    // Held by name: each name makes a component that answers to it.
    for (const auto& name : CIPHER_TABLE)
        EXPECT_EQ(manager.supportedSsh2CiphersSC().getInstance(name)->getAlgorithm(), name);
    for (const auto& name : macTable())
        EXPECT_EQ(manager.supportedHMacsCS().getInstance(name)->getAlgorithm(), name);

    try {
        // aes128-cbc is off by default and so never reached the table. The lookup must throw and
        // not return null.
        manager.supportedSsh2CiphersCS().getInstance("aes128-cbc");
        // FAIL leaves the test function at once, so the checks further down don't run if no
        // exception comes.
        FAIL() << "no error";
    } catch (const SshException& e) {
        EXPECT_STREQ(e.what(), "aes128-cbc is not supported");
        EXPECT_EQ(e.getReason(), SshException::UNSUPPORTED_ALGORITHM);
    }
    // Being disabled is separate from being registered: ssh-dss is reported as disabled although
    // PUBLIC_KEY_TABLE lists it.
    EXPECT_TRUE(manager.isDisabled("ssh-dss"));
    EXPECT_FALSE(manager.isDisabled("ssh-rsa"));
    // ssh-dss is held (DSA keys still decode and verify) but never offered.
    const auto keys = manager.supportedPublicKeys().clone();
    // Joins the names with commas and no trailing comma, in registration order.
    std::string offered;
    for (const auto& name : PUBLIC_KEY_TABLE)
        if (name != "ssh-dss") offered += (offered.empty() ? "" : ",") + name;
    // Naming ssh-dss as the first argument, the preferred algorithm, must not bring it back into
    // the list.
    EXPECT_EQ(keys->createDelimitedList("ssh-dss", {}), offered);
    EXPECT_EQ(keys->getInstance("ssh-dss")->getAlgorithm(), "ssh-dss");
}

// Both names of a digest hang on one switch, keyed by the dashed name.
TEST(ComponentManagerTest, DigestSwitchUsesTheDashedName) {
    {
        SettingGuard setting("disable.SHA-1", "");
        LogCapture log;
        JCEComponentManager manager;
        manager.init();
        // Switching off SHA-1 takes the alias SHA1 with it, leaving seven of the nine names.
        EXPECT_EQ(manager.supportedDigests().toArray(),
                  (Names{"MD5", "SHA-256", "SHA256", "SHA-384", "SHA384", "SHA-512", "SHA512"}));
        const auto debug = log.lines(LogLevel::DEBUG);
        // One refusal is logged for the pair, under the dashed name; a line for SHA1 would mean
        // the alias was put to the switch separately.
        EXPECT_EQ(std::count(debug.begin(), debug.end(), explicitlyDisabled("SHA-1")), 1);
        EXPECT_EQ(std::count(debug.begin(), debug.end(), explicitlyDisabled("SHA1")), 0);
        EXPECT_THROW(manager.supportedDigests().getInstance("SHA1"), SshException);
    }
    {
        // The undashed spelling is not a switch name, so this setting has no effect and both names
        // stay registered.
        SettingGuard setting("disable.SHA1", "true");
        JCEComponentManager manager;
        manager.init();
        EXPECT_TRUE(manager.supportedDigests().contains("SHA1"));
        EXPECT_TRUE(manager.supportedDigests().contains("SHA-1"));
    }
}

// Runs a full init under each setting and compares all four tables, so it also shows that the
// other names keep their places. The name none sits in the cipher and the MAC tables, and one
// setting clears it from both.
TEST(ComponentManagerTest, DisableSettingRemovesTheNameFromEveryTableThatListsIt) {
    const struct {
        const char* name;
        const char* algorithm;
        const char* value;
        bool cipher;
        bool mac;
    } CASES[] = {
        {"NoneCipherAndMac", "none", "false", true, true},
        {"CipherValueFalse", "aes128-ctr", "false", true, false},
        {"UmacEmptyValue", "umac-64@openssh.com", "", false, true},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        // Must be set before init, which is when the tables are filled.
        SettingGuard setting(std::string("disable.") + c.algorithm, c.value);
        LogCapture log;
        JCEComponentManager manager;
        manager.init();
        // Where the name belongs to the other kind of table, the expected list is the full one, so
        // a switch that removed too much would fail here.
        const auto ciphers = c.cipher ? without(CIPHER_TABLE, c.algorithm) : CIPHER_TABLE;
        const auto macs = c.mac ? without(macTable(), c.algorithm) : macTable();
        EXPECT_EQ(manager.supportedSsh2CiphersSC().toArray(), ciphers);
        EXPECT_EQ(manager.supportedSsh2CiphersCS().toArray(), ciphers);
        EXPECT_EQ(manager.supportedHMacsSC().toArray(), macs);
        EXPECT_EQ(manager.supportedHMacsCS().toArray(), macs);
        if (c.cipher) {
            EXPECT_THROW(manager.supportedSsh2CiphersCS().getInstance(c.algorithm), SshException);
        }
        if (c.mac) {
            EXPECT_THROW(manager.supportedHMacsSC().getInstance(c.algorithm), SshException);
        }
        // Once per table that lists the name, and never created: no INFO line.
        const auto debug = log.lines(LogLevel::DEBUG);
        // The bools add up as integers, and each kind has two tables, one per direction. For none
        // that is 2 * (1 + 1) = 4 lines; for aes128-ctr it is 2 * (1 + 0) = 2.
        EXPECT_EQ(std::count(debug.begin(), debug.end(), explicitlyDisabled(c.algorithm)), 2 * (c.cipher + c.mac));
        const auto info = log.lines(LogLevel::INFO);
        // The space after the name ends the match, so a longer name that begins with the same
        // characters would not be counted.
        EXPECT_EQ(std::count_if(info.begin(), info.end(),
                                [&](const std::string& line) { return line.starts_with("   " + std::string(c.algorithm) + " "); }),
                  0);
    }
}

// A context's copy, narrowed as a context narrows it, comes out in the printed
// orders: the registered algorithms' levels and priorities sort it, and the
// copy's own iteration order settles ties.
TEST(ComponentManagerTest, ContextCopiesOfTheRegistryTablesSortToThePrintedOrders) {
    JCEComponentManager manager;
    manager.init();
    // The same eight names as CIPHER_TABLE in another order: narrowing to WEAK drops none of them,
    // it only sorts. Note that none comes ahead of 3des-ctr.
    const Names ciphers = {"aes256-gcm@openssh.com", "aes128-gcm@openssh.com", "chacha20-poly1305@openssh.com",
                           "aes256-ctr", "aes192-ctr", "aes128-ctr", "none", "3des-ctr"};
    // The list is written out in full, with available() removing the RIPEMD-160 pair where needed;
    // the remaining names keep their relative order.
    const Names macs = available(
        {"hmac-sha2-512-etm@openssh.com", "hmac-sha2-512", "hmac-sha2-512-96", "hmac-sha2-256-etm@openssh.com",
         "hmac-sha256@ssh.com", "hmac-sha2-256", "hmac-sha2-256-96", "umac-128-etm@openssh.com",
         "umac-96-etm@openssh.com", "umac-64-etm@openssh.com", "umac-32-etm@openssh.com", "umac-128@openssh.com",
         "umac-96@openssh.com", "umac-64@openssh.com", "umac-32@openssh.com", "umac-128", "umac-96", "umac-64",
         "umac-32", "hmac-sha1-etm@openssh.com", "hmac-sha1-96", "hmac-sha1", "hmac-ripemd160-etm@openssh.com",
         "hmac-ripemd160", "hmac-md5-etm@openssh.com", "hmac-md5", "none", "hmac-md5-96"});
    for (const auto* table : {&manager.supportedSsh2CiphersSC(), &manager.supportedSsh2CiphersCS()}) {
        const auto copy = table->clone();
        // Applied to the clone, never to the table. The registry's tables are the source for later
        // copies, and the check on the original after this call guards that.
        copy->configureSecurityLevel(common::ssh::SecurityLevel::WEAK);
        EXPECT_EQ(copy->toArray(), ciphers);
        EXPECT_EQ(table->toArray(), CIPHER_TABLE); // the registry's own stays as registered
    }
    for (const auto* table : {&manager.supportedHMacsSC(), &manager.supportedHMacsCS()}) {
        const auto copy = table->clone();
        copy->configureSecurityLevel(common::ssh::SecurityLevel::WEAK);
        EXPECT_EQ(copy->toArray(), macs);
        // Checked after the copy was sorted, so a clone that shared its list with the original
        // would show up here.
        EXPECT_EQ(table->toArray(), macTable());
    }
}

// The registry's none cipher and MAC are made by name but never written
// into a negotiation list, also from a context's copy.
TEST(ComponentManagerTest, NoneIsNeverOfferedButStillResolves) {
    JCEComponentManager manager;
    manager.init();
    const auto ciphers = manager.supportedSsh2CiphersCS().clone();
    const auto macs = manager.supportedHMacsSC().clone();
    // Asks for none as the preferred algorithm, the strongest case: it is still left out, and the
    // remaining names come in registration order.
    EXPECT_EQ(ciphers->createDelimitedList("none", {}),
              "aes128-ctr,aes128-gcm@openssh.com,aes192-ctr,aes256-ctr,aes256-gcm@openssh.com,3des-ctr,"
              "chacha20-poly1305@openssh.com");
    std::string macList;
    // Drops none first, so the joined string starts with the first HMAC and has no leading comma.
    for (const auto& mac : without(macTable(), "none")) macList += (macList.empty() ? "" : ",") + mac;
    EXPECT_EQ(macs->createDelimitedList("none", {}), macList);
    // Lookup by name on the same copy still works, so leaving a name out of the list does not
    // remove its entry.
    EXPECT_EQ(ciphers->getInstance("none")->getAlgorithm(), "none");
    EXPECT_EQ(macs->getInstance("none")->getAlgorithm(), "none");
    // Digests have no such rule.
    EXPECT_EQ(manager.supportedDigests().clone()->createDelimitedList("SHA256", {}).substr(0, 11), "SHA256,MD5,");
}

// Several threads ask for the shared registry at once. All must get the same object, and the log
// shows whether its tables were filled more than once.
TEST(ComponentManagerTest, ConcurrentFirstCallersShareOneRegistryFilledOnce) {
    // Drops any registry an earlier test left behind; without this no thread would be a first
    // caller and no start-up lines would appear. It has to come before the threads start.
    ComponentManager::resetInstanceForTests();
    LogCapture log;
    constexpr int THREADS = 4;
    // Sized up front, so each thread writes its own element and the vector never reallocates; no
    // lock is needed.
    std::vector<ComponentManager*> seen(THREADS);
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i)
        threads.emplace_back([&, i] {
            // Each thread binds the capture for itself, since it can't be known which of them will
            // build the registry and write the lines.
            log.bind();
            seen[i] = &ComponentManager::getInstance();
            // Undoes the binding before the thread ends.
            common::logger::Log::clearCurrentContext();
        });
    // Joining comes before any read of seen or the log, so the threads' writes are complete and
    // visible.
    for (auto& thread : threads) thread.join();
    for (auto* manager : seen) EXPECT_EQ(manager, seen[0]);
    EXPECT_EQ(&ComponentManager::getInstance(), seen[0]);

    const auto info = log.lines(LogLevel::INFO);
    // A second fill would repeat this heading, making the count 2 or more.
    EXPECT_EQ(std::count(info.begin(), info.end(), "Initializing SSH2 server->client ciphers"), 1);
    EXPECT_EQ(std::count(info.begin(), info.end(), "Initializing digests"), 1);
    // Two is the count for a single fill: the line appears once under each direction's HMAC
    // heading.
    EXPECT_EQ(std::count(info.begin(), info.end(), "   none will be supported"), 2);
}

// Handles come back by value, yet refer to one generator, which the address comparison shows. The
// rest checks that the handles yield changing data.
TEST(ComponentManagerTest, EveryRndHandleDrawsFromTheOneGenerator) {
    auto& manager = ComponentManager::getInstance();
    const auto first = manager.getRND();
    const auto second = manager.getRND();
    EXPECT_EQ(&first.generator(), &second.generator());

    // With 64 random bytes, an all-zero buffer or two equal buffers each have a chance of about 1
    // in 2^512, so these checks don't fail by bad luck.
    std::vector<uint8_t> a(64, 0), b(64, 0);
    first.nextBytes(a);
    second.nextBytes(b);
    EXPECT_NE(a, std::vector<uint8_t>(64, 0));
    EXPECT_NE(a, b);
    // The set drops duplicates, so a size above 1 means at least two of the eight draws differed.
    // For uniform 32-bit values, all eight being equal has a chance of 1 in 2^224.
    std::set<int32_t> values;
    for (int i = 0; i < 8; ++i) values.insert(first.nextInt());
    EXPECT_GT(values.size(), 1u);
}

} // namespace
