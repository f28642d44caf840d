/*
 * Keeps one registration's validity, attachment and successor, and passes cancellations and
 * interest changes on to the selector. The selector is held weakly, so once it is gone those calls
 * no longer reach it.
 */
#include "common/nio/SelectionKey.hpp"

#include "common/nio/Attachment.hpp"
#include "common/nio/EpollSelector.hpp"
#include "common/nio/SelectableChannel.hpp"

#include <utility>

namespace common::nio {

SelectionKey::SelectionKey(uint64_t id, std::weak_ptr<EpollSelector> selector, std::shared_ptr<SelectableChannel> channel,
                           int32_t interest, std::shared_ptr<Attachment> attachment)
    : id_(id), selector_(std::move(selector)), channel_(std::move(channel)), interest_(interest),
      attachment_(std::move(attachment)) {}

void SelectionKey::cancel() {
    // The exchange lets one caller through, so the selector hears of each id once even when
    // threads cancel together.
    if (!valid_.exchange(false, std::memory_order_acq_rel)) return;
    if (auto selector = selector_.lock()) selector->cancelled(id_);
}

void SelectionKey::interestOps(int32_t ops) {
    if (auto selector = selector_.lock()) selector->updateInterest(*this, ops);
}

std::shared_ptr<Attachment> SelectionKey::attachment() const {
    std::scoped_lock lock(attachmentMutex_);
    return attachment_;
}

std::shared_ptr<Attachment> SelectionKey::attach(std::shared_ptr<Attachment> attachment) {
    std::scoped_lock lock(attachmentMutex_);
    // Swaps under the lock and hands back the previous attachment.
    return std::exchange(attachment_, std::move(attachment));
}

std::shared_ptr<SelectionKey> SelectionKey::successor() const {
    std::scoped_lock lock(attachmentMutex_);
    return successor_;
}

void SelectionKey::setSuccessor(std::shared_ptr<SelectionKey> key) {
    std::scoped_lock lock(attachmentMutex_);
    successor_ = std::move(key);
}

std::shared_ptr<SelectionKey> SelectionKey::latest(std::shared_ptr<SelectionKey> key) {
    // Follows successors until a valid key or the end of the chain. With A and B cancelled and C
    // valid, A leads to C; if B has no successor, B comes back although invalid. Null stays null.
    while (key && !key->isValid()) {
        auto next = key->successor();
        if (!next) break;
        key = std::move(next);
    }
    return key;
}

} // namespace common::nio
