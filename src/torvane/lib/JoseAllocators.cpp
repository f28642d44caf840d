/*
 * Gives cjose and jansson malloc blocks that carry their own size, so that a free can wipe the
 * whole block. The libraries see the address behind the header; baseOf() steps back to the real
 * start and sizeOf() reads the size there. installWipingJoseAllocators() hands the same functions
 * to both libraries, and a test can watch the frees through an atomic observer pointer.
 */
#include "torvane/lib/JoseAllocators.hpp"

#include "common/util/SecureBytes.hpp"

#include <cjose/util.h>
#include <jansson.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace torvane::lib {
namespace {

// The block's size sits in front of it; the header keeps malloc's alignment.
constexpr std::size_t HEADER = alignof(std::max_align_t) > sizeof(std::size_t) ? alignof(std::max_align_t)
                                                                               : sizeof(std::size_t);

std::atomic<FreedBlockObserver> freedObserver{nullptr};

unsigned char* baseOf(void* block) { return static_cast<unsigned char*>(block) - HEADER; }

std::size_t sizeOf(void* block) {
    std::size_t size;
    std::memcpy(&size, baseOf(block), sizeof size);
    return size;
}

void* wipingMalloc(std::size_t size) {
    // Without this check HEADER + size could wrap round and give a tiny block for a huge request.
    if (size > SIZE_MAX - HEADER) return nullptr;
    auto* base = static_cast<unsigned char*>(std::malloc(HEADER + size));
    if (base == nullptr) return nullptr;
    std::memcpy(base, &size, sizeof size);
    return base + HEADER;
}

void wipingFree(void* block) {
    if (block == nullptr) return;
    const std::size_t size = sizeOf(block);
    auto* bytes = static_cast<unsigned char*>(block);
    // Loaded once, so both calls below reach the same observer even if another thread changes it.
    const FreedBlockObserver observer = freedObserver.load();
    if (observer) observer(bytes, size, false);
    common::util::secureWipe(bytes, size);
    if (observer) observer(bytes, size, true);
    std::free(baseOf(block));
}

// Never the C library's realloc: it would free the old block unwiped.
void* wipingRealloc(void* block, std::size_t size) {
    if (block == nullptr) return wipingMalloc(size);
    void* moved = wipingMalloc(size);
    // As with realloc, the old block stays valid and with the caller on failure.
    if (moved == nullptr) return nullptr;
    // The smaller size bounds the copy: going from 100 bytes to 40 or from 40 to 100 copies 40.
    std::memcpy(moved, block, std::min(size, sizeOf(block)));
    wipingFree(block);
    return moved;
}

void* alloc3(std::size_t size, const char*, int) { return wipingMalloc(size); }
void* realloc3(void* block, std::size_t size, const char*, int) { return wipingRealloc(block, size); }
void dealloc3(void* block, const char*, int) { wipingFree(block); }

} // namespace

void installWipingJoseAllocators() {
    static std::once_flag once;
    std::call_once(once, [] {
        cjose_set_alloc_ex_funcs(alloc3, realloc3, dealloc3);
        // cjose frees some of jansson's blocks itself (dumped JSON text): both
        // libraries must share one allocator.
        json_set_alloc_funcs(wipingMalloc, wipingFree);
    });
}

void setFreedBlockObserver(FreedBlockObserver observer) noexcept { freedObserver.store(observer); }

} // namespace torvane::lib
