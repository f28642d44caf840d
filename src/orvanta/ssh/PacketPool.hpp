#pragma once
// Reused Packet writers, so a busy channel or file transfer does not allocate a
// 35000-byte array per message. Safe for use from any thread.
#include "common/ssh/Packet.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <deque>

namespace orvanta::ssh {

class PacketPool {
public:
    // The process-wide pool, made empty on first use, never destroyed.
    static PacketPool& getInstance();

    PacketPool() = default;
    PacketPool(const PacketPool&) = delete;
    PacketPool& operator=(const PacketPool&) = delete;

    // The pooled packet that was returned first, or a new one when none is.
    std::unique_ptr<common::ssh::Packet> getPacket();
    // Empties the packet (its old bytes wiped) and pools it; null is ignored.
    // No size limit: the pool holds as many as were in use at once.
    void putPacket(std::unique_ptr<common::ssh::Packet> packet);

    std::size_t size() const;

private:
    mutable std::mutex lock_;
    std::deque<std::unique_ptr<common::ssh::Packet>> packets_; // returned at the back, taken from the front
};

} // namespace orvanta::ssh
