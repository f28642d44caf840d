#pragma once
// The abstract base of a protocol's settings: it makes a protocol engine for
// each new client socket and carries what the engine reads while connecting.
#include "orvanta/nio/ProxyType.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace orvanta::nio {

class ConnectRequestFuture;
class ProtocolEngine;
class SocketConnectionFactory;

// The settings are guarded by the context's lock; set them before connecting.
class ProtocolContext {
public:
    virtual ~ProtocolContext(); // wipes the proxy password

    // A new engine for a connected socket; it keeps the future and completes it.
    virtual std::shared_ptr<ProtocolEngine> createEngine(std::shared_ptr<ConnectRequestFuture> future) = 0;

    ProxyType getProxyType() const;
    void setProxyType(ProxyType type);
    std::string getProxyHost() const;
    void setProxyHost(std::string host);
    int32_t getProxyPort() const;
    void setProxyPort(int32_t port);
    std::string getProxyUsername() const;
    void setProxyUsername(std::string username);
    std::string getProxyPassword() const;
    void setProxyPassword(std::string password);

    std::shared_ptr<SocketConnectionFactory> getSocketConnectionFactory() const;
    void setSocketConnectionFactory(std::shared_ptr<SocketConnectionFactory> factory);

    bool getSocketOptionKeepAlive() const;
    void setSocketOptionKeepAlive(bool on);
    bool getSocketOptionTcpNoDelay() const;
    void setSocketOptionTcpNoDelay(bool on);
    int32_t getReceiveBufferSize() const; // 0: the platform's
    void setReceiveBufferSize(int32_t bytes);
    int32_t getSendBufferSize() const;
    void setSendBufferSize(int32_t bytes);

protected:
    ProtocolContext() = default;

private:
    mutable std::mutex mutex_;
    ProxyType proxyType_ = ProxyType::NONE;
    std::string proxyHost_;
    int32_t proxyPort_ = 0;
    std::string proxyUsername_;
    std::string proxyPassword_;
    std::shared_ptr<SocketConnectionFactory> socketConnectionFactory_;
    bool keepAlive_ = false;
    bool tcpNoDelay_ = false;
    int32_t receiveBufferSize_ = 0;
    int32_t sendBufferSize_ = 0;
};

} // namespace orvanta::nio
