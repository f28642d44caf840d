#pragma once
// Actions that run once when the process ends, by exit or by INT, HUP or TERM.
#include <cstdint>
#include <functional>

namespace common::util {

class ShutdownHooks {
public:
    using Id = uint64_t;

    // The hooks of the first stage end before any of the others starts: the
    // application closes what it opened while the engines under it still run.
    enum class Stage { First, Last };

    // Fails with IllegalStateException once shutdown has begun.
    static Id add(std::function<void()> hook, Stage stage = Stage::Last);
    // False for an unknown id; IllegalStateException while shutdown runs.
    static bool remove(Id id);
    // Runs every hook once, each on a thread of its own, and joins them all;
    // the first stage's hooks are joined before the last stage's start.
    // A second caller waits until the first run has finished.
    static void runAll();
    static bool isShuttingDown();

    // Blocks INT, HUP and TERM in the calling thread and starts the thread that
    // waits for them. Call it before any other thread starts, so that every
    // thread inherits the mask and only the waiting thread sees the signals.
    // A signal runs the hooks and ends the process with 128 plus its number;
    // a second signal during shutdown ends it at once.
    static void installSignalHandler();

    // Runs the hooks, flushes the standard streams and ends the process without
    // running static destructors, which other threads may still be using. In an
    // AddressSanitizer build a leak found at that point ends it with status 23.
    [[noreturn]] static void exit(int code);
};

} // namespace common::util
