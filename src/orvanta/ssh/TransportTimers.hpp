#pragma once
// The transport's clocks: when it last saw activity, the keep-alive's marks,
// the active service's tick, and the re-key's bound with its timer. It owns
// these time stamps and flags and nothing else; what it decides (a time-out's
// DISCONNECT, a keep-alive, the service's tick) it does through its transport.
//
// Threads: idle on the selector thread, from the idle manager's pass; the
// bound's check also on the executor's timer thread; activity and
// rekeyMessagePosted on any thread that reads or posts. No lock of its own:
// every field is an atomic, and no lock of the transport is held while it
// calls the transport (disconnect, postMessage and the service's idle take
// their own).
#include <atomic>
#include <cstdint>

namespace orvanta::ssh {

class TransportProtocol;

class TransportTimers {
public:
    // nowMs: the transport's clock at construction, where the idle times start.
    TransportTimers(TransportProtocol& transport, int64_t nowMs);
    TransportTimers(const TransportTimers&) = delete;
    TransportTimers& operator=(const TransportTimers&) = delete;

    // IdleStateListener::idle for the transport: true once closed or after a
    // time-out's DISCONNECT was posted: a re-key past its bound (below), until
    // the first exchange completes more than IdleAuthenticationTimeout seconds
    // without traffic, after it more than IdleConnectionTimeout, in a re-key
    // too. In states 2 and 3 it posts the keep-alive (SendIgnorePacketOnIdle)
    // after more than KeepAliveInterval idle seconds and then at most once per
    // KeepAliveInterval, and it gives the active service its tick once per the
    // service's period, answering the service's result.
    bool idle();
    // Traffic now: the idle times count from here, and the socket's idle
    // manager is told when an idle time-out is set.
    void activity();
    // Our key-exchange message posted in a re-key: the bound's timer armed
    // for the whole bound (one timer at a time).
    void rekeyMessagePosted();

private:
    // The re-key bound: the longest wait for the server's NEWKEYS in ms, 0 for
    // none: ReplyTimeout, else the idle time-out. Past it the connection ends
    // with DISCONNECT 2 "The server did not answer within N ms: key exchange";
    // a timer watches it, so a server that keeps sending IGNOREs, which hide
    // it from the idle manager, is ended all the same.
    int64_t keyExchangeBoundMs() const;
    void armKeyExchangeTimer(int64_t delayMs);
    // Ends the connection when a re-key is past its bound; else the timer
    // set for what is left of it. True once the bound ended the connection.
    bool checkKeyExchangeBound();

    TransportProtocol& transport_;
    std::atomic<int64_t> lastActivity_;    // monotonic ms
    std::atomic<int64_t> lastServiceIdle_; // monotonic ms
    std::atomic<bool> keepAliveSent_{false};
    std::atomic<int64_t> lastKeepAlive_{0}; // monotonic ms, once keepAliveSent_
    std::atomic<bool> keyExchangeTimerArmed_{false};
    std::atomic<bool> keyExchangeBoundPassed_{false};
};

} // namespace orvanta::ssh
