/*
 * Checks ComponentFactory, which keeps factories under algorithm names together with a separate
 * preference order of those names. Small fake components and factories supply names, priorities
 * and security levels, and helper functions fill tables from lists of rows. The tests follow a
 * table through adding, cloning, sorting by security level, narrowing, reordering and writing as a
 * comma-separated list. Several of them check both sides after one step, because a name can leave
 * the preference order while its component can still be made.
 */
#include "common/ssh/components/ComponentFactory.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/ssh/SecureComponent.hpp"
#include "common/ssh/SshException.hpp"
#include "common/ssh/components/jce/JCEComponentManager.hpp"
#include "common/util/Errors.hpp"

namespace {

using common::ssh::SecureComponent;
using common::ssh::SecurityLevel;
using common::ssh::SshException;
using common::ssh::components::ComponentFactory;
using common::ssh::components::ComponentInstanceFactory;
using Names = std::vector<std::string>;

// One algorithm as the fakes report it. A higher priority sorts earlier; the level decides whether
// the algorithm is kept.
struct Row {
    std::string name;
    int32_t priority;
    SecurityLevel level;
};

class FakeComponent : public SecureComponent {
public:
    explicit FakeComponent(Row row) : row_(row) {}
    std::string getAlgorithm() const override { return row_.name; }
    int32_t getPriority() const override { return row_.priority; }
    SecurityLevel getSecurityLevel() const override { return row_.level; }

private:
    Row row_;
};

class FakeFactory : public ComponentInstanceFactory<FakeComponent> {
public:
    // Without explicit keys the factory answers to the row's own name. With several keys, each one
    // creates a component that reports the same row.name.
    explicit FakeFactory(Row row, Names keys = {}) : row_(row), keys_(keys.empty() ? Names{row.name} : keys) {}
    std::unique_ptr<FakeComponent> create() const override { return std::make_unique<FakeComponent>(row_); }
    Names getKeys() const override { return keys_; }

private:
    Row row_;
    Names keys_;
};

// Can be added like any other factory, since getKeys works. The failure shows only when a
// component is created, through getInstance or configureSecurityLevel.
class FailingFactory : public ComponentInstanceFactory<FakeComponent> {
public:
    std::unique_ptr<FakeComponent> create() const override {
        throw common::util::IOException("Algorithm not supported:FOO/CTR/NoPadding");
    }
    Names getKeys() const override { return {"foo-ctr"}; }
};

using Table = ComponentFactory<FakeComponent>;

// Adds the rows in the order given, which becomes the table's first preference order. The manager
// is a bare pointer, so the caller keeps ownership of it.
std::unique_ptr<Table> tableOf(const std::vector<Row>& rows,
                               const common::ssh::components::ComponentManager* manager = nullptr) {
    auto table = std::make_unique<Table>(manager);
    for (const auto& row : rows) table->add(std::make_shared<FakeFactory>(row));
    return table;
}

// A plain table whose preference order is exactly these names.
std::unique_ptr<Table> orderedTable(const Names& names,
                                    const common::ssh::components::ComponentManager* manager = nullptr) {
    std::vector<Row> rows;
    // Equal priorities and levels leave insertion order as the only thing that tells the rows
    // apart.
    for (const auto& name : names) rows.push_back({name, 0, SecurityLevel::STRONG});
    return tableOf(rows, manager);
}

constexpr auto WEAK = SecurityLevel::WEAK;
constexpr auto STRONG = SecurityLevel::STRONG;
constexpr auto PARANOID = SecurityLevel::PARANOID;

// The registry's lists in registration order, with the priorities and levels
// of the algorithms.
const std::vector<Row> CIPHERS = {
    {"none", 0, WEAK},
    {"aes128-ctr", 2000, STRONG},
    {"aes128-gcm@openssh.com", 5000, PARANOID},
    {"aes192-ctr", 2001, STRONG},
    {"aes256-ctr", 2002, STRONG},
    {"aes256-gcm@openssh.com", 6000, PARANOID},
    {"3des-ctr", 0, WEAK},
    {"chacha20-poly1305@openssh.com", 4000, PARANOID},
};

// There are 28 rows here, more than three quarters of 32, so a copy of this table gets 64 buckets.
const std::vector<Row> MACS = {
    {"none", 0, WEAK},
    {"hmac-md5", 0, WEAK},
    {"hmac-md5-96", 0, WEAK},
    {"hmac-md5-etm@openssh.com", 1, WEAK},
    {"hmac-ripemd160", 1, WEAK},
    {"hmac-ripemd160-etm@openssh.com", 2, WEAK},
    {"hmac-sha1", 5, WEAK},
    {"hmac-sha1-96", 5, WEAK},
    {"hmac-sha1-etm@openssh.com", 6, WEAK},
    {"hmac-sha2-256", 2000, STRONG},
    {"hmac-sha2-256-96", 2000, STRONG},
    {"hmac-sha256@ssh.com", 2000, STRONG},
    {"hmac-sha2-256-etm@openssh.com", 2001, STRONG},
    {"hmac-sha2-512", 3000, PARANOID},
    {"hmac-sha2-512-96", 3000, PARANOID},
    {"hmac-sha2-512-etm@openssh.com", 3001, PARANOID},
    {"umac-32", 1000, STRONG},
    {"umac-64", 1001, STRONG},
    {"umac-96", 1002, STRONG},
    {"umac-128", 1003, STRONG},
    {"umac-32@openssh.com", 1004, STRONG},
    {"umac-64@openssh.com", 1005, STRONG},
    {"umac-96@openssh.com", 1006, STRONG},
    {"umac-128@openssh.com", 1007, STRONG},
    {"umac-32-etm@openssh.com", 1008, STRONG},
    {"umac-64-etm@openssh.com", 1009, STRONG},
    {"umac-96-etm@openssh.com", 1010, STRONG},
    {"umac-128-etm@openssh.com", 1011, STRONG},
};

const std::vector<Row> PUBLIC_KEYS = {
    {"ecdsa-sha2-nistp256-cert-v01@openssh.com", 2110, STRONG},
    {"ecdsa-sha2-nistp384-cert-v01@openssh.com", 2110, STRONG},
    {"ecdsa-sha2-nistp521-cert-v01@openssh.com", 2110, STRONG},
    {"ssh-ed25519-cert-v01@openssh.com", 0, PARANOID},
    {"ssh-rsa-cert-v01@openssh.com", 1002, WEAK},
    {"rsa-sha2-256-cert-v01@openssh.com", 2002, STRONG},
    {"rsa-sha2-512-cert-v01@openssh.com", 2002, STRONG},
    {"ssh-dss", 0, WEAK},
    {"ecdsa-sha2-nistp256", 2500, STRONG},
    {"ecdsa-sha2-nistp384", 2500, STRONG},
    {"ecdsa-sha2-nistp521", 2500, STRONG},
    {"ssh-rsa", 1000, WEAK},
    {"rsa-sha2-256", 2100, STRONG},
    {"rsa-sha2-512", 2200, STRONG},
    {"ssh-ed448", 9998, PARANOID},
    {"ssh-ed25519", 9999, PARANOID},
};

// What a context's copy holds after configureSecurityLevel(WEAK): ties come
// out in the copy's iteration order, not in registration order.
TEST(ComponentFactoryTest, ContextCopiesSortToThePrintedOrders) {
    const struct {
        const char* name;
        const std::vector<Row>& rows;
        // Ties come out in bucket order, so the expected names hold only for this number of
        // buckets. The 8 ciphers need 16, since three quarters of 8 is only 6.
        std::size_t copyBuckets;
        Names expected;
    } CASES[] = {
        {"Ciphers", CIPHERS, 16,
         {"aes256-gcm@openssh.com", "aes128-gcm@openssh.com", "chacha20-poly1305@openssh.com", "aes256-ctr",
          "aes192-ctr", "aes128-ctr", "none", "3des-ctr"}},
        {"Macs", MACS, 64,
         {"hmac-sha2-512-etm@openssh.com", "hmac-sha2-512", "hmac-sha2-512-96", "hmac-sha2-256-etm@openssh.com",
          "hmac-sha256@ssh.com", "hmac-sha2-256", "hmac-sha2-256-96", "umac-128-etm@openssh.com",
          "umac-96-etm@openssh.com", "umac-64-etm@openssh.com", "umac-32-etm@openssh.com", "umac-128@openssh.com",
          "umac-96@openssh.com", "umac-64@openssh.com", "umac-32@openssh.com", "umac-128", "umac-96", "umac-64",
          "umac-32", "hmac-sha1-etm@openssh.com", "hmac-sha1-96", "hmac-sha1", "hmac-ripemd160-etm@openssh.com",
          "hmac-ripemd160", "hmac-md5-etm@openssh.com", "hmac-md5", "none", "hmac-md5-96"}},
        {"PublicKeys", PUBLIC_KEYS, 32,
         {"ssh-ed25519", "ssh-ed448", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp521", "ecdsa-sha2-nistp384",
          "rsa-sha2-512", "ecdsa-sha2-nistp521-cert-v01@openssh.com", "ecdsa-sha2-nistp256-cert-v01@openssh.com",
          "ecdsa-sha2-nistp384-cert-v01@openssh.com", "rsa-sha2-256", "rsa-sha2-512-cert-v01@openssh.com",
          "rsa-sha2-256-cert-v01@openssh.com", "ssh-rsa-cert-v01@openssh.com", "ssh-rsa", "ssh-dss",
          "ssh-ed25519-cert-v01@openssh.com"}},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        const auto registry = tableOf(c.rows);
        // Cloned before any sorting, so the copy starts from the registration order and only the
        // copy is configured.
        const auto copy = registry->clone();
        EXPECT_EQ(copy->bucketCount(), c.copyBuckets);
        copy->configureSecurityLevel(WEAK);
        // Among the ciphers the priorities run 6000, 5000, 4000, 2002, 2001, 2000; "none" and
        // "3des-ctr" tie at 0. WEAK is the lowest level in these rows, so nothing is dropped.
        EXPECT_EQ(copy->toArray(), c.expected);
        // The registry's own table is untouched: still in registration order.
        Names registered;
        for (const auto& row : c.rows) registered.push_back(row.name);
        EXPECT_EQ(registry->toArray(), registered);
    }
}

TEST(ComponentFactoryTest, CopyCanYieldNamesInAnotherOrderThanItsSource) {
    const auto registry = tableOf(PUBLIC_KEYS);
    const auto copy = registry->clone();
    // Gives the places of the 256, 384 and 521 names in that fixed order, so index 1 means 384 and
    // index 2 means 521. A missing name would get the size of the list.
    const auto positions = [](const Names& names) {
        std::vector<std::ptrdiff_t> at;
        for (const char* name : {"ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521"})
            at.push_back(std::find(names.begin(), names.end(), name) - names.begin());
        return at;
    };
    const auto inCopy = positions(copy->names());
    // The three were registered as 256, 384, 521 and share priority 2500, so this order also
    // decides how they come out of the PublicKeys case above.
    EXPECT_LT(inCopy[0], inCopy[2]); // 256, then 521, then 384
    EXPECT_LT(inCopy[2], inCopy[1]);
    EXPECT_EQ(copy->names().size(), registry->names().size());
}

// A table filled by add starts with 16 buckets and doubles when its entries pass three quarters:
// 12 still fit in 16, and 13 need 32. A copy gets the smallest power of two that keeps within the
// same limit: 3 entries fit in 4 buckets, while 4 need 8. Bucket counts matter because they shape
// the iteration order that settles ties.
TEST(ComponentFactoryTest, BucketsGrowPastThreeQuartersAndCopiesAreSizedForTheirEntries) {
    const struct {
        std::size_t entries;
        std::size_t buckets;
        std::size_t copyBuckets;
    } CASES[] = {{1, 16, 2},   {2, 16, 4},   {3, 16, 4},   {4, 16, 8},   {6, 16, 8},   {7, 16, 16},
                 {12, 16, 16}, {13, 32, 32}, {24, 32, 32}, {25, 64, 64}, {48, 64, 64}, {49, 128, 128}};
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.entries);
        std::vector<std::string> names;
        for (std::size_t i = 0; i < c.entries; ++i) names.push_back("alg-" + std::to_string(i));
        const auto table = orderedTable(names);
        EXPECT_EQ(table->bucketCount(), c.buckets);
        const auto copy = table->clone();
        EXPECT_EQ(copy->bucketCount(), c.copyBuckets);
        // The preference order is carried over as it is, whatever number of buckets the copy gets.
        EXPECT_EQ(copy->toArray(), names);
        for (const auto& name : names) EXPECT_TRUE(copy->contains(name));
    }
    // Cloning an empty table gives no buckets at all, not the 16 that a filled table starts with.
    EXPECT_EQ(Table(nullptr).clone()->bucketCount(), 0u);
}

