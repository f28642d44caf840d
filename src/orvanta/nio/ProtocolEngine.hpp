#pragma once
// The protocol that consumes and produces one connected socket's bytes (the
// SSH transport).
#include <memory>
#include <string>

namespace common::ssh {
class ExecutorOperationSupport;
class SshConnection;
} // namespace common::ssh
namespace common::util { class ByteBuffer; }

namespace orvanta::nio {

class SocketConnection;
class SocketWriteCallback;

class ProtocolEngine {
public:
    virtual ~ProtocolEngine() = default;

    // On the selector thread, inside the registration step: the socket is
    // connected and registered.
    virtual void onSocketConnect(const std::shared_ptr<SocketConnection>& connection) = 0;
    // The readable bytes are input not yet consumed: consume whole units and
    // leave the rest; it is offered again with the next input. True when
    // processing stopped early (the answer is not acted on).
    virtual bool onSocketRead(common::util::ByteBuffer& buffer) = 0;
    // Only with an empty buffer: write at most one unit from position 0 and
    // leave the position at its end. The callback is told once those bytes
    // have left; null when nothing was written or nothing needs telling.
    virtual std::shared_ptr<SocketWriteCallback> onSocketWrite(common::util::ByteBuffer& buffer) = 0;
    // The same for a write made at once on the thread that queued the output:
    // only a unit whose callback may run on that thread. Nothing written (and
    // null) leaves the next unit to the selector.
    virtual std::shared_ptr<SocketWriteCallback> onDirectSocketWrite(common::util::ByteBuffer&) { return nullptr; }
    // The socket is closed; run the close handling once.
    virtual void onSocketClose() = 0;
    virtual bool wantsToWrite() = 0;
    // False while the engine takes no more input: the socket then has no read
    // interest. Any thread; the selector thread asks it at every interest change.
    virtual bool wantsToRead() { return true; }
    virtual bool isConnected() = 0;
    virtual std::shared_ptr<common::ssh::SshConnection> getConnection() = 0;
    virtual std::string getName() = 0;
    // Whether the socket's events may run now on the selector thread itself:
    // only while nothing they do can wait or take long.
    virtual bool eventsMayRunOnSelector() { return false; }

    // The task queues on which the socket connection runs its read-write tasks:
    // the engine itself when it is an ExecutorOperationSupport (the transport is).
    virtual common::ssh::ExecutorOperationSupport& getOperationSupport();
};

} // namespace orvanta::nio
