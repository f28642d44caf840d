#pragma once
// A stream socket (TCP or Unix-domain). Made blocking; the engine switches it to
// non-blocking before it registers it. Writes never raise SIGPIPE.
#include "common/net/SocketAddress.hpp"
#include "common/nio/SelectableChannel.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

namespace common::util { class ByteBuffer; }

namespace common::nio {

// Thread-safe as far as the descriptor goes; one reader and one writer at a time.
class SocketChannel : public SelectableChannel {
public:
    // A new unconnected, blocking TCP socket of the family. IOException on failure.
    static std::shared_ptr<SocketChannel> open(int family = AF_INET);
    // Takes ownership of a connected descriptor.
    static std::shared_ptr<SocketChannel> adopt(int fd);
    // Two connected Unix-domain stream sockets, non-blocking.
    static std::pair<std::shared_ptr<SocketChannel>, std::shared_ptr<SocketChannel>> pair();

    explicit SocketChannel(int fd) : SelectableChannel(fd) {}

    // Blocking connect that gives up after the timeout (0: no limit); the
    // blocking mode is kept. IOException with the platform's reason.
    void connect(const common::net::SocketAddress& address, int64_t timeoutMs);
    // Every resolved address in turn; the last failure when none connects.
    void connect(const std::string& host, int32_t port, int64_t timeoutMs);
    // Non-blocking start of a connect: true when connected already, false
    // while in progress (then wait for connect readiness and finishConnect).
    bool beginConnect(const common::net::SocketAddress& address);
    // After connect readiness: true, or IOException with the pending error.
    bool finishConnect();

    // Appends after the buffer's position, up to its limit. The count read,
    // 0 when nothing is there (or the buffer has no room), -1 at end of stream.
    // EINTR is retried; other failures are IOException.
    int64_t read(common::util::ByteBuffer& buffer);
    int64_t read(std::span<uint8_t> bytes);
    // Drains from the buffer's position. The count written, 0 when the socket
    // takes nothing now.
    int64_t write(common::util::ByteBuffer& buffer);
    int64_t write(std::span<const uint8_t> bytes);
    // The pieces in order in one call (the first 64 that are not empty): the count
    // written over all, 0 when the socket takes nothing now.
    int64_t write(std::span<const std::span<const uint8_t>> pieces);
    // Blocking sockets: every byte, or IOException.
    void writeFully(std::span<const uint8_t> bytes);

    void shutdownOutput();
    void setTcpNoDelay(bool on);
    // Acknowledges what arrives next at once rather than after the delayed-ACK
    // timer; Linux drops it again by itself, so it holds for a while only.
    // Quiet: a socket that cannot take it just acknowledges later.
    void requestQuickAck() noexcept;
    void setKeepAlive(bool on);
    void setSendBufferSize(int32_t bytes);
    void setReceiveBufferSize(int32_t bytes);

    // IOException on a closed socket.
    common::net::SocketAddress getLocalAddress() const;
    common::net::SocketAddress getRemoteAddress() const;
};

} // namespace common::nio
