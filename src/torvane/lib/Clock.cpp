#include "torvane/lib/Clock.hpp"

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
    void sleep(std::chrono::milliseconds duration) const override { std::this_thread::sleep_for(duration); }
};

} // namespace

std::shared_ptr<const Clock> Clock::system() {
    static const auto clock = std::make_shared<const SystemClock>();
    return clock;
}

} // namespace torvane::lib
