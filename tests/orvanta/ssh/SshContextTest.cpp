/*
 * Tests what a context owns and what it shares. The executor pool belongs to the process: contexts
 * look it up on request, and after a stop, whether asked for directly, by an engine or by the
 * shutdown hooks, the next request makes a new one. Preferences, limits, algorithm tables and
 * policies belong to one context, so those tests make a fresh one and change it freely. As the
 * pool outlives a test, those that need a new pool stop the current one first.
 */
#include "orvanta/ssh/SshContext.hpp"

#include "common/logger/ThreadName.hpp"
#include "common/ssh/components/ComponentManager.hpp"
#include "common/ssh/components/SshCipher.hpp"
#include "common/ssh/components/SshHmac.hpp"
#include "common/ssh/components/SshPublicKey.hpp"
#include "common/policy/ShellPolicy.hpp"
#include "common/policy/SignaturePolicy.hpp"
#include "common/ssh/ExecutorService.hpp"
#include "common/util/Errors.hpp"
#include "common/util/ShutdownHooks.hpp"
#include "orvanta/nio/DefaultSocketConnectionFactory.hpp"
#include "orvanta/nio/SshEngine.hpp"
#include "orvanta/ssh/ConnectionManager.hpp"
#include "orvanta/ssh/TransportTestSupport.hpp"
#include "common/ssh/TaskTestSupport.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using common::ssh::ExecutorService;
using common::util::IllegalArgumentException;
using common::util::IOException;
using orvanta::ssh::SshContext;

// Takes over the base's constructors, so a test can make a context with or without an engine.
class ClientContext : public transport_test::TestSshContext {
public:
    using TestSshContext::TestSshContext;
};

TEST(SshContextTest, ContextsShareOnePoolUntilItIsShutDown) {
    ClientContext a;
    ClientContext b;
    auto pool = a.getExecutorService();
    EXPECT_EQ(b.getExecutorService(), pool);
    EXPECT_FALSE(pool->isShutdown());

    // The stop is static and names no context, yet it ends the pool both hold. The old pool stays
    // alive through the local pointer, so its address cannot be reused and the inequality below is
    // meaningful. Asking through b and then a shows that neither clings to the pool it saw first.
    SshContext::shutdownExecutorService();
    EXPECT_TRUE(pool->isShutdown());
    auto next = b.getExecutorService();
    EXPECT_NE(next, pool);
    EXPECT_FALSE(next->isShutdown());
    EXPECT_EQ(a.getExecutorService(), next);
}

TEST(SshContextTest, ConcurrentFirstRequestsShareOnePool) {
    // A pool left by an earlier test would simply be found by all threads; stopping it makes them
    // compete to create the next one.
    SshContext::shutdownExecutorService();
    constexpr int N = 8;
    std::vector<std::shared_ptr<ExecutorService>> seen(N);
    // Holds the threads back until all have been started, so that their requests come close
    // together.
    test_support::Gate go;
    std::vector<std::thread> threads;
    for (int i = 0; i < N; ++i) {
        threads.emplace_back([&, i] {
            ClientContext context;
            go.waitOpen();
            // Each thread writes only its own element of a vector sized beforehand, so no lock is
            // needed; the joins come before the reading.
            seen[i] = context.getExecutorService();
        });
    }
    go.open();
    for (auto& t : threads) t.join();
    // Shared pointers compare by address, so eight equal ones collapse to a single entry.
    EXPECT_EQ(std::set(seen.begin(), seen.end()).size(), 1u);
}

// Process-wide and never destroyed, as the real one must be: pool workers outlive every test.
orvanta::ssh::ConnectionManager& manager() {
    static auto* made = new orvanta::ssh::ConnectionManager("client");
    return *made;
}

TEST(SshContextTest, QueuesRunOnTheProcessPool) {
    ClientContext context;
    test_support::TestOwner owner(context);
    auto connection = std::make_shared<test_support::FakeConnection>(manager());
    std::thread::id where;
    auto task = std::make_shared<test_support::FunctionTask>(connection, [&] { where = std::this_thread::get_id(); });
    owner.addTask(0, task);
    // Waiting also orders the accesses: the worker has written the thread id before it is read
    // here. The limit keeps a task that never runs from hanging the test.
    ASSERT_TRUE(task->waitFor(10000).isSuccess());
    EXPECT_NE(where, std::this_thread::get_id());
}

