/*
 * Keeps a per-thread pointer to the name of whoever forbids blocking; ForbiddenScope sets and
 * restores it, and assertMayBlock aborts if it is set and ZENTROPE_THREAD_CHECKS is on.
 */
#include "common/util/BlockingWaits.hpp"

#include "common/util/ThreadChecks.hpp"

#include <cstdio>
#include <cstdlib>

namespace common::util {

namespace {
thread_local const char* forbiddenBy = nullptr;
} // namespace

BlockingWaits::ForbiddenScope::ForbiddenScope(const char* owner) noexcept : previous_(forbiddenBy) {
    // Only the pointer is stored, so the text must outlive the scope.
    forbiddenBy = owner;
}

BlockingWaits::ForbiddenScope::~ForbiddenScope() { forbiddenBy = previous_; }

const char* BlockingWaits::forbiddenOwner() noexcept { return forbiddenBy; }

void BlockingWaits::assertMayBlock([[maybe_unused]] const char* wait) noexcept {
#if ZENTROPE_THREAD_CHECKS
    if (forbiddenBy == nullptr) return;
    std::fprintf(stderr, "Blocking wait (%s) on a thread that must not block: %s\n", wait, forbiddenBy);
    std::fflush(stderr);
    std::abort();
#endif
}

} // namespace common::util
