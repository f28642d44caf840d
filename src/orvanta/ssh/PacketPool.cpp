#include "orvanta/ssh/PacketPool.hpp"

namespace orvanta::ssh {

PacketPool& PacketPool::getInstance() {
    // Never destroyed: a send's completion may hand its packet back on an
    // executor thread while statics go at exit.
    static auto* pool = new PacketPool;
    return *pool;
}

std::unique_ptr<common::ssh::Packet> PacketPool::getPacket() {
    {
        std::scoped_lock guard(lock_);
        if (!packets_.empty()) {
            auto packet = std::move(packets_.front());
            packets_.pop_front();
            return packet;
        }
    }
    return std::make_unique<common::ssh::Packet>();
}

void PacketPool::putPacket(std::unique_ptr<common::ssh::Packet> packet) {
    if (!packet) return;
    packet->reset(); // wipes what the last user wrote
    std::scoped_lock guard(lock_);
    packets_.push_back(std::move(packet));
}

std::size_t PacketPool::size() const {
    std::scoped_lock guard(lock_);
    return packets_.size();
}

} // namespace orvanta::ssh
