#pragma once
// A tool call's cancellation, seen by every wait the call makes on a server or
// a socket, and the error of a wait that a server left unanswered too long.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/util/Errors.hpp"

namespace common::util {

// "Cancelled by the client": the call that made the wait was cancelled.
class CancelledException : public IOException {
public:
    CancelledException();
};

// "The server did not answer within <ms> ms: <awaited>": the longest silence a
// wait allows (the setting ReplyTimeout) passed with nothing heard for it.
class ReplyTimeoutException : public IOException {
public:
    ReplyTimeoutException(int64_t timeoutMs, const std::string& awaited);
    int64_t timeoutMs() const noexcept { return timeoutMs_; }

private:
    int64_t timeoutMs_;
};

// Set once, from any thread, by whoever cancels the call; read by the waits
// of the thread it is bound to. A wait that sleeps steps at most
// Cancellation::POLL_STEP at a time and calls throwIfCancelled() between steps;
// a wait that cannot step (a blocking read of a descriptor) registers a
// callback that wakes it.
class Cancellation {
public:
    static constexpr std::chrono::milliseconds POLL_STEP{50};

    Cancellation() = default;
    Cancellation(const Cancellation&) = delete;
    Cancellation& operator=(const Cancellation&) = delete;

    // Marks it cancelled and runs the callbacks once, outside the lock. Twice: nothing.
    void cancel();
    bool isCancelled() const noexcept;

    // Runs `callback` on cancel(), or at once when already cancelled. The id
    // removes it; a callback must not throw (what it throws is dropped).
    std::size_t onCancel(std::function<void()> callback);
    void removeOnCancel(std::size_t id);

    // The cancellation bound to this thread, or null; valid until the binding
    // Scope ends (a reference: the hot paths only ask whether one is bound).
    static const std::shared_ptr<Cancellation>& current() noexcept;
    static bool currentIsCancelled() noexcept;
    // CancelledException when this thread's call was cancelled.
    static void throwIfCancelled();

    // Binds a cancellation to this thread for the scope's life, restoring the
    // one bound before (a null one unbinds).
    class Scope {
    public:
        explicit Scope(std::shared_ptr<Cancellation> cancellation);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        std::shared_ptr<Cancellation> previous_;
    };

    // Registers a callback for the scope's life on this thread's cancellation,
    // if any.
    class Callback {
    public:
        explicit Callback(std::function<void()> callback);
        ~Callback();
        Callback(const Callback&) = delete;
        Callback& operator=(const Callback&) = delete;

    private:
        std::shared_ptr<Cancellation> cancellation_;
        std::size_t id_ = 0;
    };

private:
    mutable std::mutex mutex_;
    bool cancelled_ = false;
    std::size_t nextId_ = 1;
    std::vector<std::pair<std::size_t, std::function<void()>>> callbacks_;
};

// The H8 silence bound of one wait: restarts with everything heard for it.
// A bound of 0 or less never expires.
class SilenceBound {
public:
    using Clock = std::chrono::steady_clock;

    explicit SilenceBound(int64_t timeoutMs) : timeoutMs_(timeoutMs), last_(Clock::now()) {}
    void heard() { last_ = Clock::now(); }
    bool isLimited() const noexcept { return timeoutMs_ > 0; }
    bool hasExpired() const { return isLimited() && Clock::now() - last_ >= std::chrono::milliseconds(timeoutMs_); }
    // What a stepped wait sleeps next: at most POLL_STEP, at most what is left.
    std::chrono::milliseconds nextStep() const;
    // ReplyTimeoutException once the bound passed; CancelledException once the
    // thread's call was cancelled.
    void check(const std::string& awaited) const;
    int64_t timeoutMs() const noexcept { return timeoutMs_; }

private:
    int64_t timeoutMs_;
    Clock::time_point last_;
};

} // namespace common::util
