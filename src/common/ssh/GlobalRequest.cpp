/*
 * Completes one request at most once: done, abandon and replied all go through decide, whose
 * atomic flag lets only the first caller complete the future. A success reply that comes second
 * runs the stored late action instead.
 */
#include "common/ssh/GlobalRequest.hpp"

#include <utility>

namespace common::ssh {

GlobalRequest::GlobalRequest(std::string name, std::shared_ptr<SshConnection> connection,
                             std::optional<std::vector<uint8_t>> data)
    : name_(std::move(name)), connection_(std::move(connection)), data_(std::move(data)) {}

std::optional<std::vector<uint8_t>> GlobalRequest::getData() const {
    std::scoped_lock lock(dataMutex_);
    return data_;
}

void GlobalRequest::setData(std::optional<std::vector<uint8_t>> data) {
    std::scoped_lock lock(dataMutex_);
    data_ = std::move(data);
}

bool GlobalRequest::decide(bool success) {
    if (completed_.exchange(true)) return false;
    AbstractRequestFuture::done(success);
    return true;
}

void GlobalRequest::done(bool success) { decide(success); }

bool GlobalRequest::abandon() { return decide(false); }

void GlobalRequest::setLateSuccess(LateSuccess action) {
    std::scoped_lock lock(dataMutex_);
    lateSuccess_ = std::move(action);
}

void GlobalRequest::replied(bool success) {
    if (decide(success) || !success) return;
    LateSuccess action;
    std::vector<uint8_t> data;
    {
        std::scoped_lock lock(dataMutex_);
        // Taken out under the lock, so a second late success finds it empty and runs nothing.
        action = std::exchange(lateSuccess_, nullptr);
        data = data_.value_or(std::vector<uint8_t>{});
    }
    // Called with dataMutex_ released: the mutex is not recursive, and the action may call getData
    // or setData.
    if (action) action(data);
}

} // namespace common::ssh