TEST(ComponentFactoryTest, AddRegistersEveryNameAndReplacementKeepsThePlace) {
    Table table(nullptr);
    // One factory with two keys makes two entries, both listed in the order of getKeys.
    table.add(std::make_shared<FakeFactory>(Row{"SHA-256", 1, STRONG}, Names{"SHA-256", "SHA256"}));
    EXPECT_EQ(table.toArray(), (Names{"SHA-256", "SHA256"}));
    EXPECT_EQ(table.getInstance("SHA256")->getPriority(), 1);

    table.add(std::make_shared<FakeFactory>(Row{"MD5", 2, WEAK}));
    // Adding a held name again swaps its factory but neither moves nor repeats the name, so
    // SHA-256 stays ahead of MD5 and now reports priority 7.
    table.add(std::make_shared<FakeFactory>(Row{"SHA-256", 7, STRONG}));
    EXPECT_EQ(table.toArray(), (Names{"SHA-256", "SHA256", "MD5"}));
    EXPECT_EQ(table.getInstance("SHA-256")->getPriority(), 7);
    EXPECT_EQ(table.getInstance("SHA256")->getPriority(), 1); // its own entry stays
}

TEST(ComponentFactoryTest, GetInstanceReportsUnknownNamesAndFailingFactories) {
    Table table(nullptr);
    table.add(std::make_shared<FailingFactory>());
    try {
        // Names must match in full: "foo" does not find "foo-ctr". An unknown name reports
        // UNSUPPORTED_ALGORITHM.
        table.getInstance("foo");
        FAIL() << "no error";
    } catch (const SshException& e) {
        EXPECT_STREQ(e.what(), "foo is not supported");
        EXPECT_EQ(e.getReason(), SshException::UNSUPPORTED_ALGORITHM);
    }
    try {
        table.getInstance("foo-ctr");
        FAIL() << "no error";
    } catch (const SshException& e) {
        // An error from the factory is wrapped: its message is kept, the reason becomes
        // INTERNAL_ERROR and the IOException stays reachable as the cause.
        EXPECT_STREQ(e.what(), "Algorithm not supported:FOO/CTR/NoPadding");
        EXPECT_EQ(e.getReason(), SshException::INTERNAL_ERROR);
        EXPECT_THROW(std::rethrow_exception(common::util::causeOf(e)), common::util::IOException);
    }
}