// A process that runs the work itself: its pool serves every context, the one
// it replaced is stopped, and queues' work waits for the owner's step.
TEST(SshContextTest, UseExecutorServiceMakesItTheProcessPool) {
    ClientContext context;
    // Requested first so that there is a running pool to replace, whose stop can then be checked.
    const auto before = context.getExecutorService();
    const auto stepped = std::make_shared<ExecutorService>(ExecutorService::Stepped{});
    SshContext::useExecutorService(stepped);
    EXPECT_TRUE(before->isShutdown());
    EXPECT_EQ(context.getExecutorService(), stepped);
    EXPECT_EQ(ClientContext().getExecutorService(), stepped);

    test_support::TestOwner owner(context);
    auto connection = std::make_shared<test_support::FakeConnection>(manager());
    std::thread::id where;
    auto task = std::make_shared<test_support::FunctionTask>(connection, [&] { where = std::this_thread::get_id(); });
    owner.addTask(0, task);
    // A stepped pool has no thread of its own to take the work, so the task stays queued until
    // runPending() is called. That call runs it on the calling thread and returns the number run,
    // here 1.
    EXPECT_FALSE(task->isDone());
    EXPECT_EQ(stepped->runPending(), 1u);
    EXPECT_TRUE(task->isDone());
    EXPECT_EQ(where, std::this_thread::get_id());

    // The next request after a stop makes a pool of threads again.
    SshContext::shutdownExecutorService();
    EXPECT_TRUE(stepped->isShutdown());
    EXPECT_NE(context.getExecutorService(), stepped);
}

// Pins each default to a literal, so that changing one is noticed here. The transfer limit is 2^30
// bytes, and the packet limit is the largest int32_t.
TEST(SshContextTest, NewContextHoldsTheDefaults) {
    ClientContext c;
    EXPECT_EQ(c.getPreferredCipherCS(), "aes256-ctr");
    EXPECT_EQ(c.getPreferredCipherSC(), "aes256-ctr");
    EXPECT_EQ(c.getPreferredMacCS(), "hmac-sha2-256");
    EXPECT_EQ(c.getPreferredMacSC(), "hmac-sha2-256");
    EXPECT_EQ(c.getPreferredCompressionCS(), "none");
    EXPECT_EQ(c.getPreferredCompressionSC(), "none");
    EXPECT_EQ(c.getPreferredPublicKey(), "ssh-ed25519");
    EXPECT_EQ(c.getPreferredKeyExchange(), "sntrup761x25519-sha512");
    EXPECT_EQ(c.getMaximumPacketLength(), 131328);
    EXPECT_EQ(c.getKeyExchangeTransferLimit(), 1073741824);
    EXPECT_EQ(c.getKeyExchangePacketLimit(), 2147483647);
    EXPECT_EQ(c.getIdleConnectionTimeoutSeconds(), 600);
    EXPECT_EQ(c.getIdleAuthenticationTimeoutSeconds(), 30);
    EXPECT_EQ(c.getKeepAliveInterval(), 30);
    EXPECT_EQ(c.getKeepAliveDataMaxLength(), 128);
    EXPECT_FALSE(c.isSendIgnorePacketOnIdle());
    EXPECT_EQ(c.getCompressionLevel(), 6);
    EXPECT_EQ(c.getChannelLimit(), 100);
    EXPECT_EQ(c.getMinDHGroupExchangeKeySize(), 2048);
    EXPECT_EQ(c.getPreferredDHGroupExchangeKeySize(), 2048);
    EXPECT_EQ(c.getMaxDHGroupExchangeKeySize(), 8192);
    EXPECT_EQ(c.getBacklog(), 50);
    EXPECT_TRUE(c.isSHA1SignaturesSupported());
    EXPECT_EQ(c.getSoftwareVersionComments(), "ZentropeOrvanta");
    EXPECT_TRUE(c.isSanitiseSoftwareVersionComments());
    EXPECT_EQ(c.getSecurityLevel(), common::ssh::SecurityLevel::WEAK);

    // The socket settings, with keep-alive and no-delay on once construction is done.
    EXPECT_EQ(c.getProxyType(), orvanta::nio::ProxyType::NONE);
    EXPECT_NE(std::dynamic_pointer_cast<orvanta::nio::DefaultSocketConnectionFactory>(c.getSocketConnectionFactory()),
              nullptr);
    EXPECT_TRUE(c.getSocketOptionKeepAlive());
    EXPECT_TRUE(c.getSocketOptionTcpNoDelay());
    EXPECT_EQ(c.getEngine(), nullptr);

    // KEXINIT's lists: the preferred names lead; the preferred key exchange is
    // not in the table, so its list starts with the table's first method.
    const std::vector<std::string> none;
    // The comma in the prefix matters: it shows that the preferred name is first, that it is
    // matched whole, and that the table offers something after it.
    for (auto* table : {&c.supportedCiphersCS(), &c.supportedCiphersSC()})
        EXPECT_TRUE(table->createDelimitedList(c.getPreferredCipherCS(), none).starts_with("aes256-ctr,"));
    for (auto* table : {&c.supportedMacsCS(), &c.supportedMacsSC()})
        EXPECT_TRUE(table->createDelimitedList(c.getPreferredMacCS(), none).starts_with("hmac-sha2-256,"));
    // Full equality, not a prefix: a preferred name missing from the table is left out of the list
    // rather than added to it.
    EXPECT_EQ(c.supportedKeyExchanges().createDelimitedList(c.getPreferredKeyExchange(), none),
              "test-kex@zentrope.dev");
    EXPECT_TRUE(c.supportedPublicKeys().contains("ssh-ed25519"));
    const std::vector<std::string> compressions = {"none", "zlib", "zlib@openssh.com"};
    EXPECT_EQ(c.supportedCompressionsCS().toArray(), compressions);
    EXPECT_EQ(c.supportedCompressionsSC().toArray(), compressions);
}

