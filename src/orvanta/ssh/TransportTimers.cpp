/*
 * Decides when a silent or stalled connection ends, when a keep-alive goes out and when the active
 * service gets its tick. Two paths lead here: the periodic idle pass, and a one-shot executor
 * timer that watches a re-key. Both go through checkKeyExchangeBound, and an atomic flag lets just
 * one of them send the DISCONNECT. The idle times run from the last activity, while the re-key
 * bound runs from the moment the exchange began to wait for NEWKEYS, so traffic does not extend
 * it.
 */
#include "orvanta/ssh/TransportTimers.hpp"

#include "common/logger/Log.hpp"
#include "common/util/Cancellation.hpp" // ReplyTimeoutException
#include "common/util/Errors.hpp"
#include "orvanta/nio/IdleStateManager.hpp"
#include "orvanta/nio/SocketConnection.hpp"
#include "orvanta/ssh/DisconnectReasons.hpp"
#include "orvanta/ssh/Service.hpp"
#include "orvanta/ssh/SshContext.hpp"
#include "orvanta/ssh/TransportProtocol.hpp"

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

namespace orvanta::ssh {
namespace {

using common::logger::Log;

// The format must take exactly one int; a result longer than 127 characters is cut off, not
// overrun.
std::string formatSeconds(const char* format, int32_t seconds) {
    char text[128];
    std::snprintf(text, sizeof text, format, seconds);
    return text;
}

} // namespace

// Both marks start at nowMs, so neither a time-out nor the service's first tick falls due before
// its full period has passed.
TransportTimers::TransportTimers(TransportProtocol& transport, int64_t nowMs)
    : transport_(transport), lastActivity_(nowMs), lastServiceIdle_(nowMs) {}

// A reply time-out of 30000 ms gives 30000; with that at 0 and an idle time-out of 60 s the bound
// is 60000. The seconds are widened before the multiplication, which could overflow 32 bits.
int64_t TransportTimers::keyExchangeBoundMs() const {
    const int64_t reply = transport_.context_->getReplyTimeoutMs();
    if (reply > 0) return reply;
    const int32_t idle = transport_.context_->getIdleConnectionTimeoutSeconds();
    return idle >= 1 ? int64_t{idle} * 1000 : 0;
}

void TransportTimers::rekeyMessagePosted() { armKeyExchangeTimer(keyExchangeBoundMs()); }

void TransportTimers::armKeyExchangeTimer(int64_t delayMs) {
    // The delay is tested first, so a call without a bound leaves the flag alone. The exchange
    // lets one of several racing callers schedule; the others rely on its timer.
    if (delayMs <= 0 || keyExchangeTimerArmed_.exchange(true)) return;
    // Weak, so that a pending timer does not keep a finished transport alive.
    const std::weak_ptr<TransportProtocol> weak = transport_.weak_from_this();
    try {
        // The transport owns this object: holding the transport keeps it.
        transport_.context_->getExecutorService()->schedule(std::chrono::milliseconds(delayMs), [weak] {
            const auto transport = weak.lock();
            if (!transport) return;
            // Cleared before the check, which may arm the timer again for the time left; with the
            // flag still set that call would return without scheduling.
            transport->timers_.keyExchangeTimerArmed_.store(false);
            transport->timers_.checkKeyExchangeBound();
        });
    } catch (...) {
        // No timer (the pool is shut down): the idle check still looks.
        keyExchangeTimerArmed_.store(false);
        Log::debug("No timer for the key exchange's bound", std::current_exception());
    }
}

bool TransportTimers::checkKeyExchangeBound() {
    if (keyExchangeBoundPassed_.load()) return true;
    if (!transport_.isOpenState()) return false;
    const auto since = transport_.kex_.newKeysAwaitedSince();
    const int64_t bound = keyExchangeBoundMs();
    // With no NEWKEYS awaited the timer is not armed again; the next rekeyMessagePosted does that.
    if (!since || bound <= 0) return false;
    // Measured from this exchange's own start, because a timer may fire early for it: waiting
    // since 10000 with a bound of 30000, a check at 25000 has 15000 left and arms for that.
    const int64_t left = *since + bound - transport_.clock_();
    if (left > 0) {
        armKeyExchangeTimer(left);
        return false;
    }
    // The selector thread and the timer thread can both get here; the first one logs and
    // disconnects, the other just answers true.
    if (keyExchangeBoundPassed_.exchange(true)) return true;
    // The exception is built for its text only and is not thrown.
    const std::string text = common::util::ReplyTimeoutException(bound, reasons::KEY_EXCHANGE_AWAITED).what();
    Log::info("No SSH_MSG_NEWKEYS from {} within {} ms of our last key-exchange message", transport_.remoteHostForLog(),
              bound);
    // Reason 2 names the fault to every wait on the connection; a DISCONNECT
    // goes out even during the exchange, and a server that stopped reading
    // meets the timer every DISCONNECT of ours has.
    transport_.disconnect(reasons::PROTOCOL_ERROR, text);
    return true;
}

bool TransportTimers::idle() {
    if (!transport_.isOpenState()) return true;
    if (checkKeyExchangeBound()) return true;
    const SshContext& context = *transport_.context_;
    const int64_t now = transport_.clock_();
    // Whole seconds, rounded down, and compared with "greater than": a time-out of 60 does not
    // fire at 60999 ms but from 61000 ms on.
    const int64_t idleSeconds = (now - lastActivity_.load()) / 1000;
    const TransportState state = transport_.getTransportState();
    const bool firstKexComplete = transport_.isFirstKexComplete();
    const int32_t authenticationTimeout = context.getIdleAuthenticationTimeoutSeconds();
    if (!firstKexComplete && authenticationTimeout >= 1 && idleSeconds > authenticationTimeout) {
        Log::debug("Idle time of {} seconds exceeded threshold of {} seconds", idleSeconds, authenticationTimeout);
        transport_.disconnect(reasons::BY_APPLICATION,
                              formatSeconds(reasons::IDLE_UNAUTHENTICATED_TIMEOUT, authenticationTimeout));
        return true;
    }
    const int32_t connectionTimeout = context.getIdleConnectionTimeoutSeconds();
    // In a re-key too: a server silent there holds every call on the connection.
    if (firstKexComplete && connectionTimeout >= 1 && idleSeconds > connectionTimeout) {
        Log::debug("Idle time of {} seconds exceeded threshold of {} seconds", idleSeconds, connectionTimeout);
        transport_.disconnect(reasons::BY_APPLICATION,
                              formatSeconds(reasons::IDLE_AUTHENTICATED_TIMEOUT, connectionTimeout));
        return true;
    }
    const int32_t interval = context.getKeepAliveInterval();
    if ((state == TransportState::STATE_KEY_EXCHANGE || state == TransportState::STATE_CONNECTED) &&
        context.isSendIgnorePacketOnIdle() && interval >= 1 && idleSeconds > interval &&
        (!keepAliveSent_.load() || (now - lastKeepAlive_.load()) / 1000 > interval)) {
        // The keep-alive is no activity: the time-outs run on.
        transport_.postMessage(transport_.getKeepAliveMessage());
        // The time is stored before the flag, so whoever sees the flag set also reads a real time.
        lastKeepAlive_.store(now);
        keepAliveSent_.store(true);
    }
    if (const auto service = transport_.getActiveService()) {
        const int32_t period = service->getIdleTimeoutSeconds();
        // The tick has its own mark, so traffic does not postpone it. The mark moves before the
        // service is called, which counts the next period from the start of this tick.
        if (period >= 1 && (now - lastServiceIdle_.load()) / 1000 >= period) {
            lastServiceIdle_.store(now);
            return service->idle();
        }
    }
    return false;
}

void TransportTimers::activity() {
    if (Log::isTraceEnabled()) Log::trace("Resetting idle state");
    lastActivity_.store(transport_.clock_());
    // The time stamp above is set even without this time-out, since the authentication time-out
    // and the keep-alive measure from it too.
    if (transport_.context_->getIdleConnectionTimeoutSeconds() < 1) return;
    if (auto socket = transport_.socketConnection()) {
        try {
            socket->getIdleStates().reset(&transport_);
        } catch (const common::util::IllegalStateException&) {
            // never had a selector thread
        }
    }
}

} // namespace orvanta::ssh
