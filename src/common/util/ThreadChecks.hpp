#pragma once
// Which thread may run what, checked where the code states it. A thread gets
// its role where it starts (a selector loop, a pool worker); a serial run is
// marked while it lasts (a task of one owner's queue, the active service
// handling one message). In debug builds, and in every build of the test tree
// whatever its type, a check that fails ends the process with the rule and the
// place. Other release builds check nothing, and the per-task and per-message
// marks cost nothing there either.
#include <cstdint>

// 1 where the checks run. The test tree defines it for all its code (the
// marks change the scopes' layout, so every file must agree); elsewhere it
// follows NDEBUG.
#ifndef ZENTROPE_THREAD_CHECKS
#ifdef NDEBUG
#define ZENTROPE_THREAD_CHECKS 0
#else
#define ZENTROPE_THREAD_CHECKS 1
#endif
#endif

namespace common::util {

class ThreadChecks {
public:
    enum class Role { OTHER, SELECTOR, POOL };

    // Gives this thread the role for the scope's life; nests. `name` names
    // the thread in a failure and must outlive the scope.
    class RoleScope {
    public:
        RoleScope(Role role, const char* name) noexcept;
        ~RoleScope();
        RoleScope(const RoleScope&) = delete;
        RoleScope& operator=(const RoleScope&) = delete;

    private:
        Role previousRole_;
        const char* previousName_;
    };

    // This thread runs a task of `owner`'s queue `queue` for the scope's life.
    // Scopes nest, and every enclosing run still holds: a task run in place
    // from another keeps the outer queue's turn too.
    class QueueScope {
    public:
#if ZENTROPE_THREAD_CHECKS
        QueueScope(const void* owner, int32_t queue) noexcept;
        ~QueueScope();
#else
        QueueScope(const void*, int32_t) noexcept {}
#endif
        QueueScope(const QueueScope&) = delete;
        QueueScope& operator=(const QueueScope&) = delete;

#if ZENTROPE_THREAD_CHECKS
    private:
        friend class ThreadChecks;
        const void* owner_;
        int32_t queue_;
        const QueueScope* outer_;
#endif
    };

    // This thread handles a message of `service`, the transport's active one,
    // for the scope's life; nests as a QueueScope does.
    class ActiveServiceScope {
    public:
#if ZENTROPE_THREAD_CHECKS
        explicit ActiveServiceScope(const void* service) noexcept;
        ~ActiveServiceScope();
#else
        explicit ActiveServiceScope(const void*) noexcept {}
#endif
        ActiveServiceScope(const ActiveServiceScope&) = delete;
        ActiveServiceScope& operator=(const ActiveServiceScope&) = delete;

#if ZENTROPE_THREAD_CHECKS
    private:
        friend class ThreadChecks;
        const void* service_;
        const ActiveServiceScope* outer_;
#endif
    };

    // Where a check stands: taken at the caller, as a default argument.
    // (std::source_location is not there for the fuzzers' clang.)
    struct Place {
        const char* file;
        unsigned line;
        const char* function;
        static constexpr Place here(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE(),
                                    const char* function = __builtin_FUNCTION()) noexcept {
            return {file, line, function};
        }
    };

    static Role role() noexcept;
    static bool isSelectorThread() noexcept { return role() == Role::SELECTOR; }
    static bool isPoolThread() noexcept { return role() == Role::POOL; }
    static bool isOnQueue(const void* owner, int32_t queue) noexcept;
    static bool isOnActiveService(const void* service) noexcept;

    // Ends the process, naming the rule, the place and this thread.
    [[noreturn]] static void fail(const char* rule, const Place& where) noexcept;

    static void assertOnSelectorThread(const Place& where = Place::here()) noexcept {
#if ZENTROPE_THREAD_CHECKS
        if (!isSelectorThread()) fail("runs on a selector thread", where);
#else
        (void)where;
#endif
    }
    static void assertNotOnSelectorThread(const Place& where = Place::here()) noexcept {
#if ZENTROPE_THREAD_CHECKS
        if (isSelectorThread()) fail("never runs on a selector thread", where);
#else
        (void)where;
#endif
    }
    static void assertOnPool(const Place& where = Place::here()) noexcept {
#if ZENTROPE_THREAD_CHECKS
        if (!isPoolThread()) fail("runs on a pool worker", where);
#else
        (void)where;
#endif
    }
    static void assertOnQueue(const void* owner, int32_t queue, const Place& where = Place::here()) noexcept {
#if ZENTROPE_THREAD_CHECKS
        if (!isOnQueue(owner, queue)) fail("runs as a task of its owner's queue", where);
#else
        (void)owner, (void)queue, (void)where;
#endif
    }
    static void assertOnActiveService(const void* service, const Place& where = Place::here()) noexcept {
#if ZENTROPE_THREAD_CHECKS
        if (!isOnActiveService(service)) fail("runs on the transport's active service", where);
#else
        (void)service, (void)where;
#endif
    }
};

} // namespace common::util

// A rule of the caller's own (the selector thread of one key, say): the
// condition is not even evaluated where the checks are off.
#if ZENTROPE_THREAD_CHECKS
#define ZENTROPE_THREAD_CHECK(condition, rule)                                                        \
    do {                                                                                              \
        if (!(condition)) ::common::util::ThreadChecks::fail(rule, ::common::util::ThreadChecks::Place::here()); \
    } while (false)
#else
#define ZENTROPE_THREAD_CHECK(condition, rule) \
    do {                                       \
    } while (false)
#endif
