/*
 * Checks that thread assertions pass or end the process according to the marks the calling thread
 * carries. A table pairs a set of marks with one assertion and the expected abort text; a helper
 * starts a thread, puts the marks on it through scope objects and runs the assertion there. One
 * test walks the rows that must return, another the rows that must die, so a new row is picked up
 * by the right one through its abort text alone. The remaining tests use the scopes directly, to
 * show how marks nest, how they end and that they do not reach other threads.
 */
#include "common/util/ThreadChecks.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>

namespace {

using common::util::ThreadChecks;
using Role = ThreadChecks::Role;

// Owners and services are told apart by address only.
const int OWNERS[2] = {1, 2};
const int SERVICES[2] = {3, 4};
// Two elements of one array never share an address, so each pair of pointers gives two distinct
// identities.
const void* const OWNER = &OWNERS[0];
const void* const OTHER_OWNER = &OWNERS[1];
const void* const SERVICE = &SERVICES[0];
const void* const OTHER_SERVICE = &SERVICES[1];
constexpr int32_t QUEUE = 7;

// What the calling thread has been marked with.
struct Marks {
    // The rows fill these fields by position, so their order matters: {Role::POOL, false, true}
    // means a pool worker with no queue mark but with a service mark. Fields left out keep the
    // defaults, and {} is a thread with no role.
    Role role = Role::OTHER;
    bool onQueue = false;   // a task of OWNER's QUEUE
    bool onService = false; // a message of SERVICE
};

// Runs `check` on a fresh thread marked as `marks` says.
void runMarked(const Marks& marks, const std::function<void()>& check) {
    // Capturing by reference is sound because join() returns only after the thread has finished
    // with `marks` and `check`.
    std::thread([&] {
        // The scope is entered even for Role::OTHER, because its label is part of the expected
        // message: "no engine thread marked in the test".
        const ThreadChecks::RoleScope role(marks.role, "marked in the test");
        // The optionals let a scope be entered conditionally and still last until after check(); a
        // scope declared inside the if would end before the check ran.
        std::optional<ThreadChecks::QueueScope> queue;
        if (marks.onQueue) queue.emplace(OWNER, QUEUE);
        std::optional<ThreadChecks::ActiveServiceScope> service;
        if (marks.onService) service.emplace(SERVICE);
        check();
    }).join();
}

// One row per case. A queue check needs both owner and id to match: a thread marked with OWNER and
// queue 7 fails when asked for queue 8, and equally for OTHER_OWNER with queue 7. The role does
// not matter there, as a selector running the task passes too.
const struct {
    const char* name;
    Marks marks;
    // A plain function pointer, so the lambdas in the rows cannot capture and work on the
    // constants above.
    void (*check)();
    // The text is appended to a regular expression in the death test, so characters special to one
    // would need escaping.
    const char* abortText; // null: the check passes
} ROWS[] = {
    {"SelectorOnSelector", {Role::SELECTOR}, [] { ThreadChecks::assertOnSelectorThread(); }, nullptr},
    {"SelectorOnPool", {Role::POOL}, [] { ThreadChecks::assertOnSelectorThread(); },
     "runs on a selector thread; this thread is a pool worker marked in the test"},
    {"SelectorOnOther", {}, [] { ThreadChecks::assertOnSelectorThread(); },
     "runs on a selector thread; this thread is no engine thread marked in the test"},
    {"NotSelectorOnPool", {Role::POOL}, [] { ThreadChecks::assertNotOnSelectorThread(); }, nullptr},
    {"NotSelectorOnOther", {}, [] { ThreadChecks::assertNotOnSelectorThread(); }, nullptr},
    {"NotSelectorOnSelector", {Role::SELECTOR}, [] { ThreadChecks::assertNotOnSelectorThread(); },
     "never runs on a selector thread; this thread is a selector thread"},
    {"PoolOnPool", {Role::POOL}, [] { ThreadChecks::assertOnPool(); }, nullptr},
    {"PoolOnSelector", {Role::SELECTOR}, [] { ThreadChecks::assertOnPool(); },
     "runs on a pool worker; this thread is a selector thread"},
    {"QueueInItsTask", {Role::POOL, true}, [] { ThreadChecks::assertOnQueue(OWNER, QUEUE); }, nullptr},
    {"QueueOnASelectorRunningItsTask", {Role::SELECTOR, true}, [] { ThreadChecks::assertOnQueue(OWNER, QUEUE); },
     nullptr},
    {"QueueOutsideAnyTask", {Role::POOL}, [] { ThreadChecks::assertOnQueue(OWNER, QUEUE); },
     "runs as a task of its owner's queue"},
    {"QueueOfAnotherId", {Role::POOL, true}, [] { ThreadChecks::assertOnQueue(OWNER, QUEUE + 1); },
     "runs as a task of its owner's queue"},
    {"QueueOfAnotherOwner", {Role::POOL, true}, [] { ThreadChecks::assertOnQueue(OTHER_OWNER, QUEUE); },
     "runs as a task of its owner's queue"},
    {"ServiceInItsDispatch", {Role::POOL, false, true}, [] { ThreadChecks::assertOnActiveService(SERVICE); },
     nullptr},
    {"ServiceOnAQueueOnly", {Role::POOL, true}, [] { ThreadChecks::assertOnActiveService(SERVICE); },
     "runs on the transport's active service"},
    {"ServiceOfAnotherTransport", {Role::POOL, false, true},
     [] { ThreadChecks::assertOnActiveService(OTHER_SERVICE); }, "runs on the transport's active service"},
    {"OwnRuleHolds", {Role::SELECTOR}, [] { ZENTROPE_THREAD_CHECK(ThreadChecks::isSelectorThread(), "own rule"); },
     nullptr},
    {"OwnRuleBroken", {Role::POOL}, [] { ZENTROPE_THREAD_CHECK(ThreadChecks::isSelectorThread(), "own rule"); },
     "own rule; this thread is a pool worker"},
};

// There is nothing to assert after the call: a check that fails ends the process, so returning is
// the pass.
TEST(ThreadChecksTest, ACheckPassesOnlyOnTheThreadsItAllows) {
    for (const auto& row : ROWS) {
        if (row.abortText != nullptr) continue;
        SCOPED_TRACE(row.name);
        runMarked(row.marks, row.check); // returns
    }
}

#if ZENTROPE_THREAD_CHECKS
TEST(ThreadChecksDeathTest, ACheckEndsTheProcessNamingTheRuleThePlaceAndTheThread) {
    // The checks run on threads started inside the death statement. The threadsafe style runs the
    // test binary afresh for each death instead of only forking a process that may already have
    // threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const auto& row : ROWS) {
        if (row.abortText == nullptr) continue;
        SCOPED_TRACE(row.name);
        // The pattern wants the place before the rule, and the place must be in this file: the
        // message has to name the caller of the assertion, not the code that implements it.
        EXPECT_DEATH(runMarked(row.marks, row.check),
                     std::string("Thread check failed: .*ThreadChecksTest\\.cpp:[0-9]+ .*") + row.abortText);
    }
}
#endif