TEST(SshContextTest, TablesAreCopiesRestrictedToTheLevel) {
    ClientContext c;
    auto& registry = c.getComponentManager();
    EXPECT_NE(&c.supportedCiphersCS(), &registry.supportedSsh2CiphersCS());
    // Snapshot of the shared registry, taken before the context's table is cut down to one cipher.
    // Were the table not a copy, the removal would show up here and reach other contexts.
    const auto before = registry.supportedSsh2CiphersCS().toArray();
    c.supportedCiphersCS().removeAllBut("aes128-ctr");
    EXPECT_EQ(c.supportedCiphersCS().toArray(), std::vector<std::string>{"aes128-ctr"});
    EXPECT_EQ(registry.supportedSsh2CiphersCS().toArray(), before);
    // Nothing below WEAK stays in an order, and each order runs by priority.
    const auto checkLevels = [](auto& table) {
        // An empty table would pass the loop without checking anything.
        EXPECT_FALSE(table.toArray().empty());
        // Starts at the largest value so that the first component passes whatever its priority.
        // After that the priority may stay equal or fall, but not rise.
        int32_t previous = INT32_MAX;
        for (const auto& name : table.toArray()) {
            auto component = table.getInstance(name);
            EXPECT_TRUE(common::ssh::isAtLeast(component->getSecurityLevel(), common::ssh::SecurityLevel::WEAK))
                << name;
            EXPECT_LE(component->getPriority(), previous) << name;
            previous = component->getPriority();
        }
    };
    checkLevels(c.supportedCiphersSC());
    checkLevels(c.supportedMacsCS());
    checkLevels(c.supportedMacsSC());
    checkLevels(c.supportedPublicKeys());
}

