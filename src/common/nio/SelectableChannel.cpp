/*
 * Ties a descriptor to the selector keys made for it, so that closing the channel also cancels
 * them. The keys are held weakly and do not live on because of this list.
 */
#include "common/nio/SelectableChannel.hpp"

#include "common/nio/SelectionKey.hpp"
#include "common/util/Errors.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace common::nio {

void SelectableChannel::close() {
    if (!fd_.close()) return;
    std::vector<std::weak_ptr<SelectionKey>> keys;
    {
        // The list is swapped out so that cancel(), which calls into the selector, runs without
        // keysMutex_.
        std::scoped_lock lock(keysMutex_);
        keys.swap(keys_);
    }
    for (auto& weak : keys)
        if (auto key = weak.lock()) key->cancel();
}

void SelectableChannel::configureBlocking(bool blocking) {
    auto u = use();
    if (!u) throw common::util::IOException("Channel is closed");
    const int flags = fcntl(u.fd(), F_GETFL);
    if (flags < 0 || fcntl(u.fd(), F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK)) < 0)
        throw common::util::IOException(std::string("fcntl: ") + std::strerror(errno));
}

bool SelectableChannel::isBlocking() const {
    auto u = use();
    if (!u) throw common::util::IOException("Channel is closed");
    const int flags = fcntl(u.fd(), F_GETFL);
    return flags >= 0 && (flags & O_NONBLOCK) == 0;
}

void SelectableChannel::addKey(const std::shared_ptr<SelectionKey>& key) {
    bool closed = false;
    {
        std::scoped_lock lock(keysMutex_);
        std::erase_if(keys_, [](const std::weak_ptr<SelectionKey>& k) { return k.expired(); });
        keys_.push_back(key);
        // Checked after the push and under the lock: a racing close() either finds the key in the
        // list or is seen here. If both happen, the second cancel() does nothing.
        closed = !isOpen();
    }
    if (closed) key->cancel(); // closed while it was being registered
}

} // namespace common::nio
