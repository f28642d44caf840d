/*
 * Records for each thread its role and name and, in builds with the checks on, the queue and
 * service runs it is inside. The scopes set these thread-local values when made and put the former
 * ones back when destroyed, so they must end in reverse order on the thread that began them. A
 * failed check prints the rule, the place and the thread's role, then aborts.
 */
#include "common/util/ThreadChecks.hpp"

#include <cstdio>
#include <cstdlib>

namespace common::util {

namespace {
thread_local ThreadChecks::Role roleHere = ThreadChecks::Role::OTHER;
// Only the pointer is kept, so the text must live as long as the scope that set it.
thread_local const char* nameHere = nullptr;
#if ZENTROPE_THREAD_CHECKS
// The innermost run; outer_ links each scope to the one around it, so a scope must stay at its
// address until it ends.
thread_local const ThreadChecks::QueueScope* queueHere = nullptr;
thread_local const ThreadChecks::ActiveServiceScope* serviceHere = nullptr;
#endif

const char* roleText(ThreadChecks::Role role) noexcept {
    switch (role) {
    case ThreadChecks::Role::OTHER:
        return "no engine thread";
    case ThreadChecks::Role::SELECTOR:
        return "a selector thread";
    case ThreadChecks::Role::POOL:
        return "a pool worker";
    }
    return "?";
}
} // namespace

ThreadChecks::RoleScope::RoleScope(Role role, const char* name) noexcept
    : previousRole_(roleHere), previousName_(nameHere) {
    roleHere = role;
    nameHere = name;
}

ThreadChecks::RoleScope::~RoleScope() {
    roleHere = previousRole_;
    nameHere = previousName_;
}

#if ZENTROPE_THREAD_CHECKS
ThreadChecks::QueueScope::QueueScope(const void* owner, int32_t queue) noexcept
    : owner_(owner), queue_(queue), outer_(queueHere) {
    queueHere = this;
}

ThreadChecks::QueueScope::~QueueScope() { queueHere = outer_; }

ThreadChecks::ActiveServiceScope::ActiveServiceScope(const void* service) noexcept
    : service_(service), outer_(serviceHere) {
    serviceHere = this;
}

ThreadChecks::ActiveServiceScope::~ActiveServiceScope() { serviceHere = outer_; }
#endif

ThreadChecks::Role ThreadChecks::role() noexcept { return roleHere; }

// Without the checks no run is marked: nothing is on a queue there.
bool ThreadChecks::isOnQueue([[maybe_unused]] const void* owner, [[maybe_unused]] int32_t queue) noexcept {
#if ZENTROPE_THREAD_CHECKS
    // Outer runs count too: a thread that entered queue 1 and, inside it, queue 2 of the same
    // owner is on both.
    for (auto* run = queueHere; run != nullptr; run = run->outer_)
        if (run->owner_ == owner && run->queue_ == queue) return true;
#endif
    return false;
}

// Searches the service runs the same way; without the checks the answer is false whatever the
// thread is doing.
bool ThreadChecks::isOnActiveService([[maybe_unused]] const void* service) noexcept {
#if ZENTROPE_THREAD_CHECKS
    for (auto* run = serviceHere; run != nullptr; run = run->outer_)
        if (run->service_ == service) return true;
#endif
    return false;
}

void ThreadChecks::fail(const char* rule, const Place& where) noexcept {
    std::fprintf(stderr, "Thread check failed: %s:%u (%s) %s; this thread is %s%s%s\n", where.file, where.line,
                 where.function, rule, roleText(roleHere),
                 nameHere != nullptr ? " " : "", nameHere != nullptr ? nameHere : "");
    // abort need not flush open streams, so the message is pushed out first.
    std::fflush(stderr);
    std::abort();
}

} // namespace common::util
