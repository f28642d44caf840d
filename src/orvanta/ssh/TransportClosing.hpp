#pragma once
// The closing state of one transport, beside the code that closes it
// (TransportClosing.cpp): when the end began, the texts that name it, and the
// marks of our own DISCONNECT (posted, then written and draining).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace orvanta::ssh {

struct TransportClosing {
    mutable std::mutex mutex; // a leaf: the three below
    std::optional<std::chrono::system_clock::time_point> disconnectStarted;
    std::optional<std::string> remoteDisconnectText; // the peer's DISCONNECT, when one came
    std::optional<std::string> ownRefusalText;       // our first DISCONNECT 2: what the peer did wrong
    std::atomic<int64_t> ownDisconnectPosted{0};     // steady ms of our first DISCONNECT, 0 before
    std::atomic<bool> draining{false};               // our DISCONNECT is written; input is dropped
};

} // namespace orvanta::ssh
