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

void GlobalRequest::done(bool success) {
    if (completed_.exchange(true)) return;
    AbstractRequestFuture::done(success);
}

} // namespace common::ssh
