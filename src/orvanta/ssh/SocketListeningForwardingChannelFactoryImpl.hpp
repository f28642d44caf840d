#pragma once
// The listening end of one local forward: a non-blocking listening socket on
// the engine's accept threads, one forwarding channel opened for each socket
// it accepts, and the register of those channels ("tunnels"), so that
// stopping the forward closes them with the listener.
//
// finishAccept runs on an accept selector thread; the tunnel register is
// reached from the connection's threads and from whoever closes the handle.
#include "common/forwarding/ForwardingHandle.hpp"
#include "common/forwarding/ForwardingRequest.hpp"
#include "common/net/SocketAddress.hpp"
#include "common/ssh/ChannelEventListener.hpp"
#include "orvanta/nio/ClientAcceptor.hpp"
#include "orvanta/ssh/ForwardingChannelFactory.hpp"

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace common::nio {
class ServerSocketChannel;
class SocketChannel;
} // namespace common::nio

namespace orvanta::ssh {

class ChannelNG;
class Connection;
class SocketForwardingChannel;
class SshContext;

class SocketListeningForwardingChannelFactoryImpl : public ForwardingChannelFactory,
                                                    public orvanta::nio::ClientAcceptor,
                                                    public std::enable_shared_from_this<SocketListeningForwardingChannelFactoryImpl> {
public:
    // The open tunnels of one forward. Once killed it records nothing more, and
    // a channel whose open completes after that is closed at once.
    class ActiveTunnelManager final : public common::ssh::ChannelEventListener {
    public:
        void onChannelOpen(const std::shared_ptr<common::ssh::Channel>& channel) override;
        void onChannelClose(const std::shared_ptr<common::ssh::Channel>& channel) override;
        // Closes every listed channel in list order and clears the list.
        void killAllTunnels();
        std::size_t size() const;

    private:
        mutable std::mutex mutex_;
        std::vector<std::shared_ptr<common::ssh::Channel>> tunnels_;
        bool shutdown_ = false;
    };

    SocketListeningForwardingChannelFactoryImpl();
    ~SocketListeningForwardingChannelFactoryImpl() override;

    // Binds the listener with the context's backlog and registers it for
    // accept readiness. IOException, with the listener closed.
    std::shared_ptr<common::forwarding::ForwardingHandle> bindInterface(
        const std::shared_ptr<const common::forwarding::ForwardingRequest>& request,
        const std::shared_ptr<ConnectionProtocol>& connectionProtocol, const std::string& channelType) override;

    // One accepted socket per call; true once the listener is closed.
    bool finishAccept(const std::shared_ptr<common::nio::SelectionKey>& key,
                      const std::shared_ptr<orvanta::nio::ListeningInterface>& listeningInterface) override;

    void stopAccepting();
    // stopAccepting, then every tunnel closed; the flag has no effect.
    void stopListening(bool flag);

    const std::shared_ptr<ActiveTunnelManager>& getTunnels() const noexcept { return tunnels_; }
    const std::shared_ptr<const common::forwarding::ForwardingRequest>& getRequest() const noexcept { return request_; }
    const common::net::SocketAddress& getBoundAddress() const noexcept { return boundAddress_; }
    std::shared_ptr<common::nio::ServerSocketChannel> getListeningSocket() const;

protected:
    virtual common::net::SocketAddress createAddress(const common::forwarding::ForwardingRequest& request) = 0;
    virtual std::shared_ptr<SocketForwardingChannel> createChannel(
        const std::string& channelType, const std::shared_ptr<Connection>& connection,
        const std::shared_ptr<const common::forwarding::ForwardingRequest>& request,
        std::shared_ptr<common::nio::SocketChannel> socket, SshContext& context) = 0;
    virtual std::shared_ptr<common::forwarding::ForwardingHandle> createHandle() = 0;
    // A new listening socket bound to the address.
    virtual std::shared_ptr<common::nio::ServerSocketChannel> createSocketChannel(
        const common::net::SocketAddress& address, int backlog) = 0;
    virtual void onAccept(common::nio::SocketChannel& socket) = 0;

    SshContext* context() const;

private:
    mutable std::mutex mutex_; // a leaf: the listener and the protocol
    std::shared_ptr<common::nio::ServerSocketChannel> listener_;
    std::weak_ptr<ConnectionProtocol> protocol_;
    std::shared_ptr<const common::forwarding::ForwardingRequest> request_;
    common::net::SocketAddress boundAddress_;
    std::string channelType_;
    const std::shared_ptr<ActiveTunnelManager> tunnels_;
};

// The TCP listener.
class TCPSocketListeningForwardingChannelFactoryImpl : public SocketListeningForwardingChannelFactoryImpl {
protected:
    // The request's bind address (resolved here) and port.
    common::net::SocketAddress createAddress(const common::forwarding::ForwardingRequest& request) override;
    std::shared_ptr<common::nio::ServerSocketChannel> createSocketChannel(const common::net::SocketAddress& address,
                                                                          int backlog) override;
    // The port as bound, so that port 0 reports the one chosen.
    std::shared_ptr<common::forwarding::ForwardingHandle> createHandle() override;
    // Keep-alive and no-delay as the context says.
    void onAccept(common::nio::SocketChannel& socket) override;
};

// The Unix-domain socket listener: the request's bind path, or a temporary
// socket in a private directory made for it. The socket file it bound is
// removed again on close, when the connection ends and at the latest at
// process exit; a file that was there before, or that replaced it since, stays.
class UnixDomainSocketForwardingChannelFactory : public SocketListeningForwardingChannelFactoryImpl {
public:
    explicit UnixDomainSocketForwardingChannelFactory(common::forwarding::ForwardingRequest::ForwardingType type);
    ~UnixDomainSocketForwardingChannelFactory() override;

    common::forwarding::ForwardingRequest::ForwardingType getType() const noexcept { return type_; }
    // Removes the socket file this listener bound, if the path still names
    // it, and a temporary socket's directory; once.
    void removeSocketFiles();

protected:
    common::net::SocketAddress createAddress(const common::forwarding::ForwardingRequest& request) override;
    std::shared_ptr<common::nio::ServerSocketChannel> createSocketChannel(const common::net::SocketAddress& address,
                                                                          int backlog) override;
    std::shared_ptr<common::forwarding::ForwardingHandle> createHandle() override;
    void onAccept(common::nio::SocketChannel& socket) override;

private:
    struct SocketFiles; // shared with the exit hook
    // Registers the exit hook once.
    void removeAtExit();

    const common::forwarding::ForwardingRequest::ForwardingType type_;
    const std::shared_ptr<SocketFiles> files_;
};

// Socket files for Unix-domain forwarding: temporary addresses, and removal by identity.
class UnixDomainSockets {
public:
    // "vrex-forward.sock" in a new directory "vrex-forward-XXXXXX" (mode 0700)
    // under the temporary directory. A runtime error, not an I/O error, whose
    // nested cause is the I/O error, when the directory cannot be made.
    static common::net::SocketAddress createTemporayAddress();
    // Unlinks the path only while it names that socket (device and inode as
    // bound); whether it did.
    static bool removeIfSame(const std::string& socketPath, dev_t device, ino_t inode);
};

} // namespace orvanta::ssh
