/*
 * Decides whether a waiting thread may poll and for how long, from a budget per thread and a
 * process-wide count of spinners. Beginning a spin claims a place in that count and sets the
 * deadline, and finishing gives the place back.
 */
#include "common/util/SpinWait.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace common::util {
namespace {

thread_local SpinWait::Clock::duration budgetHere{0};

std::atomic<int> spinners{0};

int mostSpinners() {
    // A spinner holds a CPU the work it waits for may need: a quarter of them at most.
    static const int most = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        const int cpus = sched_getaffinity(0, sizeof set, &set) == 0
                             ? CPU_COUNT(&set)
                             : static_cast<int>(std::thread::hardware_concurrency());
        // Below four CPUs this is 0, so no thread spins.
        return cpus / 4;
    }();
    return most;
}

} // namespace

bool SpinWait::Scope::begin() {
    if (budgetHere == Clock::duration::zero()) return false;
    int now = spinners.load(std::memory_order_relaxed);
    do {
        // Tested again after each failed exchange, which reloads now, so racing threads cannot
        // pass the limit.
        if (now >= mostSpinners()) return false;
    } while (!spinners.compare_exchange_weak(now, now + 1, std::memory_order_relaxed));
    spinning_ = true;
    until_ = start_ + budgetHere;
    return true;
}

void SpinWait::Scope::finish() {
    // The destructor calls this too; the flag keeps a place from being given back twice.
    if (!spinning_) return;
    spinning_ = false;
    spinners.fetch_sub(1, std::memory_order_relaxed);
}

SpinWait::Clock::duration SpinWait::budget() { return budgetHere; }

void SpinWait::adapt(Clock::duration waited) {
    if (waited <= LONGEST_BUDGET) {
        // Grows from zero through 25, 50, 100 and 200 to 300 microseconds.
        budgetHere = budgetHere == Clock::duration::zero() ? FIRST_BUDGET : std::min(budgetHere * 2, LONGEST_BUDGET);
    } else {
        budgetHere /= 2;
        // From 300 the halving gives 150, 75 and 37.5; the next, 18.75, is below 25 and becomes
        // zero.
        if (budgetHere < FIRST_BUDGET) budgetHere = Clock::duration::zero();
    }
}

} // namespace common::util