TEST(ComponentFactoryTest, RemoveAllButKeepsTheNamedTokensInTheirEarlierOrder) {
    const struct {
        const char* name;
        // Split at commas and compared without trimming, so " aes256-ctr" with its leading blank
        // matches nothing. Empty and unknown tokens are ignored.
        const char* tokens;
        // The order comes from the table, not from the tokens: "aes128-ctr,aes256-ctr" still
        // leaves aes256-ctr first. If no token matches, the result is an empty list and no error,
        // unlike with order().
        Names expected;
    } CASES[] = {
        {"TwoNames", "aes128-ctr,aes256-ctr", {"aes256-ctr", "aes128-ctr"}},
        {"BlankAfterComma", "aes128-ctr, aes256-ctr", {"aes128-ctr"}},
        {"EmptyTokens", ",,aes192-ctr,,", {"aes192-ctr"}},
        {"UnknownTokens", "blowfish-cbc,aes192-ctr", {"aes192-ctr"}},
        {"Nothing", "", {}},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        const auto table = orderedTable({"aes256-ctr", "aes192-ctr", "aes128-ctr"});
        table->removeAllBut(c.tokens);
        EXPECT_EQ(table->toArray(), c.expected);
        // Still in the name table: instances can still be made.
        EXPECT_EQ(table->getInstance("aes192-ctr")->getAlgorithm(), "aes192-ctr");
        EXPECT_EQ(table->getInstance("aes256-ctr")->getAlgorithm(), "aes256-ctr");
    }
}

