#pragma once

#include <chrono>
#include <cstdint>

namespace common::util {

// Waking a thread whose CPU went idle is slow on a virtual machine: the halted
// CPU must be scheduled again by the host, tens of microseconds each time, and a
// packet that crosses three threads pays it three times. So a thread whose
// recent waits ended soon polls for a while before it sleeps, and one whose
// waits run long sleeps at once: the budget adapts per thread, the way the
// kernel's halt polling adapts per CPU. A few threads spin at a time, so idle
// workers never fill the machine.
class SpinWait {
public:
    using Clock = std::chrono::steady_clock;

    // Measures one wait on this thread and adapts the budget when it ends. The
    // clock is read only once a wait begins: a condition that already holds, or
    // a scope never spun, costs nothing.
    class Scope {
    public:
        Scope() = default;
        ~Scope() {
            finish();
            if (slept_) adapt(Clock::now() - start_);
        }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

        // Polls `ready` until it holds (true) or the budget is spent (false).
        // `ready` runs with `lock` held, and `lock` is held on return.
        template <class Lock, class Ready>
        bool spin(Lock& lock, Ready&& ready) {
            if (ready()) return true;
            start_ = Clock::now();
            if (!begin()) return markSlept();
            lock.unlock();
            do {
                relax();
                if (lock.try_lock()) {
                    if (ready()) {
                        finish();
                        return true;
                    }
                    lock.unlock();
                }
            } while (!spent());
            finish();
            lock.lock();
            return ready() || markSlept();
        }

        // Calls `poll` until it answers true or the budget is spent.
        template <class Poll>
        bool spin(Poll&& poll) {
            start_ = Clock::now();
            if (!begin()) return markSlept();
            do {
                if (poll()) {
                    finish();
                    return true;
                }
                relax();
            } while (!spent());
            finish();
            return markSlept();
        }

    private:
        bool begin();
        bool spent() const { return Clock::now() >= until_; }
        void finish();
        bool markSlept() {
            slept_ = true;
            return false;
        }
        static void relax() {
            for (int i = 0; i < 16; ++i) {
#if defined(__x86_64__) || defined(__i386__)
                __builtin_ia32_pause();
#elif defined(__aarch64__)
                asm volatile("yield");
#endif
            }
        }

        Clock::time_point start_{};
        Clock::time_point until_{};
        bool spinning_ = false;
        bool slept_ = false;
    };

    // A wait that slept and still ended within the longest budget grows this
    // thread's budget; a longer one shrinks it, down to no spinning at all.
    static constexpr Clock::duration FIRST_BUDGET = std::chrono::microseconds(25);
    static constexpr Clock::duration LONGEST_BUDGET = std::chrono::microseconds(300);
    static void adapt(Clock::duration waited);
    static Clock::duration budget();
};

} // namespace common::util
