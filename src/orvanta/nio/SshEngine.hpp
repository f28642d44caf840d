#pragma once
// The process-wide socket engine: three pools of selector threads (accept,
// connect, transfer) built from its context's settings and the process
// settings, the registration of sockets on them, and the ordered shutdown.
#include "common/ssh/ConnectionAwareTask.hpp"
#include "orvanta/nio/SelectorThreadImpl.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace common::nio {
class SelectableChannel;
class SelectionKey;
class SocketChannel;
} // namespace common::nio
namespace common::ssh { class AbstractRequestFuture; }

namespace orvanta::nio {

class ClientAcceptor;
class ClientConnector;
class ConnectRequestFuture;
class ProtocolContext;
class ProtocolEngine;
class SelectorThread;
class SelectorThreadPool;
class SocketHandler;
class SshEngineContext;

// Locks of the socket engine and how they nest, outer first. Each is held for
// its own bookkeeping only: no listener, protocol callback or shutdown task
// runs under one, except where said below.
// - The process-wide instance lock of getDefaultInstance: while the instance
//   is looked up or made; released before the engine starts.
// - SshEngine::stateMutex_: the run state, the last start failure and the start
//   settings. Held for a change of state only: start and stop run their steps
//   (pool builds and shutdowns, closeAllChannels, shutdown tasks, the shutdown
//   future) unlocked, so whatever they call may query the engine meanwhile.
//   The engine's other mutexes (pools, shutdown tasks, thread monitor) and the
//   context's are leaves.
// - SelectorThreadPool's monitor, then a SelectorThread's locks: its monitor_
//   before its registrationsMutex_ and selectorMutex_, its shutdownLock_
//   before its selectorMutex_; its operationsMutex_ and threadMutex_ are
//   leaves. A pool waits under its monitor for no thread but one that has
//   already ended. Queued operations, registration callbacks and the close of
//   a thread's channels run with none of these held.
// - SocketConnection: its monitor is held across its protocol's read and write
//   callbacks, on the connection's queue; its stateMutex_ is a leaf.
//   closeConnection takes neither, so a transport may close from any thread,
//   including a close that this engine started, and may then query the engine
//   or register sockets: those take only leaves and the pool locks above.
class SshEngine : public std::enable_shared_from_this<SshEngine> {
public:
    using Settings = std::map<std::string, std::string>;

    // The three kinds keep the engine's context, not the engine: a pool or a
    // thread that outlives the engine still finds its name and buffers.

    // Accept kind: hands a ready listening key to its ClientAcceptor.
    class AcceptSelectorThread final : public SelectorThreadImpl {
    public:
        explicit AcceptSelectorThread(std::shared_ptr<SshEngineContext> context) : context_(std::move(context)) {}
        std::string getName() override;
        void processSelectionKey(const std::shared_ptr<common::nio::SelectionKey>& key,
                                 const std::shared_ptr<SelectorThread>& thread) override;

    private:
        const std::shared_ptr<SshEngineContext> context_;
    };

    // Connect kind: finishes the connect through the ClientConnector and
    // cancels the key whatever it answers.
    class ConnectSelectorThread final : public SelectorThreadImpl {
    public:
        explicit ConnectSelectorThread(std::shared_ptr<SshEngineContext> context) : context_(std::move(context)) {}
        std::string getName() override;
        void processSelectionKey(const std::shared_ptr<common::nio::SelectionKey>& key,
                                 const std::shared_ptr<SelectorThread>& thread) override;

    private:
        const std::shared_ptr<SshEngineContext> context_;
    };

    // Transfer kind: disarms the key and queues a read-write task for its handler.
    class TransferSelectorThread final : public SelectorThreadImpl {
    public:
        explicit TransferSelectorThread(std::shared_ptr<SshEngineContext> context) : context_(std::move(context)) {}
        std::string getName() override;
        void processSelectionKey(const std::shared_ptr<common::nio::SelectionKey>& key,
                                 const std::shared_ptr<SelectorThread>& thread) override;

    private:
        const std::shared_ptr<SshEngineContext> context_;
    };

    // Runs a transfer socket's write event, then its read event, in the
    // handler's queue (on a worker, or on the selector thread when the handler
    // takes it there), and re-arms the key on its selector thread.
    class SocketReadWriteTask final : public common::ssh::ConnectionAwareTask {
    public:
        // The ready set is the one captured when the key was dispatched.
        SocketReadWriteTask(std::shared_ptr<common::nio::SelectionKey> key, std::shared_ptr<SocketHandler> handler,
                            int32_t readyOps);

    protected:
        void doTask() override;

    private:
        void closeAfterFailure();

        const std::shared_ptr<common::nio::SelectionKey> key_;
        const std::shared_ptr<SocketHandler> handler_;
        const int32_t readyOps_;
    };

    // The process-wide engine, made and started on first use. IOException
    // "Failed to start SSH engine" when a start fails; the failed engine stays
    // the instance and the next call tries again.
    static std::shared_ptr<SshEngine> getDefaultInstance();
    // A new engine, not started, with a context holding the defaults.
    static std::shared_ptr<SshEngine> create();
    ~SshEngine();

