/*
 * Checks a map whose entries vanish a fixed period after their key was first put. The map reads
 * the time through a function handed to it, so the tests move the clock by assignment and need no
 * sleeps; the concurrent test passes no clock and runs several threads instead.
 */
#include "common/util/ExpiringConcurrentHashMap.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

namespace common::util {
namespace {

// A clock the test moves by hand.
struct ManualClock {
    int64_t now = 1'000'000;
    ExpiringConcurrentHashMap<std::string, int>::Clock function() {
        // Captures this, so the clock must outlive the map; the tests declare it first, as locals
        // are destroyed in reverse order.
        return [this] { return now; };
    }
};

TEST(ExpiringConcurrentHashMapTest, EntryLivesForThePeriodAfterItsFirstPut) {
    ManualClock clock;
    ExpiringConcurrentHashMap<std::string, int> map(1000, clock.function());
    const int64_t t = clock.now;
    EXPECT_EQ(map.put("a", 1), std::nullopt);
    clock.now = t + 500;
    EXPECT_EQ(map.put("a", 2), 1); // putting again keeps the first time
    clock.now = t + 1000;
    EXPECT_EQ(map.get("a"), 2); // not yet: expiry is strictly after the period
    clock.now = t + 1001;
    EXPECT_EQ(map.get("a"), std::nullopt);
    EXPECT_EQ(map.size(), 0u);
}

TEST(ExpiringConcurrentHashMapTest, RemovedKeyKeepsItsTimeUntilAPurge) {
    ManualClock clock;
    ExpiringConcurrentHashMap<std::string, int> map(1000, clock.function());
    const int64_t t = clock.now;
    map.put("a", 1);
    EXPECT_EQ(map.remove("a"), 1);
    // Still within the period, so the time recorded at t remains. At t + 1001 the new value is
    // only 101 old and goes all the same.
    clock.now = t + 900;
    map.put("a", 3);
    clock.now = t + 1001;
    EXPECT_EQ(map.get("a"), std::nullopt); // it went with the time of the first put
}

TEST(ExpiringConcurrentHashMapTest, PutIfAbsentAndPutAll) {
    ManualClock clock;
    ExpiringConcurrentHashMap<std::string, int> map(1000, clock.function());
    EXPECT_EQ(map.putIfAbsent("a", 1), std::nullopt);
    EXPECT_EQ(map.putIfAbsent("a", 2), 1);
    EXPECT_EQ(map.get("a"), 1);
    const int64_t t = clock.now;
    clock.now = t + 600;
    // Here "b" gets its first time, t + 600, and is 600 old at the check below.
    map.putAll(std::map<std::string, int>{{"a", 5}, {"b", 6}});
    clock.now = t + 1200; // "a" goes with its first time, "b" stays
    EXPECT_EQ(map.get("a"), std::nullopt);
    EXPECT_EQ(map.get("b"), 6);
    EXPECT_EQ(map.getExpiryPeriod(), 1000);
}

TEST(ExpiringConcurrentHashMapTest, SafeUnderConcurrentPutsAndGets) {
    ExpiringConcurrentHashMap<int, int> map(60000);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&map, t] {
            for (int i = 0; i < 500; ++i) {
                // The threads use separate key ranges, 0 to 499, 10000 to 10499 and so on, so 4 *
                // 500 = 2000 entries must remain.
                map.put(t * 10000 + i, i);
                map.get(t * 10000 + i / 2);
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(map.size(), 2000u);
}

} // namespace
} // namespace common::util