// The kinds of mark nest differently. An inner role replaces the outer one until its scope ends,
// while an inner queue or service is added to those already held.
TEST(ThreadChecksTest, MarksNestAndRestore) {
    EXPECT_EQ(ThreadChecks::role(), Role::OTHER);
    {
        const ThreadChecks::RoleScope selector(Role::SELECTOR, "outer");
        {
            const ThreadChecks::RoleScope pool(Role::POOL, "inner");
            EXPECT_TRUE(ThreadChecks::isPoolThread());
        }
        // Ending the inner scope must bring back the previous role, not reset it to Role::OTHER.
        EXPECT_TRUE(ThreadChecks::isSelectorThread());
    }
    EXPECT_EQ(ThreadChecks::role(), Role::OTHER);

    {
        const ThreadChecks::QueueScope outer(OWNER, QUEUE);
        {
            // A task run in place from another still holds the outer queue's turn.
            const ThreadChecks::QueueScope inner(OTHER_OWNER, QUEUE + 1);
            EXPECT_TRUE(ThreadChecks::isOnQueue(OWNER, QUEUE));
            EXPECT_TRUE(ThreadChecks::isOnQueue(OTHER_OWNER, QUEUE + 1));
        }
        // Leaving the inner scope drops its own mark only; the outer queue is still held.
        EXPECT_FALSE(ThreadChecks::isOnQueue(OTHER_OWNER, QUEUE + 1));
        EXPECT_TRUE(ThreadChecks::isOnQueue(OWNER, QUEUE));
    }
    EXPECT_FALSE(ThreadChecks::isOnQueue(OWNER, QUEUE));

    {
        const ThreadChecks::ActiveServiceScope outer(SERVICE);
        {
            const ThreadChecks::ActiveServiceScope inner(OTHER_SERVICE);
            // The outer service still counts as active while a message of another one is
            // dispatched inside it.
            EXPECT_TRUE(ThreadChecks::isOnActiveService(SERVICE));
        }
        EXPECT_FALSE(ThreadChecks::isOnActiveService(OTHER_SERVICE));
    }
    EXPECT_FALSE(ThreadChecks::isOnActiveService(SERVICE));
}

// Both scopes are still open here while the new thread looks, since join() comes before their end.
// The thread must nevertheless start unmarked, so work handed to another thread has to be marked
// there again.
TEST(ThreadChecksTest, AMarkStaysOnItsOwnThread) {
    const ThreadChecks::RoleScope selector(Role::SELECTOR, "this one");
    const ThreadChecks::QueueScope queue(OWNER, QUEUE);
    std::thread([] {
        EXPECT_EQ(ThreadChecks::role(), Role::OTHER);
        EXPECT_FALSE(ThreadChecks::isOnQueue(OWNER, QUEUE));
    }).join();
}

} // namespace
