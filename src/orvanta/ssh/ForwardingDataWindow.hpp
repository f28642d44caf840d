#pragma once
// A forwarding channel's cache of bytes in one direction, moved straight
// between its storage and the forwarded socket: socket reads land in it,
// socket writes leave from it, with no copy in between.
//
// Like every receive cache it holds storage only for the bytes waiting in it:
// a read takes at most READ_LIMIT bytes into a block of their own, and what
// has been written out or taken goes back at once.
#include "orvanta/ssh/CachingDataWindow.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace common::nio { class SocketChannel; }

namespace orvanta::ssh {

class ForwardingDataWindow final : public CachingDataWindow {
public:
    // The most one read takes off the socket; a cache with more room fills over several reads.
    static constexpr std::size_t READ_LIMIT = 64 * 1024;
    // Blocks one socket write takes at most.
    static constexpr std::size_t WRITE_PIECES = 16;

    explicit ForwardingDataWindow(std::size_t capacity) : CachingDataWindow(capacity) {}

    // Reads from the socket into the room left (at most READ_LIMIT bytes):
    // the count, 0 when the cache is full or the socket has nothing, -1 at its
    // end of stream. IOException on a failed read, the cached bytes staying
    // as they were; std::bad_alloc when no storage could be had.
    int64_t read(common::nio::SocketChannel& socket);
    // Writes the cached bytes to the socket as far as it takes them, the
    // blocks gathered into each write (one write only while
    // zentrope.disableMaximumWrite is true), consuming the bound
    // channel's local window by each write's count after it has gone out.
    // IOException on a failed write or a peer that sent beyond its window.
    int64_t write(common::nio::SocketChannel& socket);
    // The peer's data: written straight to the socket while nothing waits in
    // the cache (consuming window as it goes), the rest left for the caller to
    // put. The count written; IOException as for write.
    std::size_t writeThrough(common::nio::SocketChannel& socket, std::span<const uint8_t> data);
    // Up to target.size() cached bytes, never waiting and consuming no window.
    std::size_t take(std::span<uint8_t> target);
    // Bytes that can never leave (the channel has closed): dropped with their storage.
    void discard();
    // The cached count against the capacity, whatever storage it takes.
    bool isFull() const;
};

} // namespace orvanta::ssh