TEST(SshContextTest, SettersCheckTheirLimits) {
    // Each row applies one setter to a new context and reads the value back. The limits are tried
    // on both sides: 99 packets are refused and 100 accepted, 1023999 bytes are refused and
    // 1024000 accepted.
    const struct {
        const char* name;
        std::function<void(SshContext&)> set;
        const char* error; // null: accepted
        std::function<int64_t(const SshContext&)> read;
        int64_t expected;
    } CASES[] = {
        {"PacketsBelowMinimum", [](SshContext& c) { c.setKeyExchangePacketLimit(99); },
         "The minimum number of packets allowed between key exchanges is 100",
         [](const SshContext& c) { return c.getKeyExchangePacketLimit(); }, 2147483647},
        {"PacketsAtMinimum", [](SshContext& c) { c.setKeyExchangePacketLimit(100); }, nullptr,
         [](const SshContext& c) { return c.getKeyExchangePacketLimit(); }, 100},
        {"BytesBelowMinimum", [](SshContext& c) { c.setKeyExchangeTransferLimit(1023999); },
         "The minimum number of bytes allowed between key exchange is 1MB (1024000 bytes)",
         [](const SshContext& c) { return c.getKeyExchangeTransferLimit(); }, 1073741824},
        {"BytesAtMinimum", [](SshContext& c) { c.setKeyExchangeTransferLimit(1024000); }, nullptr,
         [](const SshContext& c) { return c.getKeyExchangeTransferLimit(); }, 1024000},
        {"UncheckedStoredAsGiven", [](SshContext& c) { c.setIdleConnectionTimeoutSeconds(0); }, nullptr,
         [](const SshContext& c) { return c.getIdleConnectionTimeoutSeconds(); }, 0},
    };
    for (const auto& t : CASES) {
        SCOPED_TRACE(t.name);
        ClientContext c;
        if (t.error) {
            try {
                t.set(c);
                // Reached only when the setter did not throw although the row names an error.
                ADD_FAILURE() << "accepted";
            } catch (const IllegalArgumentException& e) {
                EXPECT_STREQ(e.what(), t.error);
            }
        } else {
            EXPECT_NO_THROW(t.set(c));
        }
        // Checked after refusals too: a rejected value must leave the default in place, so after
        // the refused 99 the packet limit still reads 2147483647.
        EXPECT_EQ(t.read(c), t.expected);
    }
}

TEST(SshContextTest, PreferredCompressionMustBeInItsTable) {
    const struct {
        const char* name;
        const char* compression;
        bool accepted;
    } CASES[] = {
        {"OpenSshZlib", "zlib@openssh.com", true},
        {"Zlib", "zlib", true},
        {"None", "none", true},
        {"Unknown", "lz4", false},
        {"CaseMatters", "ZLIB", false},
    };
    for (const auto& t : CASES) {
        SCOPED_TRACE(t.name);
        ClientContext c;
        // Both directions run through the same row by way of member pointers, each checked against
        // its own table.
        for (auto set : {&SshContext::setPreferredCompressionCS, &SshContext::setPreferredCompressionSC}) {
            try {
                (c.*set)(t.compression);
                EXPECT_TRUE(t.accepted);
            } catch (const IOException& e) {
                EXPECT_FALSE(t.accepted);
                EXPECT_EQ(std::string(e.what()), std::string(t.compression) + " is not supported");
            }
        }
        // A refused name changes nothing, so after "lz4" both directions still read "none", the
        // default.
        const std::string expected = t.accepted ? t.compression : "none";
        EXPECT_EQ(c.getPreferredCompressionCS(), expected);
        EXPECT_EQ(c.getPreferredCompressionSC(), expected);
    }
}

TEST(SshContextTest, CommentsAndHostKeyListsAsTheIdentificationAndKexinitNeedThem) {
    ClientContext c;
    // The SSH identification string does not allow spaces or minus signs in the software version,
    // so each becomes an underscore. This relies on sanitising being on by default.
    c.setSoftwareVersionComments("Zentrope Orvanta-3");
    EXPECT_EQ(c.getSoftwareVersionComments(), "Zentrope_Orvanta_3");

    const struct {
        const char* name;
        std::vector<std::string> names;
        const char* expected;
    } CASES[] = {
        {"PreferredMovesToTheFront", {"rsa-sha2-256", "ssh-ed25519", "ecdsa-sha2-nistp256"},
         "ssh-ed25519,rsa-sha2-256,ecdsa-sha2-nistp256"},
        {"NoNames", {}, ""},
        {"OneOtherName", {"ssh-rsa"}, "ssh-rsa"},
        {"PreferredAlone", {"ssh-ed25519"}, "ssh-ed25519"},
        {"PreferredLast", {"ssh-rsa", "rsa-sha2-512", "ssh-ed25519"}, "ssh-ed25519,ssh-rsa,rsa-sha2-512"},
        {"ComparedExactly", {"SSH-ED25519", "ssh-rsa"}, "SSH-ED25519,ssh-rsa"},
    };
    for (const auto& t : CASES) {
        SCOPED_TRACE(t.name);
        // Only an exact match of the preferred "ssh-ed25519" moves to the front, and the others
        // keep their order. It is not added when absent: a lone "ssh-rsa" stays alone, and the
        // upper-case spelling counts as another name.
        EXPECT_EQ(c.listPublicKeys(t.names), t.expected);
    }
}

