#pragma once
// Byte buffers for secrets: every block the vector frees, growth included, is wiped first.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

namespace common::util {

// Wipes with glibc's explicit_bzero: memset speed, and a store the optimiser
// may not drop (OPENSSL_cleanse goes a few bytes per loop, slow on packets).
void secureWipe(void* p, std::size_t n) noexcept;

template <class T>
struct WipingAllocator {
    static_assert(std::is_trivially_destructible_v<T>);
    using value_type = T;
    WipingAllocator() = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        secureWipe(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

using SecureBytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;

} // namespace common::util
