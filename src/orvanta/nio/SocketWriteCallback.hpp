#pragma once
// Told when every byte of one unit of output has left the socket.
namespace orvanta::nio {

class SocketWriteCallback {
public:
    virtual ~SocketWriteCallback() = default;
    // On a worker thread, in the order the units were produced.
    virtual void completedWrite() = 0;
};

} // namespace orvanta::nio
