/*
 * Exercises the per-thread current connection that the managers expose. The first test sets and
 * clears it by hand through a manager and reads it from a second thread; the second binds
 * connections for the length of a scope and reads them through two managers.
 */
#include "orvanta/ssh/ConnectionManager.hpp"

#include "common/ssh/TaskTestSupport.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace {

using common::ssh::SshConnection;
using common::ssh::SshConnectionManager;
using orvanta::ssh::ConnectionManager;
using test_support::FakeConnection;

TEST(ConnectionManagerTest, BindsTheConnectionToTheCallingThreadOnly) {
    ConnectionManager manager("client");
    EXPECT_EQ(manager.getName(), "client");
    auto connection = std::make_shared<FakeConnection>(manager);
    EXPECT_EQ(manager.getCurrentConnection(), nullptr);
    manager.setupConnection(connection);
    EXPECT_EQ(manager.getCurrentConnection(), connection);
    // Starts out non-null, so the null checked after the join must have been written by the other
    // thread.
    std::shared_ptr<SshConnection> elsewhere = connection;
    std::thread([&] { elsewhere = manager.getCurrentConnection(); }).join();
    EXPECT_EQ(elsewhere, nullptr);
    manager.clearConnection();
    EXPECT_EQ(manager.getCurrentConnection(), nullptr);
}

TEST(ConnectionManagerTest, NestedBindingsRestoreThroughTheEarlierConnectionsOwnManager) {
    ConnectionManager first("first");
    ConnectionManager second("second");
    auto outer = std::make_shared<FakeConnection>(first);
    auto inner = std::make_shared<FakeConnection>(second);
    {
        // Nested scopes stand in for nested calls: the end of the inner one must bring back outer,
        // and the end of this one must leave the slot empty.
        SshConnectionManager::Binding a(outer);
        EXPECT_EQ(first.getCurrentConnection(), outer);
        {
            SshConnectionManager::Binding b(inner);
            // One slot per thread, whichever manager asks.
            EXPECT_EQ(first.getCurrentConnection(), inner);
            EXPECT_EQ(second.getCurrentConnection(), inner);
        }
        EXPECT_EQ(second.getCurrentConnection(), outer);
    }
    EXPECT_EQ(first.getCurrentConnection(), nullptr);
}

} // namespace
