#include "orvanta/ssh/SshContext.hpp"

#include "common/ssh/ExecutorService.hpp"
#include "common/util/ShutdownHooks.hpp"
#include "orvanta/ssh/ConnectionManager.hpp"
#include "orvanta/ssh/TransportTestSupport.hpp"
#include "common/ssh/TaskTestSupport.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

namespace {

using common::ssh::ExecutorService;
using orvanta::ssh::SshContext;

class ClientContext : public transport_test::TestSshContext {};

TEST(SshContextTest, ContextsShareOnePoolUntilItIsShutDown) {
    ClientContext a;
    ClientContext b;
    auto pool = a.getExecutorService();
    EXPECT_EQ(b.getExecutorService(), pool);
    EXPECT_FALSE(pool->isShutdown());

    SshContext::shutdownExecutorService();
    EXPECT_TRUE(pool->isShutdown());
    auto next = b.getExecutorService();
    EXPECT_NE(next, pool);
    EXPECT_FALSE(next->isShutdown());
    EXPECT_EQ(a.getExecutorService(), next);
}

TEST(SshContextTest, ConcurrentFirstRequestsShareOnePool) {
    SshContext::shutdownExecutorService();
    constexpr int N = 8;
    std::vector<std::shared_ptr<ExecutorService>> seen(N);
    test_support::Gate go;
    std::vector<std::thread> threads;
    for (int i = 0; i < N; ++i) {
        threads.emplace_back([&, i] {
            ClientContext context;
            go.waitOpen();
            seen[i] = context.getExecutorService();
        });
    }
    go.open();
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set(seen.begin(), seen.end()).size(), 1u);
}

TEST(SshContextTest, QueuesRunOnTheProcessPool) {
    ClientContext context;
    test_support::TestOwner owner(context);
    // Process-wide and never destroyed, as the real one must be: pool workers outlive every test.
    static auto* manager = new orvanta::ssh::ConnectionManager("client");
    auto connection = std::make_shared<test_support::FakeConnection>(*manager);
    std::thread::id where;
    auto task = std::make_shared<test_support::FunctionTask>(connection, [&] { where = std::this_thread::get_id(); });
    owner.addTask(0, task);
    ASSERT_TRUE(task->waitFor(10000).isSuccess());
    EXPECT_NE(where, std::this_thread::get_id());
}

TEST(SshContextDeathTest, ProcessShutdownStopsThePool) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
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