TEST(ComponentFactoryTest, OrderKeepsHeldNamesWithDuplicatesAndReturnsTheFirst) {
    const auto table = orderedTable({"aes256-ctr", "aes128-ctr"});
    // Here the argument sets the order. The unknown "x" is dropped, the repeated name stays twice,
    // and the first name kept is returned.
    EXPECT_EQ(table->order({"x", "aes128-ctr", "aes128-ctr"}), "aes128-ctr");
    EXPECT_EQ(table->toArray(), (Names{"aes128-ctr", "aes128-ctr"}));
    // Two entries give two names in the text: putting the preferred one first neither removes nor
    // adds a copy.
    EXPECT_EQ(table->createDelimitedList("aes128-ctr", {}), "aes128-ctr,aes128-ctr");

    try {
        table->order({"x"});
        FAIL() << "no error";
    } catch (const SshException& e) {
        EXPECT_STREQ(e.what(), "No algorithms supported");
        EXPECT_EQ(e.getReason(), SshException::BAD_API_USAGE);
    }
    // The failed call changed nothing; the order set by the earlier call is still in place.
    EXPECT_EQ(table->toArray(), (Names{"aes128-ctr", "aes128-ctr"}));
    // An empty request fails in the same way as one that names only unknown algorithms.
    EXPECT_THROW(table->order({}), SshException);
}

