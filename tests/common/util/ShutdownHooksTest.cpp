// The end of the process, each case in a child process of its own.
#include "common/util/ShutdownHooks.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#define SHUTDOWN_TEST_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SHUTDOWN_TEST_LEAK_CHECK 1
#endif
#endif

namespace common::util {
namespace {

class ShutdownHooksTest : public ::testing::Test {
protected:
    // The child runs the test binary afresh: no other test's threads or hooks.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ShutdownHooksTest, ExitRunsEveryHookThenEndsWithTheCode) {
    EXPECT_EXIT(
        {
            ShutdownHooks::add([] { std::fputs("first hook\n", stderr); });
            const auto removed = ShutdownHooks::add([] { std::fputs("removed hook\n", stderr); });
            ShutdownHooks::add([] { std::fputs("second hook\n", stderr); });
            ShutdownHooks::remove(removed);
            ShutdownHooks::exit(3);
        },
        ::testing::ExitedWithCode(3), "^(first hook\nsecond hook\n|second hook\nfirst hook\n)$");
}

TEST_F(ShutdownHooksTest, FirstStageHooksEndBeforeTheOthersStart) {
    // The last-stage hook would print first if the stages ran side by side.
    EXPECT_EXIT(
        {
            ShutdownHooks::add([] { std::fputs("last\n", stderr); });
            ShutdownHooks::add(
                [] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    std::fputs("first\n", stderr);
                },
                ShutdownHooks::Stage::First);
            ShutdownHooks::exit(0);
        },
        ::testing::ExitedWithCode(0), "^first\nlast\n$");
}

#ifdef SHUTDOWN_TEST_LEAK_CHECK
// Out of line, so that no register or live stack slot still holds the pointer.
[[gnu::noinline]] void leakABlock() {
    void* volatile block = std::malloc(48);
    static_cast<void>(block);
}
#endif

TEST_F(ShutdownHooksTest, ALeakLeftAtExitEndsTheProcessWithTheSanitizerStatus) {
#ifndef SHUTDOWN_TEST_LEAK_CHECK
    GTEST_SKIP() << "no leak check in this build";
#else
    EXPECT_EXIT(
        {
            leakABlock();
            ShutdownHooks::exit(0);
        },
        ::testing::ExitedWithCode(23), "LeakSanitizer: detected memory leaks");
#endif
}

} // namespace
} // namespace common::util
