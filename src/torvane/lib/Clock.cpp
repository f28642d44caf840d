/*
 * Supplies the real clock: wall time for time stamps, and a sleep that a cancelled call can leave
 * early.
 */
#include "torvane/lib/Clock.hpp"

#include "common/util/Cancellation.hpp"

#include <algorithm>
#include <thread>

namespace torvane::lib {
namespace {

class SystemClock final : public Clock {
public:
    int64_t currentTimeMillis() const override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
    void sleep(std::chrono::milliseconds duration) const override {
        using common::util::Cancellation;
        // Without a cancellation on this thread there is nothing to poll, so one plain sleep does.
        if (!Cancellation::current()) {
            std::this_thread::sleep_for(duration);
            return;
        }
        // A cancellable call's sleep looks at its cancellation between short steps.
        const auto until = std::chrono::steady_clock::now() + duration;
        // The deadline is on the steady clock, so setting the wall clock neither stretches nor
        // shortens the sleep. Cancellation is checked before the time left, so even a zero
        // duration throws when cancelled.
        for (;;) {
            Cancellation::throwIfCancelled();
            const auto left = until - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) return;
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, Cancellation::POLL_STEP));
        }
    }
};

} // namespace

std::shared_ptr<const Clock> Clock::system() {
    // Initialised once, even when threads race for the first call.
    static const auto clock = std::make_shared<const SystemClock>();
    return clock;
}

} // namespace torvane::lib
