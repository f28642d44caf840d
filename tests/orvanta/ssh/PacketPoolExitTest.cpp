// The process pool at exit: an executor thread may still hand a packet back
// while the statics go, and must find the pool there.
#include "orvanta/ssh/PacketPool.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

using orvanta::ssh::PacketPool;

TEST(PacketPoolExitDeathTest, APacketHandedBackWhileTheProcessExitsFindsThePool) {
    // The child runs the test binary afresh: the pool is first made below.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // Registered before the pool is made, so it runs after whatever
            // the pool's making registered: the thread goes on meanwhile.
            std::atexit([] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); });
            PacketPool& pool = PacketPool::getInstance();
            pool.putPacket(pool.getPacket());
            std::thread([] {
                for (;;) {
                    PacketPool& live = PacketPool::getInstance();
                    live.putPacket(live.getPacket());
                }
            }).detach();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