TEST(ComponentFactoryTest, CreateDelimitedListPutsThePreferredFirst) {
    const struct {
        const char* name;
        Names order;
        const char* preferred;
        // Names to leave out, except that the preferred one is written anyway: with b, a, c held,
        // "a" preferred and a and b excluded, the text is "a,c".
        Names excluded;
        // A preferred name is written only if the table lists it, so an absent one leaves the
        // order as it was and an empty table gives empty text.
        const char* expected;
    } CASES[] = {
        {"PreferredMovesUp", {"aes128-ctr", "aes256-ctr", "none"}, "aes256-ctr", {}, "aes256-ctr,aes128-ctr,none"},
        {"AbsentPreferred", {"aes128-ctr", "aes256-ctr", "none"}, "blowfish-cbc", {}, "aes128-ctr,aes256-ctr,none"},
        {"PreferredBypassesExclusions", {"b", "a", "c"}, "a", {"a", "b"}, "a,c"},
        {"ExcludedDropped", {"b", "a", "c"}, "c", {"a"}, "c,b"},
        {"Empty", {}, "a", {}, ""},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        const auto table = orderedTable(c.order);
        EXPECT_EQ(table->createDelimitedList(c.preferred, c.excluded), c.expected);
    }
}

TEST(ComponentFactoryTest, CreateDelimitedListLeavesOutWhatTheManagerDisables) {
    // Declared before the table that points to it, so it is destroyed after that table.
    const common::ssh::components::jce::JCEComponentManager manager; // disables ssh-dss
    const auto table = orderedTable({"ssh-rsa", "ssh-dss"}, &manager);
    // Being preferred does not help a name that the manager disables, whereas it does override the
    // caller's exclusions. With ssh-dss preferred, only ssh-rsa is written.
    EXPECT_EQ(table->createDelimitedList("ssh-dss", {}), "ssh-rsa");
    EXPECT_EQ(table->createDelimitedList("ssh-rsa", {}), "ssh-rsa");
    // The manager affects the written text only: the preference order and creation by name still
    // include ssh-dss.
    EXPECT_EQ(table->toArray(), (Names{"ssh-rsa", "ssh-dss"}));
    EXPECT_EQ(table->getInstance("ssh-dss")->getAlgorithm(), "ssh-dss");
}

