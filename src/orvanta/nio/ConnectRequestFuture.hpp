#pragma once
// The future of one new connection's socket. SshEngine::connect makes it with
// the host and port it connected to; the protocol engine keeps it and completes it: with
// success and the transport once the connection is usable, or with failure and
// the error that ended it first. The first outcome stands.
#include "common/ssh/AbstractRequestFuture.hpp"

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

namespace common::ssh { class SshConnection; }

namespace orvanta::nio {

class ProtocolEngine;

// Thread-safe.
class ConnectRequestFuture : public common::ssh::AbstractRequestFuture {
public:
    explicit ConnectRequestFuture(std::string host, int32_t port = 22) : host_(std::move(host)), port_(port) {}

    // The host text the caller asked for (also through a proxy), not an address.
    const std::string& getHost() const noexcept { return host_; }
    // The caller's port: through a proxy the socket's remote port is the proxy's.
    int32_t getPort() const noexcept { return port_; }

    // Records the transport and its connection, then completes with success.
    void connected(std::shared_ptr<ProtocolEngine> transport, std::shared_ptr<common::ssh::SshConnection> connection);
    // Records the error (kept when one is there already), then completes with failure.
    void failed(std::exception_ptr error);
    // Records the error without completing; the first one is kept.
    void setLastError(std::exception_ptr error);

    // Null once the transport is gone.
    std::shared_ptr<ProtocolEngine> getTransport() const;
    std::shared_ptr<common::ssh::SshConnection> getConnection() const;
    std::exception_ptr getLastError() const;

private:
    // True for the one caller that may complete the future.
    bool claim();

    const std::string host_;
    const int32_t port_;
    mutable std::mutex mutex_;
    bool claimed_ = false;
    // Weak: the transport keeps this future, and a strong reference back would
    // keep both alive after the connection ended.
    std::weak_ptr<ProtocolEngine> transport_;
    std::shared_ptr<common::ssh::SshConnection> connection_;
    std::exception_ptr lastError_;
};

} // namespace orvanta::nio