    // Starts from the process settings, or from the given table. True on
    // success, and at once for a started engine. A start asked for while
    // another thread starts waits for that one's outcome. One asked for while
    // the engine stops is refused (false): the stop's own callouts may be what
    // the caller waits for, so waiting could never end.
    bool startup();
    bool startup(const Settings& settings);
    // Stops at once; the arguments change nothing. An error of a pool's
    // shutdown reaches the caller after the engine is marked stopped. A stop
    // asked for while another thread starts or stops waits for it, then runs;
    // asked for from within a running start or stop (a shutdown task, a close
    // handler on the stopping thread) it returns at once.
    void shutdownNow(bool graceful, int64_t gracePeriodMs);
    // Run at every later shutdown, in the order added; a failing one is ignored.
    void addShutdownHook(std::function<void()> task);

    static int32_t getIntValue(const Settings& settings, const std::string& name, int32_t defaultValue);
    static int64_t getLongValue(const Settings& settings, const std::string& name, int64_t defaultValue);
    static bool getBooleanValue(const Settings& settings, const std::string& name, bool defaultValue);

    // "3.2.0-SNAPSHOT" in this build; "DEV_VERSION" when the build knows none.
    static const std::string& getVersion();
    // The version from the build's own record, or "DEV_VERSION" when it is empty.
    static std::string versionFrom(const std::string& recorded);

    // These queries take no lock that a start or a stop holds while it runs.
    bool isStarted() const noexcept { return started_.load(std::memory_order_acquire); }
    SshEngineContext& getContext() noexcept { return *context_; }
    const std::shared_ptr<SshEngineContext>& getContextPtr() const noexcept { return context_; }
    std::shared_ptr<SelectorThreadPool> getAcceptPool() const;
    std::shared_ptr<SelectorThreadPool> getConnectPool() const;
    std::shared_ptr<SelectorThreadPool> getTransferPool() const;
    std::shared_ptr<common::ssh::AbstractRequestFuture> getShutdownFuture() const;
    std::exception_ptr getLastStartFailure() const;

    // Opens the socket of a new connection, directly or through the context's
    // proxy, and registers it. IOException when the socket cannot be opened.
    std::shared_ptr<ConnectRequestFuture> connect(const std::string& host, int32_t port,
                                                  std::shared_ptr<ProtocolContext> context, int64_t timeoutMs);
    std::shared_ptr<ProtocolEngine> registerClientConnection(std::shared_ptr<ProtocolContext> context,
                                                             std::shared_ptr<common::nio::SocketChannel> socket,
                                                             std::shared_ptr<ConnectRequestFuture> future);
    // Runs the proxy handshake of the context's proxy kind on the blocking socket.
    std::shared_ptr<common::nio::SocketChannel> processOpenSocket(std::shared_ptr<common::nio::SocketChannel> socket,
                                                                  ProtocolContext& context, const std::string& host,
                                                                  int32_t port);

    // On the transfer thread the pool chooses. IOException "Unable to allocate thread".
    void registerHandler(const std::shared_ptr<SocketHandler>& handler,
                         const std::shared_ptr<common::nio::SelectableChannel>& channel);
    void registerHandler(const std::shared_ptr<SocketHandler>& handler,
                         const std::shared_ptr<common::nio::SelectableChannel>& channel,
                         const std::shared_ptr<SelectorThread>& thread);
    // For connect readiness on a connect thread.
    void registerConnector(const std::shared_ptr<ClientConnector>& connector,
                           const std::shared_ptr<common::nio::SelectableChannel>& channel);
    // For accept readiness on every permanent accept thread.
    void registerAcceptor(const std::shared_ptr<ClientAcceptor>& acceptor,
                          const std::shared_ptr<common::nio::SelectableChannel>& channel);

private:
    // STARTING and STOPPING belong to the thread that entered them; nothing
    // else starts or stops the engine until it leaves them.
    enum class RunState { STOPPED, STARTING, RUNNING, STOPPING };

    SshEngine();

    void start(const Settings& settings);
    // From STARTING or STOPPING on the thread that holds it: runs the stop's
    // steps, enters STOPPED, completes the shutdown future. The first error of
    // a step, or null.
    std::exception_ptr stop();
    void enterState(RunState next);
    bool inOwnTransition() const; // under stateMutex_
    void runShutdownHook();
    void threadMonitor(Settings settings);

    const std::shared_ptr<SshEngineContext> context_;
    const std::shared_ptr<SelectorThreadImpl> acceptKind_;
    const std::shared_ptr<SelectorThreadImpl> connectKind_;
    const std::shared_ptr<SelectorThreadImpl> transferKind_;

    mutable std::mutex stateMutex_;
    std::condition_variable stateCv_; // a start or a stop has ended
    RunState state_ = RunState::STOPPED;
    std::thread::id transitionThread_; // the thread in STARTING or STOPPING
    std::exception_ptr lastStartFailure_;
    Settings startSettings_;

    // Touched by start and stop only, which never overlap.
    std::optional<uint64_t> shutdownHook_;

    mutable std::mutex poolsMutex_; // the pool pointers, read from any thread
    std::shared_ptr<SelectorThreadPool> acceptPool_;
    std::shared_ptr<SelectorThreadPool> connectPool_;
    std::shared_ptr<SelectorThreadPool> transferPool_;

    std::mutex shutdownTasksMutex_;
    std::vector<std::function<void()>> shutdownTasks_;

    const std::shared_ptr<common::ssh::AbstractRequestFuture> shutdownFuture_;
    std::atomic<bool> started_{false};

    std::mutex monitorMutex_;
    std::condition_variable monitorCv_;
    std::thread monitorThread_;
};

} // namespace orvanta::nio
