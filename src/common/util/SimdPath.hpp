#pragma once
// Which vector instructions the ChaCha20 and Poly1305 kernels and Base64 run on:
// the best the CPU offers, found once; tests step down to run every path the
// machine has.
#include <cstdint>

namespace common::util {

// Process-wide and lock-free: the kernels read the level on every call (one relaxed
// atomic load). Only tests change it, through Scope, while no packet is in flight.
class SimdPath {
public:
    // Ordered: each level may use every instruction set below it.
    enum class Level : int32_t { PORTABLE = 0, SSE2 = 1, AVX2 = 2, AVX512 = 3 };

    // The highest level that both this build and the CPU (and its OS) support.
    static Level best() noexcept;
    // The level the kernels use now: best() unless a Scope says otherwise.
    static Level current() noexcept;
    static bool isSupported(Level level) noexcept;
    static const char* name(Level level) noexcept;

    // Runs the kernels at level until destroyed, then restores the previous level.
    // IllegalArgumentException for a level this machine cannot run.
    class Scope {
    public:
        explicit Scope(Level level);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        Level previous_;
    };
};

} // namespace common::util