// An unlisted name is never written, not even as the preferred one, and a
// clone keeps the rule; the component can still be made by name.
TEST(ComponentFactoryTest, UnlistedNamesAreNeverWritten) {
    const auto table = orderedTable({"none", "aes256-ctr", "aes128-ctr"});
    table->addUnlisted("none");
    EXPECT_EQ(table->createDelimitedList("none", {}), "aes256-ctr,aes128-ctr");
    const auto copy = table->clone();
    EXPECT_EQ(copy->createDelimitedList("aes128-ctr", {}), "aes128-ctr,aes256-ctr");
    // toArray still shows the unlisted name, so a caller that needs the names to be sent must use
    // createDelimitedList.
    EXPECT_EQ(copy->toArray(), (Names{"none", "aes256-ctr", "aes128-ctr"}));
    EXPECT_EQ(copy->getInstance("none")->getAlgorithm(), "none");
}

TEST(ComponentFactoryTest, ConfigureSecurityLevelFailsWhenNothingIsStrongEnough) {
    // Both rows are below WEAK, the level asked for next, so no name passes the filter.
    const auto table = tableOf({{"weak-a", 5, SecurityLevel::NONE}, {"weak-b", 9, SecurityLevel::NONE}});
    try {
        table->configureSecurityLevel(WEAK);
        FAIL() << "no error";
    } catch (const SshException& e) {
        EXPECT_STREQ(e.what(), "No algorithms supported");
        EXPECT_EQ(e.getReason(), SshException::BAD_API_USAGE);
    }
    // Unlike a failed order(), this failure leaves the preference order empty. The name table
    // keeps both entries.
    EXPECT_TRUE(table->toArray().empty());
    EXPECT_EQ(table->names().size(), 2u);
}

TEST(ComponentFactoryTest, ConfigureSecurityLevelBringsBackNamesAndDropsWeakOnes) {
    // The source is a temporary that is gone after this statement, so the copy must not depend on
    // it for its entries.
    const auto table = tableOf(CIPHERS)->clone();
    table->removeAllBut("aes128-ctr");
    // Rebuilds the preference order from the whole name table, not from the single name left by
    // removeAllBut. The level is an inclusive lower bound: six of the eight ciphers return, and
    // the WEAK "none" and "3des-ctr" stay out.
    table->configureSecurityLevel(STRONG);
    EXPECT_EQ(table->toArray(), (Names{"aes256-gcm@openssh.com", "aes128-gcm@openssh.com",
                                       "chacha20-poly1305@openssh.com", "aes256-ctr", "aes192-ctr", "aes128-ctr"}));
    // Raising the level drops the three STRONG counter-mode ciphers, leaving the three PARANOID
    // ones in priority order.
    table->configureSecurityLevel(PARANOID);
    EXPECT_EQ(table->toArray(),
              (Names{"aes256-gcm@openssh.com", "aes128-gcm@openssh.com", "chacha20-poly1305@openssh.com"}));
}

TEST(ComponentFactoryTest, ConfigureSecurityLevelStopsAtAFactoryThatFails) {
    auto table = tableOf({{"a", 1, STRONG}});
    table->add(std::make_shared<FailingFactory>());
    // Priority and level are known only from a created component, so one factory that cannot
    // create makes the whole call fail.
    EXPECT_THROW(table->configureSecurityLevel(WEAK), SshException);
    // The failure comes before the preference order is replaced, so the old one survives,
    // including the name whose factory failed.
    EXPECT_EQ(table->toArray(), (Names{"a", "foo-ctr"}));
}

TEST(ComponentFactoryTest, CloneIsIndependentOfItsSource) {
    const auto source = orderedTable({"a", "b", "c"});
    const auto copy = source->clone();
    // Both kinds of change are made to the copy, one that removes names and one that adds a name;
    // neither may show in the source.
    copy->removeAllBut("b");
    copy->add(std::make_shared<FakeFactory>(Row{"d", 0, WEAK}));
    EXPECT_EQ(copy->toArray(), (Names{"b", "d"}));
    EXPECT_EQ(source->toArray(), (Names{"a", "b", "c"}));
    EXPECT_FALSE(source->contains("d"));
    EXPECT_EQ(copy->getManager(), source->getManager());
}

} // namespace
