#include "common/util/ShutdownHooks.hpp"

#include "common/util/Errors.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

// _exit skips the leak check that AddressSanitizer runs at a normal exit.
#if defined(__SANITIZE_ADDRESS__)
#define ZENTROPE_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZENTROPE_LEAK_CHECK 1
#endif
#endif
#ifdef ZENTROPE_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace common::util {
namespace {

struct State {
    std::mutex mutex;
    std::condition_variable done;
    struct Hook {
        std::function<void()> run;
        ShutdownHooks::Stage stage;
    };
    std::map<ShutdownHooks::Id, Hook> hooks; // ordered by registration
    ShutdownHooks::Id nextId = 1;
    bool started = false;
    bool finished = false;
};

State& state() {
    static State s;
    return s;
}

// The signal that began the shutdown, if one did: its status wins over the
// exit code of a main thread that ends at the same time.
std::atomic<int> shutdownSignal{0};

sigset_t shutdownSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGTERM);
    return set;
}

[[noreturn]] void endProcess(int code) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    _exit(code);
}

// The end after the hooks have run. Under the sanitizer a leak changes the
// status to LeakSanitizer's own, apart from every status the program gives.
[[noreturn]] void finishProcess(int code) {
#ifdef ZENTROPE_LEAK_CHECK
    constexpr int LEAK_STATUS = 23;
    std::fflush(nullptr);
    if (__lsan_do_recoverable_leak_check() != 0) code = LEAK_STATUS;
#endif
    endProcess(code);
}

void waitForSignals() {
    const sigset_t set = shutdownSignals();
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {}
    shutdownSignal.store(sig);
    // A second signal while the hooks run ends the process at once.
    std::thread([set] {
        int again = 0;
        while (sigwait(&set, &again) != 0) {}
        endProcess(128 + again);
    }).detach();
    ShutdownHooks::runAll();
    finishProcess(128 + sig);
}

} // namespace

ShutdownHooks::Id ShutdownHooks::add(std::function<void()> hook, Stage stage) {
    auto& s = state();
    std::scoped_lock lock(s.mutex);
    if (s.started) throw IllegalStateException("Shutdown in progress");
    const Id id = s.nextId++;
    s.hooks.emplace(id, State::Hook{std::move(hook), stage});
    return id;
}

bool ShutdownHooks::remove(Id id) {
    auto& s = state();
    std::scoped_lock lock(s.mutex);
    if (s.started) throw IllegalStateException("Shutdown in progress");
    return s.hooks.erase(id) > 0;
}

bool ShutdownHooks::isShuttingDown() {
    auto& s = state();
    std::scoped_lock lock(s.mutex);
    return s.started;
}

void ShutdownHooks::runAll() {
    auto& s = state();
    std::map<Id, State::Hook> toRun;
    {
        std::unique_lock lock(s.mutex);
        if (s.started) {
            s.done.wait(lock, [&] { return s.finished; });
            return;
        }
        s.started = true;
        toRun.swap(s.hooks);
    }
    for (const Stage stage : {Stage::First, Stage::Last}) {
        std::vector<std::thread> threads;
        for (auto& [id, hook] : toRun) {
            if (hook.stage != stage) continue;
            threads.emplace_back([&h = hook.run] {
                try {
                    h();
                } catch (const std::exception& e) {
                    std::cerr << "Shutdown hook failed: " << e.what() << std::endl;
                } catch (...) {
                    std::cerr << "Shutdown hook failed" << std::endl;
                }
            });
        }
        for (auto& t : threads) t.join();
    }
    {
        std::scoped_lock lock(s.mutex);
        s.finished = true;
    }
    s.done.notify_all();
}

void ShutdownHooks::installSignalHandler() {
    const sigset_t set = shutdownSignals();
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0)
        throw IllegalStateException("Cannot block the shutdown signals");
    std::thread(waitForSignals).detach();
}

void ShutdownHooks::exit(int code) {
    runAll();
    const int sig = shutdownSignal.load();
    finishProcess(sig != 0 ? 128 + sig : code);
}

} // namespace common::util
