#include "common/util/SimdPath.hpp"

#include <atomic>
#include <string>

#include "common/util/Errors.hpp"

namespace common::util {

namespace {

constexpr int32_t UNSET = -1;

// Constant-initialised, so no start-up order matters; UNSET until the first call.
std::atomic<int32_t> activeLevel{UNSET};

SimdPath::Level detect() noexcept {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    __builtin_cpu_init(); // may run before libgcc's own constructor
    // libgcc reports AVX and AVX-512 only when the OS also saves their registers.
    if (__builtin_cpu_supports("avx512f")) return SimdPath::Level::AVX512;
    if (__builtin_cpu_supports("avx2")) return SimdPath::Level::AVX2;
    return SimdPath::Level::SSE2; // part of every x86-64
#else
    return SimdPath::Level::PORTABLE;
#endif
}

} // namespace

SimdPath::Level SimdPath::best() noexcept {
    static const Level detected = detect(); // immutable once known
    return detected;
}

SimdPath::Level SimdPath::current() noexcept {
    const int32_t level = activeLevel.load(std::memory_order_relaxed);
    if (level != UNSET) return static_cast<Level>(level);
    const Level found = best();
    int32_t expected = UNSET; // a racing Scope wins
    activeLevel.compare_exchange_strong(expected, static_cast<int32_t>(found), std::memory_order_relaxed);
    return static_cast<Level>(activeLevel.load(std::memory_order_relaxed));
}

bool SimdPath::isSupported(Level level) noexcept {
    return static_cast<int32_t>(level) >= 0 && static_cast<int32_t>(level) <= static_cast<int32_t>(best());
}

const char* SimdPath::name(Level level) noexcept {
    switch (level) {
        case Level::PORTABLE: return "portable";
        case Level::SSE2: return "sse2";
        case Level::AVX2: return "avx2";
        case Level::AVX512: return "avx512";
    }
    return "unknown";
}

SimdPath::Scope::Scope(Level level) : previous_(current()) {
    if (!isSupported(level))
        throw IllegalArgumentException(std::string("Vector level ") + name(level) +
                                       " is not supported on this machine");
    activeLevel.store(static_cast<int32_t>(level), std::memory_order_relaxed);
}

SimdPath::Scope::~Scope() { activeLevel.store(static_cast<int32_t>(previous_), std::memory_order_relaxed); }

} // namespace common::util
