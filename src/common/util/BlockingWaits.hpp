#pragma once
// Threads that must never wait on a server: the active-service queue's, whose
// stall would stop the very messages the wait is for. A wait that may block
// on a server calls assertMayBlock first; where the thread checks run (debug
// builds and the test tree, ThreadChecks.hpp) a wait on a marked thread ends
// the process with a message that names it.
namespace common::util {

class BlockingWaits {
public:
    // Marks this thread for the scope's life; nests.
    class ForbiddenScope {
    public:
        explicit ForbiddenScope(const char* owner) noexcept;
        ~ForbiddenScope();
        ForbiddenScope(const ForbiddenScope&) = delete;
        ForbiddenScope& operator=(const ForbiddenScope&) = delete;

    private:
        const char* previous_;
    };

    // The owner named by the innermost ForbiddenScope of this thread, or null.
    static const char* forbiddenOwner() noexcept;
    // Debug builds: aborts, naming `wait` and the owner, on a marked thread.
    // Release builds: nothing.
    static void assertMayBlock(const char* wait) noexcept;
};

} // namespace common::util
