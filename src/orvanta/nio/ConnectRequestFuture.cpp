#include "orvanta/nio/ConnectRequestFuture.hpp"

#include "common/ssh/SshConnection.hpp"
#include "orvanta/nio/ProtocolEngine.hpp"

namespace orvanta::nio {

bool ConnectRequestFuture::claim() {
    std::scoped_lock lock(mutex_);
    return !std::exchange(claimed_, true);
}

void ConnectRequestFuture::connected(std::shared_ptr<ProtocolEngine> transport,
                                     std::shared_ptr<common::ssh::SshConnection> connection) {
    {
        std::scoped_lock lock(mutex_);
        if (claimed_) return;
        claimed_ = true;
        transport_ = std::move(transport);
        connection_ = std::move(connection);
    }
    done(true);
}

void ConnectRequestFuture::failed(std::exception_ptr error) {
    setLastError(std::move(error));
    if (claim()) done(false);
}

void ConnectRequestFuture::setLastError(std::exception_ptr error) {
    std::scoped_lock lock(mutex_);
    if (!lastError_) lastError_ = std::move(error);
}

std::shared_ptr<ProtocolEngine> ConnectRequestFuture::getTransport() const {
    std::scoped_lock lock(mutex_);
    return transport_.lock();
}

std::shared_ptr<common::ssh::SshConnection> ConnectRequestFuture::getConnection() const {
    std::scoped_lock lock(mutex_);
    return connection_;
}

std::exception_ptr ConnectRequestFuture::getLastError() const {
    std::scoped_lock lock(mutex_);
    return lastError_;
}

} // namespace orvanta::nio
