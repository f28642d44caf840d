#include "orvanta/nio/ProtocolContext.hpp"

#include "orvanta/nio/SocketConnectionFactory.hpp"

#include <openssl/crypto.h>

#include <utility>

namespace orvanta::nio {

std::vector<ProxyType> proxyTypeValues() {
    return {ProxyType::NONE, ProxyType::SOCKS4, ProxyType::SOCKS5, ProxyType::HTTP};
}

#define ZENTROPE_CONTEXT_PROPERTY(Type, getter, setter, field) \
    Type ProtocolContext::getter() const {                    \
        std::scoped_lock lock(mutex_);                         \
        return field;                                          \
    }                                                          \
    void ProtocolContext::setter(Type value) {                 \
        std::scoped_lock lock(mutex_);                         \
        field = std::move(value);                              \
    }

ZENTROPE_CONTEXT_PROPERTY(ProxyType, getProxyType, setProxyType, proxyType_)
ZENTROPE_CONTEXT_PROPERTY(std::string, getProxyHost, setProxyHost, proxyHost_)
ZENTROPE_CONTEXT_PROPERTY(int32_t, getProxyPort, setProxyPort, proxyPort_)
ZENTROPE_CONTEXT_PROPERTY(std::string, getProxyUsername, setProxyUsername, proxyUsername_)

namespace {
// std::string keeps short text inside the object, where no allocator wipes it.
void wipe(std::string& text) noexcept {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}
} // namespace

ProtocolContext::~ProtocolContext() { wipe(proxyPassword_); }

std::string ProtocolContext::getProxyPassword() const {
    std::scoped_lock lock(mutex_);
    return proxyPassword_;
}

void ProtocolContext::setProxyPassword(std::string password) {
    std::scoped_lock lock(mutex_);
    wipe(proxyPassword_);
    proxyPassword_ = password;
    wipe(password);
}
ZENTROPE_CONTEXT_PROPERTY(std::shared_ptr<SocketConnectionFactory>, getSocketConnectionFactory,
                          setSocketConnectionFactory, socketConnectionFactory_)
ZENTROPE_CONTEXT_PROPERTY(bool, getSocketOptionKeepAlive, setSocketOptionKeepAlive, keepAlive_)
ZENTROPE_CONTEXT_PROPERTY(bool, getSocketOptionTcpNoDelay, setSocketOptionTcpNoDelay, tcpNoDelay_)
ZENTROPE_CONTEXT_PROPERTY(int32_t, getReceiveBufferSize, setReceiveBufferSize, receiveBufferSize_)
ZENTROPE_CONTEXT_PROPERTY(int32_t, getSendBufferSize, setSendBufferSize, sendBufferSize_)

#undef ZENTROPE_CONTEXT_PROPERTY

} // namespace orvanta::nio
