/*
 * Starts and stops three pools of selector threads, for accepting, connecting and transferring,
 * and turns the readiness they report into calls on the attached acceptors, connectors and socket
 * handlers. A transfer event becomes a SocketReadWriteTask, which runs on the selector thread or
 * is queued with its key disarmed, calls the handler's write and read events, and then has the key
 * re-armed on the selector thread. Starting and stopping share one run state under stateMutex_,
 * with the thread in charge recorded so that calls it makes back into the engine return instead of
 * waiting for themselves. Registration needs a started engine: with no pool to take a thread from
 * it throws IOException.
 */
#include "orvanta/nio/SshEngine.hpp"

#include "common/logger/Log.hpp"
#include "common/logger/ThreadName.hpp"
#include "common/nio/SelectableChannel.hpp"
#include "common/nio/SelectionKey.hpp"
#include "common/ssh/AbstractRequestFuture.hpp"
#include "common/util/ByteBufferPool.hpp"
#include "common/util/Decimal.hpp"
#include "common/util/Errors.hpp"
#include "common/util/ProcessSettings.hpp"
#include "common/util/ShutdownHooks.hpp"
#include "common/util/Utils.hpp"
#include "orvanta/nio/ClientAcceptor.hpp"
#include "orvanta/nio/ClientConnector.hpp"
#include "orvanta/nio/ProductVersion.hpp"
#include "orvanta/nio/SelectorThread.hpp"
#include "orvanta/nio/SelectorThreadPool.hpp"
#include "orvanta/nio/SocketHandler.hpp"
#include "orvanta/nio/SshEngineContext.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <utility>

