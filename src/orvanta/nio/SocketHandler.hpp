#pragma once
// What the engine drives one registered socket through: the socket connection
// of an SSH connection and the forwarding channels implement it.
#include "orvanta/nio/SelectionKeyAware.hpp"
#include "orvanta/nio/SelectorRegistrationListener.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace common::ssh {
class ConnectionAwareTask;
class SshConnection;
} // namespace common::ssh

namespace orvanta::nio {

class SelectorThread;

// registrationCompleted and setSelectionKey run on the selector thread;
// wantsRead and wantsWrite there too, and inside the handler's own events; the
// two event operations on worker threads, one task at a time per handler, or
// on the selector thread itself for a handler that takes them there.
class SocketHandler : public SelectorRegistrationListener, public SelectionKeyAware {
public:
    // Queue the task after every task queued before it for this handler; never two at once.
    virtual void addTask(std::shared_ptr<common::ssh::ConnectionAwareTask> task) = 0;
    // Runs the task on the calling thread when nothing of the handler's queue
    // is queued or under way; false leaves it to addTask. Only a handler whose
    // events never wait for a selector may answer true: they run on one.
    virtual bool runTaskHereIfIdle(const std::shared_ptr<common::ssh::ConnectionAwareTask>&) { return false; }
    // The connection that the task binds to its worker thread.
    virtual std::shared_ptr<common::ssh::SshConnection> getConnection() = 0;
    // The interest set of the first registration.
    virtual int32_t getInitialOps() = 0;
    virtual std::string getName() = 0;
    // The thread that owns the registration; every interest change is posted to it.
    virtual std::shared_ptr<SelectorThread> getSelectorThread() = 0;
    // True when the handler is finished with the socket.
    virtual bool processReadEvent() = 0;
    virtual bool processWriteEvent() = 0;
    // Before the registration is queued, possibly with no thread.
    virtual void setThread(const std::shared_ptr<SelectorThread>& thread) = 0;
    virtual bool wantsRead() = 0;
    // True while output is pending, so that write interest stays on.
    virtual bool wantsWrite() = 0;

    SocketHandler* asSocketHandler() noexcept override { return this; }
};

} // namespace orvanta::nio
