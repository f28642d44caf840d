/*
 * Keeps two deadlines that one background thread waits on, calling malloc_trim as each passes. The
 * mutex guards the deadlines, the stop flag and the thread's start; the condition variable tells
 * the thread that any of them changed.
 */
#include "mcp/LateTrim.hpp"

#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace mcp::LateTrim {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class Trimmer {
public:
    ~Trimmer() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        // Joined outside the lock, which run needs in order to see the flag and return.
        if (thread_.joinable()) thread_.join();
    }

    void schedule() noexcept {
        try {
            const std::lock_guard lock(mutex_);
            if (stopping_) return;
            const auto now = Clock::now();
            // Requests at 0 s and 2 s trim at about 1, 3 and 6 s: the second request replaces the
            // pending 4 s deadline.
            first_ = now + 1s;
            second_ = now + 4s;
            if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            // No thread: the memory stays with the allocator, as without the trim.
        }
        wake_.notify_all();
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            const auto due = first_ ? *first_ : second_ ? *second_ : Clock::time_point::max();
            if (due == Clock::time_point::max()) {
                wake_.wait(lock);
                continue;
            }
            // Woken early, the loop starts over, since the deadlines may have moved or a stop been
            // asked for.
            if (wake_.wait_until(lock, due) != std::cv_status::timeout) continue;
            if (Clock::now() < due) continue;
            if (first_) first_.reset();
            else second_.reset();
            // Released so that a trim in progress does not hold up callers of schedule.
            lock.unlock();
            ::malloc_trim(0);
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<Clock::time_point> first_;
    std::optional<Clock::time_point> second_;
    bool stopping_ = false;
    std::thread thread_;
};

Trimmer& trimmer() {
    static Trimmer instance;
    return instance;
}

} // namespace

void schedule() noexcept { trimmer().schedule(); }

} // namespace mcp::LateTrim