namespace orvanta::nio {
namespace {

using common::logger::Log;
using common::nio::SelectionKey;

// Allocated once and not deleted, so code that asks for the engine during static destruction still
// finds a live mutex.
std::mutex& instanceMutex() {
    static auto* mutex = new std::mutex; // lives to the end of the process, like the engine
    return *mutex;
}

// Read and written under instanceMutex. As the pointer is not destroyed at exit, the orderly stop
// comes from the shutdown hook and not from the engine's destructor.
std::shared_ptr<SshEngine>& instance() {
    static auto* engine = new std::shared_ptr<SshEngine>;
    return *engine;
}

// __cplusplus is the language standard of the build, for example 201703 for C++17.
std::string runtimeLine() {
    return "Runtime: C++ " + std::to_string(__cplusplus) + ", compiler " + __VERSION__;
}

std::string osLine() {
    utsname u{};
    if (uname(&u) != 0) return "OS: unknown";
    return std::string("OS: ") + u.sysname + " " + u.machine;
}

// The handler closes its side first (a socket connection tells its protocol),
// then the channel goes whatever the handler did.
void closeAfterFailure(const std::shared_ptr<SocketHandler>& handler, const std::shared_ptr<SelectionKey>& key) {
    try {
        handler->closeFromSelector();
    } catch (...) {
        Log::error("Failed to close a socket after its event failed", std::current_exception());
    }
    try {
        key->channel()->close();
    } catch (...) {
        Log::error("Failed to close a socket after its event failed", std::current_exception());
    }
}

} // namespace

// ---------------------------------------------------------------------------
// The kinds of selector thread

std::string SshEngine::AcceptSelectorThread::getName() {
    return context_->getThreadPrefix() + "-ACCEPT";
}

void SshEngine::AcceptSelectorThread::processSelectionKey(const std::shared_ptr<SelectionKey>& key,
                                                          const std::shared_ptr<SelectorThread>&) {
    if (Log::isTraceEnabled()) {
        auto pool = context_->getBufferPool();
        Log::trace("{} direct buffers allocated, {} free", pool->getCreatedBuffers(), pool->getFreeBuffers());
    }
    const auto attachment = key->attachment(); // keeps the acceptor alive for the call
    auto* acceptor = attachment ? attachment->asClientAcceptor() : nullptr;
    if (!acceptor) {
        // Left registered, a key with nobody to accept its connections would be reported ready
        // again by the next select.
        key->cancel();
        return;
    }
    acceptor->finishAccept(key);
}

std::string SshEngine::ConnectSelectorThread::getName() {
    return context_->getThreadPrefix() + "-CONNECT";
}

void SshEngine::ConnectSelectorThread::processSelectionKey(const std::shared_ptr<SelectionKey>& key,
                                                           const std::shared_ptr<SelectorThread>&) {
    // The cancel sits in a destructor so that it also happens when finishConnect throws or the
    // attachment is not a connector.
    struct CancelAfter {
        const std::shared_ptr<SelectionKey>& key;
        ~CancelAfter() { key->cancel(); } // never selected twice, whatever the connector answered
    } cancelAfter{key};
    const auto attachment = key->attachment();
    if (auto* connector = attachment ? attachment->asClientConnector() : nullptr) connector->finishConnect(key);
}

std::string SshEngine::TransferSelectorThread::getName() {
    return context_->getThreadPrefix() + "-TRANSFER";
}

void SshEngine::TransferSelectorThread::processSelectionKey(const std::shared_ptr<SelectionKey>& key,
                                                            const std::shared_ptr<SelectorThread>& thread) {
    if (!key->isValid()) return;
    const auto attachment = key->attachment();
    auto* role = attachment ? attachment->asSocketHandler() : nullptr;
    if (!role) {
        key->cancel();
        return;
    }
    // The aliasing constructor shares the attachment's reference count but points at its handler
    // role, so a queued task keeps the whole object alive after this call returns.
    const std::shared_ptr<SocketHandler> handler(attachment, role); // owned with the attachment
    // Taken once and copied into the task: by the time a worker runs it, the key has been disarmed
    // and may have been replaced.
    const int32_t ready = key->readyOps();
    if (Log::isTraceEnabled())
        Log::trace("Processing {}{}{}", handler->getName(), (ready & SelectionKey::OP_READ) ? " READ" : "",
                   (ready & SelectionKey::OP_WRITE) ? " WRITE" : "");
    try {
        auto task = std::make_shared<SocketReadWriteTask>(key, handler, ready);
        // The only socket of this select runs here when its queue is idle: two
        // thread hand-offs per event saved. With others ready, workers take
        // them all in parallel.
        if (!thread->hasMoreSelectedKeys() && handler->runTaskHereIfIdle(task)) return;
        // Left armed, the key would report the same unread bytes at the next select, before a
        // worker had taken them, and a second task would be queued. A task that ran on this thread
        // needs no disarming, because no select can happen until it has returned.
        key->interestOps(0); // nothing more for this socket until its task has run
        handler->addTask(std::move(task));
    } catch (...) {
        // Not queued: the disarmed key would leave the socket silent for ever.
        Log::error("Failed to queue the socket task of {}", std::current_exception(), handler->getName());
        key->cancel();
        closeAfterFailure(handler, key);
    }
}

// ---------------------------------------------------------------------------
// The read-write task

SshEngine::SocketReadWriteTask::SocketReadWriteTask(std::shared_ptr<SelectionKey> key,
                                                    std::shared_ptr<SocketHandler> handler, int32_t readyOps)
    : ConnectionAwareTask(handler ? handler->getConnection() : nullptr), key_(std::move(key)),
      handler_(std::move(handler)), readyOps_(readyOps) {}

// Handles the write, then the read, then ends in one of three ways. An exception cancels the key
// and closes handler and channel, a finished handler gets its key cancelled, and otherwise the
// interest set is computed anew. The key is looked up again before each step, since the write may
// have closed the socket.
void SshEngine::SocketReadWriteTask::doTask() {
    // A selector rebuild while the task waited gives the channel a new key.
    auto current = [this] { return SelectionKey::latest(key_); };
    bool finished = false;
    try {
        if (current()->isValid() && (readyOps_ & SelectionKey::OP_WRITE)) {
            if (Log::isTraceEnabled()) Log::trace("Starting {} WRITE", handler_->getName());
            finished = handler_->processWriteEvent();
        }
        // The read runs even when the write finished, as long as the key is valid.
        if (current()->isValid() && (readyOps_ & SelectionKey::OP_READ)) {
            if (Log::isTraceEnabled()) Log::trace("Starting {} READ", handler_->getName());
            // Called into a local first: written as "finished || processReadEvent()", a finished
            // write would skip the read. A write that answered true and a read that answers false
            // still give finished = true.
            const bool readFinished = handler_->processReadEvent();
            finished = readFinished || finished;
        }
    } catch (...) {
        // A disarmed key would leave the socket open and silent for ever.
        Log::error("Socket event failed on {}", std::current_exception(), handler_->getName());
        current()->cancel();
        closeAfterFailure();
        return;
    }
    if (finished) {
        current()->cancel();
        return;
    }
    // setThread accepts null, so there may be no owner. Interest changes belong to the owning
    // thread, and without one none is made.
    auto thread = handler_->getSelectorThread();
    if (!thread) return;
    // Holds its own references because the task may be gone when the selector thread gets to this.
    // Key and wishes are read when it runs, not when it is posted, so output queued in between
    // still turns write interest on.
    const auto rearm = [original = key_, handler = handler_] {
        const auto key = SelectionKey::latest(original);
        if (!key->isValid()) return; // cancelled while the task was queued: left alone
        // A handler that cannot take more input answers false: the level-triggered
        // selector would otherwise hand the still-readable socket back at once.
        const bool read = handler->wantsRead();
        // With read false and write true the set is OP_WRITE alone. With both false it is 0: the
        // key stays registered but silent until something asks for a new interest set, as
        // flagWrite and flagReadInterest do for a socket connection.
        const bool write = handler->wantsWrite();
        const int32_t ops = (read ? SelectionKey::OP_READ : 0) | (write ? SelectionKey::OP_WRITE : 0);
        if (Log::isTraceEnabled())
            Log::trace("{} has state ops={} {}", handler->getName(), ops,
                       read && write ? "READ/WRITE" : (write ? "WRITE" : (read ? "READ" : "NONE")));
        key->interestOps(ops);
    };
    // Run on the selector thread itself: re-armed now, with no wake-up.
    if (thread->isSelectorThread()) rearm();
    else thread->addSelectorOperation(rearm);
}

void SshEngine::SocketReadWriteTask::closeAfterFailure() {
    // The qualified name is needed: unqualified lookup would stop at this member, which takes no
    // arguments, and not reach the free function.
    orvanta::nio::closeAfterFailure(handler_, SelectionKey::latest(key_));
}

// ---------------------------------------------------------------------------
// The engine

std::shared_ptr<SshEngine> SshEngine::getDefaultInstance() {
    std::shared_ptr<SshEngine> engine;
    {
        std::scoped_lock lock(instanceMutex());
        auto& current = instance();
        if (!current) current = create(); // stays the instance even when its start fails
        engine = current;
    }
    // An engine that was stopped, or whose start failed, is started again as the same object.
    // While another thread is stopping it, startup answers false at once and the caller gets the
    // exception.
    if (engine->isStarted()) return engine;
    // Started outside the process-wide lock: a failing start runs the shutdown
    // tasks, which may ask for the engine themselves. Two first callers still
    // start it once, the second waiting for the first's start.
    if (!engine->startup()) throw common::util::IOException("Failed to start SSH engine");
    return engine;
}

std::shared_ptr<SshEngine> SshEngine::create() {
    std::shared_ptr<SshEngine> engine(new SshEngine());
    // Done here and not in the constructor, because the owning pointer does not exist until
    // construction is over.
    engine->context_->bindEngine(engine);
    return engine;
}

// The three kinds receive context_, so it must be declared before them in the class: members are
// built in declaration order, whatever the order of this list.
SshEngine::SshEngine()
    : context_(std::make_shared<SshEngineContext>()),
      acceptKind_(std::make_shared<AcceptSelectorThread>(context_)),
      connectKind_(std::make_shared<ConnectSelectorThread>(context_)),
      transferKind_(std::make_shared<TransferSelectorThread>(context_)),
      shutdownFuture_(std::make_shared<common::ssh::AbstractRequestFuture>()) {}

SshEngine::~SshEngine() {
    try {
        if (isStarted()) shutdownNow(false, 0);
    } catch (...) {
    }
    // Destroying a std::thread that is still joinable terminates the process, so a monitor that
    // stop left behind is joined here. The swap is made under the lock but the join outside it,
    // since the monitor takes the same mutex before it can end.
    std::thread monitorThread;
    {
        std::scoped_lock lock(monitorMutex_);
        monitorThread.swap(monitorThread_);
    }
    if (monitorThread.joinable()) monitorThread.join();
}

// Call with stateMutex_ held. True on the thread that is carrying out the current start or stop;
// waiting for the state to change there would wait for itself.
bool SshEngine::inOwnTransition() const {
    return (state_ == RunState::STARTING || state_ == RunState::STOPPING) &&
           transitionThread_ == std::this_thread::get_id();
}

// State and owner change under one lock, so a waiter cannot see one without the other. startup and
// shutdownNow set both fields themselves, as they already hold this non-recursive mutex, and need
// no notify because nobody waits for a transition to begin.
void SshEngine::enterState(RunState next) {
    {
        std::scoped_lock lock(stateMutex_);
        state_ = next;
        const bool held = next == RunState::STARTING || next == RunState::STOPPING;
        transitionThread_ = held ? std::this_thread::get_id() : std::thread::id();
    }
    stateCv_.notify_all();
}

bool SshEngine::startup() {
    return startup(common::util::ProcessSettings::all());
}

bool SshEngine::startup(const Settings& settings) {
    {
        std::unique_lock lock(stateMutex_);
        // Waits out a start made by another thread and then answers by its result. A stop under
        // way is not waited for.
        stateCv_.wait(lock, [this] { return state_ != RunState::STARTING || inOwnTransition(); });
        switch (state_) {
        // The settings of this call have no effect on an engine that already runs.
        case RunState::RUNNING: return true;
        case RunState::STARTING: return false; // asked for by its own start
        case RunState::STOPPING:
            lock.unlock();
            Log::info("The engine is shutting down and does not start now");
            return false;
        case RunState::STOPPED: break;
        }
        state_ = RunState::STARTING;
        transitionThread_ = std::this_thread::get_id();
        lastStartFailure_ = nullptr;
        // Kept for the shutdown hook, which reads its grace period from them later.
        startSettings_ = settings;
    }
    try {
        start(settings);
    } catch (...) {
        const auto error = std::current_exception();
        Log::info("The engine failed to start", error);
        {
            // Recorded while the state is still STARTING, so a waiting start that wakes up and
            // answers false can already have the reason read.
            std::scoped_lock state(stateMutex_);
            lastStartFailure_ = error;
        }
        // Waiting starts learn of the failure now, before the stop's callouts.
        enterState(RunState::STOPPING);
        stop(); // whatever fails here, the start's own error is the one kept
        return false;
    }
    enterState(RunState::RUNNING);
    return true;
}

void SshEngine::start(const Settings& settings) {
    if (Log::isInfoEnabled()) {
        Log::info("Product version: {}", getVersion());
        Log::info(runtimeLine());
        Log::info(osLine());
        Log::info("Configuring SSH engine");
    }
    Log::info("Configuration complete");

    // The weak pointer keeps the hook from holding the engine alive. Registered ahead of the
    // pools, the hook is there to be removed by stop even when a pool cannot be made.
    shutdownHook_ = common::util::ShutdownHooks::add([weak = weak_from_this()] {
        if (auto engine = weak.lock()) engine->runShutdownHook();
    });

    SshEngineContext& c = *context_;
    // The context supplies the default for each setting that is absent, malformed or out of range.
    const int32_t channels = getIntValue(settings, "zentrope.config.channelsPerThread", c.getMaximumChannelsPerThread());
    const int32_t idlePeriod = getIntValue(settings, "zentrope.config.idlePeriod", c.getIdleServicePeriod());
    const int32_t idleEvents = getIntValue(settings, "zentrope.config.idleEvents", c.getIdleEvents());
    const auto provider = c.getSelectorProvider();
    auto connect = SelectorThreadPool::create(
        connectKind_, getIntValue(settings, "zentrope.config.connect.threads", c.getPermanentConnectThreads()),
        channels, idlePeriod, idleEvents, provider);
    {
        // Each pool is published as soon as it exists, so that when a later one fails, stop finds
        // the earlier ones and shuts them down.
        std::scoped_lock pools(poolsMutex_);
        connectPool_ = connect;
    }
    auto transfer = SelectorThreadPool::create(
        transferKind_, getIntValue(settings, "zentrope.config.transfer.threads", c.getPermanentTransferThreads()),
        channels, idlePeriod, idleEvents, provider);
    {
        std::scoped_lock pools(poolsMutex_);
        transferPool_ = transfer;
    }
    // Made last, so the connect and transfer pools are in place before an acceptor can be
    // registered with this one.
    auto accept = SelectorThreadPool::create(
        acceptKind_, getIntValue(settings, "zentrope.config.accept.threads", c.getPermanentAcceptThreads()), channels,
        idlePeriod, idleEvents, provider);
    {
        std::scoped_lock pools(poolsMutex_);
        acceptPool_ = accept;
    }
    // Server-side listening interfaces: nothing in this system adds one.

    started_.store(true, std::memory_order_release);

    if (getBooleanValue(settings, "zentrope.threadDump", false)) {
        // Held until the thread object is stored. The monitor needs the same mutex for its first
        // wait, so it cannot get past that point earlier. The raw this is good for the thread's
        // whole life because stop or the destructor joins it.
        std::scoped_lock monitor(monitorMutex_);
        monitorThread_ = std::thread([this, settings] { threadMonitor(settings); });
    }
}

void SshEngine::threadMonitor(Settings settings) {
    common::logger::ThreadName::set("ThreadMonitor");
    try {
        while (isStarted()) {
            const int64_t interval = getLongValue(settings, "zentrope.threadDumpInterval", 300000);
            {
                // The default of 300000 ms is five minutes. The wait comes before the dump, so the
                // first dump appears one interval after the start, and the predicate keeps a
                // spurious wake-up from cutting the interval short.
                std::unique_lock lock(monitorMutex_);
                monitorCv_.wait_for(lock, std::chrono::milliseconds(std::max<int64_t>(interval, 0)),
                                    [this] { return !isStarted(); });
            }
            if (!isStarted()) break; // woken by the shutdown, which joins this thread
            Log::raw(common::logger::LogLevel::INFO, common::util::Utils::generateThreadDump({}), true);
        }
    } catch (...) {
        Log::error("Thread monitor failed", std::current_exception());
    }
}

void SshEngine::runShutdownHook() {
    Log::info("The system is shutting down");
    int64_t grace;
    {
        // startup writes startSettings_ under this mutex, possibly on another thread.
        std::scoped_lock lock(stateMutex_);
        grace = getLongValue(startSettings_, "zentrope.config.shutdown.defaultGracePeriod", 5000);
    }
    shutdownNow(false, grace);
}

void SshEngine::shutdownNow(bool, int64_t) {
    {
        // Claims the stop under the lock and does the work outside it. A second caller waits for
        // the first and then goes through stop itself, so the shutdown tasks run again.
        std::unique_lock lock(stateMutex_);
        while (state_ == RunState::STARTING || state_ == RunState::STOPPING) {
            // Reached for instance when a shutdown task calls shutdownNow: waiting here would
            // block the very stop it waits for.
            if (inOwnTransition()) return; // the start or stop under way finishes the work
            stateCv_.wait(lock);
        }
        state_ = RunState::STOPPING;
        transitionThread_ = std::this_thread::get_id();
    }
    // The state is STOPPED by the time this throws, so the engine can be started again after a
    // failed stop.
    if (auto failure = stop()) std::rethrow_exception(failure);
}

// Expects the caller to have entered STOPPING on this thread. Accepting ends first so that no new
// connection arrives while the transfer channels are closed; the shutdown tasks run while the
// connect and transfer threads are still up, and those go last. Answers the first failure, or
// null.
std::exception_ptr SshEngine::stop() {
    std::exception_ptr failure;
    auto attempt = [&failure](auto&& step) {
        try {
            step();
        } catch (...) {
            // Later failures are often consequences of the first, so the first is the one kept.
            if (!failure) failure = std::current_exception();
        }
    };
    // Every step runs even when one fails, so that no pool is left running.
    // No engine lock is held: the pools' threads and the protocols they close
    // may query the engine while this runs.
    const auto accept = getAcceptPool();
    const auto connect = getConnectPool();
    const auto transfer = getTransferPool();
    if (accept) attempt([&] { accept->shutdown(); });
    if (transfer) attempt([&] { transfer->closeAllChannels(); });
    if (shutdownHook_) {
        try {
            common::util::ShutdownHooks::remove(*shutdownHook_);
        } catch (...) {
            // The process is exiting and runs this from the hook itself.
        }
        shutdownHook_.reset();
    }
    std::vector<std::function<void()>> tasks;
    {
        // Copied, because a task may call addShutdownHook, which takes this mutex and may
        // reallocate the vector. A task added that way first runs at the next stop.
        std::scoped_lock tasksLock(shutdownTasksMutex_);
        tasks = shutdownTasks_; // they stay queued for later shutdowns
    }
    // A throwing task neither holds up the others nor counts as a failure of the stop.
    for (auto& task : tasks) {
        try {
            task();
        } catch (...) {
        }
    }
    if (connect) attempt([&] { connect->shutdown(); });
    if (transfer) attempt([&] { transfer->shutdown(); });

    {
        // Changing the flag under the monitor's mutex closes the gap between its check of the
        // predicate and its sleep. Without the lock the notify could fall into that gap, and the
        // join below would last up to a full interval.
        std::scoped_lock monitor(monitorMutex_);
        started_.store(false, std::memory_order_release);
    }
    monitorCv_.notify_all();
    std::thread monitorThread;
    {
        std::scoped_lock monitor(monitorMutex_);
        // A thread cannot join itself, so when the stop runs on the monitor thread the object
        // stays in place for the destructor.
        if (monitorThread_.get_id() != std::this_thread::get_id()) monitorThread.swap(monitorThread_);
    }
    if (monitorThread.joinable()) monitorThread.join(); // it needs the monitor's lock to wake
    enterState(RunState::STOPPED);
    // Stopped before the listeners hear of it, so that one may start the engine again.
    attempt([&] { shutdownFuture_->done(true); });
    return failure;
}

// Belongs to this engine, unlike the process-wide ShutdownHooks. Tasks run in the order added, at
// every stop, including the one that follows a failed start.
void SshEngine::addShutdownHook(std::function<void()> task) {
    std::scoped_lock lock(shutdownTasksMutex_);
    shutdownTasks_.push_back(std::move(task));
}

int32_t SshEngine::getIntValue(const Settings& settings, const std::string& name, int32_t defaultValue) {
    auto it = settings.find(name);
    if (it == settings.end()) return defaultValue;
    // Parsed as 64 bits so that the range can be checked before narrowing: "3000000000" parses but
    // exceeds 2147483647, so the default is returned instead of a wrapped negative number.
    auto value = common::util::parseDecimal<int64_t>(it->second);
    if (!value || *value < std::numeric_limits<int32_t>::min() || *value > std::numeric_limits<int32_t>::max())
        return defaultValue;
    return static_cast<int32_t>(*value);
}

int64_t SshEngine::getLongValue(const Settings& settings, const std::string& name, int64_t defaultValue) {
    auto it = settings.find(name);
    if (it == settings.end()) return defaultValue;
    return common::util::parseDecimal<int64_t>(it->second).value_or(defaultValue);
}

// The default stands in for a missing name alone; a value that is present is decided by
// isTrueValue, even when the default is true.
bool SshEngine::getBooleanValue(const Settings& settings, const std::string& name, bool defaultValue) {
    auto it = settings.find(name);
    if (it == settings.end()) return defaultValue;
    return common::util::ProcessSettings::isTrueValue(it->second);
}

std::string SshEngine::versionFrom(const std::string& recorded) {
    return recorded.empty() ? "DEV_VERSION" : recorded;
}

const std::string& SshEngine::getVersion() {
    // Built at the first call, which the language makes thread-safe, and kept to the end of the
    // process, so the returned reference stays valid.
    static const std::string version = versionFrom(ZENTROPE_ORVANTA_COMMON_VERSION);
    return version;
}

// Returns a shared copy, so a caller's pool stays alive even if a restart replaces the member
// meanwhile. Null until a start has made the pool.
std::shared_ptr<SelectorThreadPool> SshEngine::getAcceptPool() const {
    std::scoped_lock lock(poolsMutex_);
    return acceptPool_;
}

std::shared_ptr<SelectorThreadPool> SshEngine::getConnectPool() const {
    std::scoped_lock lock(poolsMutex_);
    return connectPool_;
}

std::shared_ptr<SelectorThreadPool> SshEngine::getTransferPool() const {
    std::scoped_lock lock(poolsMutex_);
    return transferPool_;
}

// Set in the constructor and kept across restarts, so no lock is taken.
std::shared_ptr<common::ssh::AbstractRequestFuture> SshEngine::getShutdownFuture() const {
    return shutdownFuture_;
}

// Null once a new start has begun, and still null after it succeeds.
std::exception_ptr SshEngine::getLastStartFailure() const {
    std::scoped_lock lock(stateMutex_);
    return lastStartFailure_;
}

// ---------------------------------------------------------------------------
// Registration

void SshEngine::registerHandler(const std::shared_ptr<SocketHandler>& handler,
                                const std::shared_ptr<common::nio::SelectableChannel>& channel) {
    std::shared_ptr<SelectorThread> thread;
    if (auto pool = getTransferPool()) {
        try {
            // An IOException is logged and leaves the thread null. The overload below then still
            // passes that null to the handler before it throws, so the handler learns it has no
            // thread.
            thread = pool->selectNextThread();
        } catch (const common::util::IOException& e) {
            Log::error("No transfer thread for {}", std::current_exception(), handler->getName());
        }
    }
    registerHandler(handler, channel, thread);
}

void SshEngine::registerHandler(const std::shared_ptr<SocketHandler>& handler,
                                const std::shared_ptr<common::nio::SelectableChannel>& channel,
                                const std::shared_ptr<SelectorThread>& thread) {
    // Before the registration, because the selector thread may report completion or a first event
    // at once, and the handler then needs its thread to post interest changes.
    handler->setThread(thread);
    if (!thread) throw common::util::IOException("Unable to allocate thread");
    thread->registerChannel(channel, handler->getInitialOps(), handler);
}

void SshEngine::registerConnector(const std::shared_ptr<ClientConnector>& connector,
                                  const std::shared_ptr<common::nio::SelectableChannel>& channel) {
    auto pool = getConnectPool();
    // Here an IOException from the choice of thread goes straight to the caller, as there is no
    // handler to be told.
    auto thread = pool ? pool->selectNextThread() : nullptr;
    if (!thread) throw common::util::IOException("Unable to allocate thread");
    thread->registerChannel(channel, SelectionKey::OP_CONNECT, connector);
}

void SshEngine::registerAcceptor(const std::shared_ptr<ClientAcceptor>& acceptor,
                                 const std::shared_ptr<common::nio::SelectableChannel>& channel) {
    auto pool = getAcceptPool();
    if (!pool) throw common::util::IOException("Unable to allocate thread");
    // The pool places the acceptor itself, so no thread is chosen here.
    pool->registerAcceptor(channel, acceptor);
}

} // namespace orvanta::nio