TEST(SshContextTest, AnEnginesShutdownStopsThePoolAndTheNextRequestMakesANewOne) {
    // Begins without a running pool, so the one requested below is made while the engine is
    // already there.
    SshContext::shutdownExecutorService();
    auto engine = orvanta::nio::SshEngine::create();
    ClientContext withEngine(engine);
    ClientContext plain;
    EXPECT_EQ(withEngine.getEngine(), engine);
    auto pool = withEngine.getExecutorService();
    EXPECT_EQ(plain.getExecutorService(), pool);

    // The engine was given to one context only, but the pool it stops is the shared one, so the
    // context without an engine loses it as well. Its next request makes the replacement, which
    // the context with the stopped engine then shares.
    engine->shutdownNow(false, 0);
    EXPECT_TRUE(pool->isShutdown());
    auto next = plain.getExecutorService();
    EXPECT_NE(next, pool);
    EXPECT_FALSE(next->isShutdown());
    EXPECT_EQ(withEngine.getExecutorService(), next);
}

TEST(SshContextTest, WorkersCarryTheirWholeNameInLogLines) {
    ClientContext context;
    std::string name;
    // The worker writes the local string, so waitForEnd() has to return before it is read or goes
    // out of scope.
    context.getExecutorService()->submit([&] { name = common::logger::ThreadName::get(); })->waitForEnd();
    EXPECT_TRUE(name.starts_with("pool-")) << name;
    EXPECT_TRUE(name.ends_with("-thread-1")) << name;
    // With a one-digit pool number, as in "pool-1-thread-1", the name has exactly 15 characters,
    // so the bound is inclusive; more digits make it longer.
    EXPECT_GE(name.size(), 15u); // the kernel's copy would stop at 15
}

TEST(SshContextTest, PoliciesAreMadeOnceAndReplacedBySetPolicy) {
    ClientContext context;
    // No policy was set, so the first request makes the object, and the second must return the
    // same one. Policies are kept by type: asking for a SignaturePolicy neither finds nor disturbs
    // the ShellPolicy.
    auto first = context.getPolicy<common::policy::ShellPolicy>();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(context.getPolicy<common::policy::ShellPolicy>(), first);
    EXPECT_NE(context.getPolicy<common::policy::SignaturePolicy>(), nullptr); // a type of its own

    auto replacement = std::make_shared<common::policy::ShellPolicy>();
    context.setPolicy(replacement);
    EXPECT_EQ(context.getPolicy<common::policy::ShellPolicy>(), replacement);
    // A new context makes a policy of its own, so the replacement stays with the context it was
    // set on.
    EXPECT_NE(ClientContext().getPolicy<common::policy::ShellPolicy>(), replacement); // per context
}

TEST(SshContextTest, ConcurrentFirstPolicyRequestsShareOneObject) {
    // One context is shared by all the threads here, unlike in the pool test, because policies are
    // kept per context and separate ones would never meet.
    ClientContext context;
    constexpr int N = 8;
    std::vector<std::shared_ptr<common::policy::SignaturePolicy>> seen(N);
    test_support::Gate go;
    std::vector<std::thread> threads;
    for (int i = 0; i < N; ++i) {
        threads.emplace_back([&, i] {
            go.waitOpen();
            seen[i] = context.getPolicy<common::policy::SignaturePolicy>();
        });
    }
    go.open();
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set(seen.begin(), seen.end()).size(), 1u);
    // Needed beside the set's size, since eight null pointers would also count as one entry.
    EXPECT_NE(seen[0], nullptr);
}

TEST(SshContextDeathTest, ProcessShutdownStopsThePool) {
    // This style starts the test binary again for the child instead of continuing from a fork,
    // which would copy the process without the worker threads that earlier tests left running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pool is requested before the hooks run, so there is something to stop, and the held
    // pointer lets its state be read afterwards. Leaving through _Exit skips destructors and
    // atexit handlers, so the exit code depends on what runAll() did and nothing later: 0 when the
    // pool is stopped, 1 otherwise.
    EXPECT_EXIT(
        {
            ClientContext context;
            auto pool = context.getExecutorService();
            common::util::ShutdownHooks::runAll();
            std::_Exit(pool->isShutdown() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
