/*
 * Listens on a TCP port or a Unix-domain path and opens an SSH channel for each connection it
 * accepts. bindInterface stores the request, binds, registers the listener with the engine and
 * returns a handle; from then on accept events reach finishAccept, which joins the new socket to a
 * channel. The subclasses supply the address, the listening socket, the handle and the per-socket
 * setup. The open channels sit in a shared register, so closing the handle ends first the
 * listening and then the tunnels. The Unix-domain variant also tracks the files it created and
 * removes them on close, destruction or process exit.
 */
#include "orvanta/ssh/SocketListeningForwardingChannelFactoryImpl.hpp"

#include "common/logger/Log.hpp"
#include "common/nio/ServerSocketChannel.hpp"
#include "common/nio/SocketChannel.hpp"
#include "common/ssh/ChannelRequestFuture.hpp"
#include "common/util/Errors.hpp"
#include "common/util/ShutdownHooks.hpp"
#include "orvanta/nio/SshEngine.hpp"
#include "orvanta/ssh/ChannelNG.hpp"
#include "orvanta/ssh/ConnectionProtocol.hpp"
#include "orvanta/ssh/SocketForwardingChannel.hpp"
#include "orvanta/ssh/SshContext.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <utility>

namespace orvanta::ssh {

using common::forwarding::ForwardingHandle;
using common::forwarding::ForwardingRequest;
using common::logger::Log;

// ---- The tunnel register -----------------------------------------------------------

void SocketListeningForwardingChannelFactoryImpl::ActiveTunnelManager::onChannelOpen(
    const std::shared_ptr<common::ssh::Channel>& channel) {
    {
        // The lock ends before the late close below, so a close event that comes back into
        // onChannelClose on the same thread cannot deadlock on mutex_.
        std::scoped_lock lock(mutex_);
        // Testing and adding under one lock leaves no gap: a channel is either in the list that
        // killAllTunnels takes or sees shutdown_ and is closed here.
        if (!shutdown_) {
            tunnels_.push_back(channel);
            return;
        }
    }
    // Opened after the forward stopped: nobody would ever close it.
    if (channel) channel->close();
}

// Matches by pointer identity; a channel that was never registered changes nothing.
void SocketListeningForwardingChannelFactoryImpl::ActiveTunnelManager::onChannelClose(
    const std::shared_ptr<common::ssh::Channel>& channel) {
    std::scoped_lock lock(mutex_);
    // killAllTunnels has taken the whole list by now, so there is nothing to erase.
    if (shutdown_) return;
    tunnels_.erase(std::remove(tunnels_.begin(), tunnels_.end(), channel), tunnels_.end());
}

// Works on a private copy of the list: the closes run without mutex_, and close events they raise
// cannot disturb the loop.
void SocketListeningForwardingChannelFactoryImpl::ActiveTunnelManager::killAllTunnels() {
    std::vector<std::shared_ptr<common::ssh::Channel>> tunnels;
    {
        std::scoped_lock lock(mutex_);
        shutdown_ = true;
        tunnels.swap(tunnels_);
    }
    for (const auto& tunnel : tunnels) {
        // Caught per tunnel, so one failing close does not leave the remaining tunnels open.
        try {
            tunnel->close();
            // Bytes still waiting for a stalled socket would hold the close back for ever.
            if (const auto channel = std::dynamic_pointer_cast<ChannelNG>(tunnel); channel && !channel->isClosing())
                channel->close(true);
        } catch (...) {
            Log::debug("Tunnel close failed", std::current_exception());
        }
    }
}

// Counts the tunnels still registered; 0 after killAllTunnels, even while their closes are in
// progress.
std::size_t SocketListeningForwardingChannelFactoryImpl::ActiveTunnelManager::size() const {
    std::scoped_lock lock(mutex_);
    return tunnels_.size();
}

// ---- The listener --------------------------------------------------------------------

SocketListeningForwardingChannelFactoryImpl::SocketListeningForwardingChannelFactoryImpl()
    : tunnels_(std::make_shared<ActiveTunnelManager>()) {}

// Ends only the listening; unlike stopListening it does not kill the open tunnels. An exception
// leaving a destructor would terminate the process, hence the empty catch.
SocketListeningForwardingChannelFactoryImpl::~SocketListeningForwardingChannelFactoryImpl() {
    try {
        stopAccepting();
    } catch (...) {
    }
}

// Null until bindInterface has stored a listener. The caller gets its own reference, so the object
// outlives the lock.
std::shared_ptr<common::nio::ServerSocketChannel> SocketListeningForwardingChannelFactoryImpl::getListeningSocket() const {
    std::scoped_lock lock(mutex_);
    return listener_;
}

// protocol_ is a weak reference, so this answers null once the connection's protocol is gone;
// onAccept then uses its defaults.
SshContext* SocketListeningForwardingChannelFactoryImpl::context() const {
    std::shared_ptr<ConnectionProtocol> protocol;
    {
        std::scoped_lock lock(mutex_);
        protocol = protocol_.lock();
    }
    return protocol ? &protocol->getContext() : nullptr;
}

std::shared_ptr<ForwardingHandle> SocketListeningForwardingChannelFactoryImpl::bindInterface(
    const std::shared_ptr<const ForwardingRequest>& request, const std::shared_ptr<ConnectionProtocol>& connectionProtocol,
    const std::string& channelType) {
    {
        // Stored before the registration below, because finishAccept reads these fields on the
        // first accept event.
        std::scoped_lock lock(mutex_);
        request_ = request;
        protocol_ = connectionProtocol;
        channelType_ = channelType;
    }
    // Outside the try: when no address can be made there is no listener to close yet.
    boundAddress_ = createAddress(*request);
    std::shared_ptr<common::nio::ServerSocketChannel> listener;
    try {
        listener = createSocketChannel(boundAddress_, connectionProtocol->getContext().getBacklog());
        // With a non-blocking listener, accept in finishAccept can answer null instead of holding
        // up the thread that serves the events.
        listener->configureBlocking(false);
        {
            std::scoped_lock lock(mutex_);
            // Must precede registerAcceptor: an event may arrive as soon as the listener is
            // registered, and finishAccept gives up when listener_ is null.
            listener_ = listener;
        }
        auto engine = connectionProtocol->getContext().getEngine();
        if (!engine) engine = orvanta::nio::SshEngine::getDefaultInstance();
        engine->registerAcceptor(std::shared_ptr<orvanta::nio::ClientAcceptor>(shared_from_this()), listener);
        return createHandle();
    } catch (...) {
        // A failure after the bind must not leave the address taken, since the caller gets the
        // exception and no handle to close.
        if (listener) listener->close();
        throw;
    }
}

// The answer says whether the listener is gone: true when it is missing or closed, false while it
// is open. A client that fails is logged and its socket closed, but the answer stays false, so one
// bad connection does not end the listening.
bool SocketListeningForwardingChannelFactoryImpl::finishAccept(const std::shared_ptr<common::nio::SelectionKey>&,
                                                               const std::shared_ptr<orvanta::nio::ListeningInterface>&) {
    const auto listener = getListeningSocket();
    if (!listener) return true;
    std::shared_ptr<common::nio::SocketChannel> socket;
    try {
        socket = listener->accept();
        if (!socket) {
            Log::debug("FORWARDING accept event fired but no socket was accepted");
            return !listener->isOpen();
        }
        // The forwarding channel reads and writes from selector events and needs a socket that
        // never blocks.
        socket->configureBlocking(false);
        onAccept(*socket);
        std::shared_ptr<ConnectionProtocol> protocol;
        std::string channelType;
        {
            std::scoped_lock lock(mutex_);
            // This local reference keeps the protocol alive until openChannel has returned.
            protocol = protocol_.lock();
            channelType = channelType_;
        }
        if (!protocol) throw common::util::IOException("The connection has gone");
        auto channel = createChannel(channelType, protocol->getConnection(), request_, socket, protocol->getContext());
        // Added before openChannel, so that the register cannot miss the open event.
        channel->addEventListener(tunnels_);
        // Held weakly, so that the future's listener does not prolong the socket's life.
        std::weak_ptr<common::nio::SocketChannel> accepted = socket;
        // Covers an open that fails later, such as a refusal by the peer, which the catch below
        // cannot see.
        channel->getOpenFuture()->addFutureListener([accepted](common::ssh::RequestFuture& future) {
            if (future.isSuccess()) return;
            Log::debug("Channel could not be opened");
            if (const auto s = accepted.lock()) {
                try {
                    s->close();
                } catch (...) {
                }
            }
        });
        protocol->openChannel(channel);
    } catch (...) {
        Log::debug("Accept operation failed on " + (request_ ? request_->bindName() : std::string("?")),
                   std::current_exception());
        // Left open, the client would wait on a socket that nothing serves.
        if (socket) {
            try {
                socket->close();
            } catch (...) {
            }
        }
    }
    return !listener->isOpen();
}

// A failed close is logged rather than thrown, so stopListening still goes on to the tunnels.
// listener_ stays set, so later calls reach the same channel.
void SocketListeningForwardingChannelFactoryImpl::stopAccepting() {
    std::shared_ptr<common::nio::ServerSocketChannel> listener;
    {
        std::scoped_lock lock(mutex_);
        listener = listener_;
    }
    if (!listener) return;
    try {
        listener->close(); // cancels its keys on every accept thread
    } catch (...) {
        Log::error("Error closing listening socket", std::current_exception());
    }
}

// Accepting ends first so that few channels can still arrive; one already on its way is closed by
// onChannelOpen once the register is shut down. The flag has no effect.
void SocketListeningForwardingChannelFactoryImpl::stopListening(bool) {
    stopAccepting();
    tunnels_->killAllTunnels();
}

// ---- TCP ---------------------------------------------------------------------------------

namespace {

// Shares ownership of the factory, whose destructor closes the listener, so the forward lives at
// least as long as its handle.
class TcpListenerHandle final : public ForwardingHandle {
public:
    TcpListenerHandle(std::shared_ptr<SocketListeningForwardingChannelFactoryImpl> factory, int32_t port)
        : factory_(std::move(factory)), port_(port) {}
    std::string toString() const override {
        return "{LOCAL} : " + factory_->getRequest()->toString() + " @ " + std::to_string(port_);
    }
    std::optional<std::string> boundPath() const override { return std::nullopt; }
    std::optional<int32_t> boundPort() const override { return port_; }
    void close(bool) override { factory_->stopListening(true); }
    const std::shared_ptr<const ForwardingRequest>& request() const override { return factory_->getRequest(); }
    ForwardingRequest::ForwardingType type() const override { return ForwardingRequest::ForwardingType::LOCAL; }

private:
    const std::shared_ptr<SocketListeningForwardingChannelFactoryImpl> factory_;
    const int32_t port_;
};

// Differs from the TCP handle in having a path instead of a port, and in taking its type from the
// factory rather than being fixed to LOCAL.
class UnixListenerHandle final : public ForwardingHandle {
public:
    UnixListenerHandle(std::shared_ptr<UnixDomainSocketForwardingChannelFactory> factory, std::string path)
        : factory_(std::move(factory)), path_(std::move(path)) {}
    std::string toString() const override {
        return std::string("{") + ForwardingRequest::name(factory_->getType()) +
               "} : " + factory_->getRequest()->toString() + " @ " + path_;
    }
    std::optional<std::string> boundPath() const override { return path_; }
    std::optional<int32_t> boundPort() const override { return std::nullopt; }
    void close(bool) override {
        // The listener closes before its path disappears.
        factory_->stopListening(true);
        factory_->removeSocketFiles();
    }
    const std::shared_ptr<const ForwardingRequest>& request() const override { return factory_->getRequest(); }
    ForwardingRequest::ForwardingType type() const override { return factory_->getType(); }

private:
    const std::shared_ptr<UnixDomainSocketForwardingChannelFactory> factory_;
    const std::string path_;
};

} // namespace

common::net::SocketAddress TCPSocketListeningForwardingChannelFactoryImpl::createAddress(const ForwardingRequest& request) {
    return common::net::SocketAddress::resolve(request.bindAddress(), request.bindPort()).front();
}

std::shared_ptr<common::nio::ServerSocketChannel> TCPSocketListeningForwardingChannelFactoryImpl::createSocketChannel(
    const common::net::SocketAddress& address, int backlog) {
    return common::nio::ServerSocketChannel::open(address, backlog);
}

std::shared_ptr<ForwardingHandle> TCPSocketListeningForwardingChannelFactoryImpl::createHandle() {
    // The port is read from the bound socket, not from the request: for a request of port 0 the
    // system might pick 49153, and the handle then reports 49153.
    return std::make_shared<TcpListenerHandle>(shared_from_this(), getListeningSocket()->getLocalAddress().getPort());
}

void TCPSocketListeningForwardingChannelFactoryImpl::onAccept(common::nio::SocketChannel& socket) {
    if (Log::isDebugEnabled())
        Log::debug(getChannelType() + " TCP forwarding socket accepted from " + socket.getRemoteAddress().toString());
    const auto* ctx = context();
    // Both options default to on when the context is no longer reachable.
    socket.setKeepAlive(ctx ? ctx->getSocketOptionKeepAlive() : true);
    socket.setTcpNoDelay(ctx ? ctx->getSocketOptionTcpNoDelay() : true);
}

// ---- Unix-domain sockets -------------------------------------------------------------------

// What the listener put on the file system. The exit hook holds it too, so
// whichever of close, destruction and exit comes first removes it, once.
struct UnixDomainSocketForwardingChannelFactory::SocketFiles {
    std::mutex mutex;       // a leaf
    std::string socketPath; // as bound; empty before the bind and after the removal
    // Device and inode together identify the bound socket file; they mean something only while
    // socketPath is set.
    dev_t device = 0;
    ino_t inode = 0;
    std::string directory; // a temporary socket's private directory
    std::optional<common::util::ShutdownHooks::Id> hook;

    // The fields are emptied under the lock, so a second caller finds empty strings and does
    // nothing. The file system calls run after the lock is released. The socket goes first,
    // because rmdir fails on a directory that still holds it.
    void remove() {
        std::string path;
        std::string dir;
        dev_t dev = 0;
        ino_t ino = 0;
        {
            std::scoped_lock lock(mutex);
            path = std::exchange(socketPath, std::string());
            dir = std::exchange(directory, std::string());
            dev = device;
            ino = inode;
        }
        if (!path.empty()) UnixDomainSockets::removeIfSame(path, dev, ino);
        if (!dir.empty()) ::rmdir(dir.c_str()); // only when empty: what others put there stays
    }
};

UnixDomainSocketForwardingChannelFactory::UnixDomainSocketForwardingChannelFactory(ForwardingRequest::ForwardingType type)
    : type_(type), files_(std::make_shared<SocketFiles>()) {}

UnixDomainSocketForwardingChannelFactory::~UnixDomainSocketForwardingChannelFactory() {
    try {
        removeSocketFiles();
    } catch (...) {
    }
}

// Called once the directory exists and again after the bind; the second call finds the hook set
// and returns.
void UnixDomainSocketForwardingChannelFactory::removeAtExit() {
    {
        std::scoped_lock lock(files_->mutex);
        if (files_->hook) return;
    }
    try {
        // The hook captures files_ and not this, so it stays valid after the factory is destroyed.
        const auto id = common::util::ShutdownHooks::add([files = files_] { files->remove(); });
        std::scoped_lock lock(files_->mutex);
        files_->hook = id;
    } catch (const common::util::IllegalStateException&) {
        // Shutting down already: the handle's close still removes them.
    }
}

// A requested path is used as it stands; without one, a private directory is made to hold the
// socket.
common::net::SocketAddress UnixDomainSocketForwardingChannelFactory::createAddress(const ForwardingRequest& request) {
    if (request.getBindPath() && !request.getBindPath()->empty())
        return common::net::SocketAddress::fromPath(*request.getBindPath());
    auto address = UnixDomainSockets::createTemporayAddress();
    {
        std::scoped_lock lock(files_->mutex);
        // Recording the directory also marks the socket as temporary for createSocketChannel. For
        // /tmp/vrex-forward-Ab12Cd/vrex-forward.sock it is /tmp/vrex-forward-Ab12Cd.
        files_->directory = std::filesystem::path(address.getHostString()).parent_path().string();
    }
    // Hooked before the bind, so an exit in between still removes the directory.
    removeAtExit();
    return address;
}

std::shared_ptr<common::nio::ServerSocketChannel> UnixDomainSocketForwardingChannelFactory::createSocketChannel(
    const common::net::SocketAddress& address, int backlog) {
    // A path that exists already fails here (in use), so whatever was there is never ours.
    auto listener = common::nio::ServerSocketChannel::open(address, backlog);
    const std::string path = address.getHostString();
    bool temporary = false;
    {
        // The identity as bound: a file put at the path later is not ours to remove.
        struct stat st{};
        // lstat does not follow a symbolic link. If the check fails, socketPath stays empty and
        // remove() leaves the path alone.
        const bool bound = ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
        std::scoped_lock lock(files_->mutex);
        if (bound) {
            files_->socketPath = path;
            files_->device = st.st_dev;
            files_->inode = st.st_ino;
        }
        temporary = !files_->directory.empty();
    }
    removeAtExit();
    // Only a temporary socket is narrowed to its owner; one at a requested path keeps the mode it
    // was bound with.
    if (temporary && ::chmod(path.c_str(), 0600) != 0) {
        // Saved first, because close may overwrite errno.
        const int error = errno;
        // bindInterface has not received the listener yet and cannot close it on this failure.
        listener->close();
        throw common::util::IOException("chmod " + path + ": " + std::strerror(error));
    }
    return listener;
}

std::shared_ptr<ForwardingHandle> UnixDomainSocketForwardingChannelFactory::createHandle() {
    return std::make_shared<UnixListenerHandle>(
        std::static_pointer_cast<UnixDomainSocketForwardingChannelFactory>(shared_from_this()),
        getBoundAddress().getHostString());
}

void UnixDomainSocketForwardingChannelFactory::onAccept(common::nio::SocketChannel&) {
    Log::debug(getChannelType() + " UNIX domain socket forwarding socket accepted");
}

// May run repeatedly, from the handle's close and then the destructor: the hook id is taken out
// once, and remove() does nothing the second time.
void UnixDomainSocketForwardingChannelFactory::removeSocketFiles() {
    std::optional<common::util::ShutdownHooks::Id> hook;
    {
        std::scoped_lock lock(files_->mutex);
        hook = std::exchange(files_->hook, std::nullopt);
    }
    if (hook) {
        try {
            common::util::ShutdownHooks::remove(*hook);
        } catch (const common::util::IllegalStateException&) {
            // The exit hooks run now and remove them too.
        }
    }
    files_->remove();
}

common::net::SocketAddress UnixDomainSockets::createTemporayAddress() {
    const char* tmp = std::getenv("TMPDIR");
    // An unset and an empty TMPDIR both lead to /tmp.
    std::filesystem::path base = tmp && *tmp ? tmp : "/tmp";
    std::error_code ec;
    // The error is not examined here: if the base directory is unusable, mkdtemp fails and reports
    // it.
    std::filesystem::create_directories(base, ec);
    std::string pattern = (base / "vrex-forward-XXXXXX").string();
    // mkdtemp creates the directory and writes its unique name over the X characters, so pattern
    // holds the real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        const int error = errno;
        const common::util::IOException cause("mkdtemp " + pattern + ": " + std::strerror(error));
        try {
            // Thrown only to become the current exception, which throw_with_nested attaches to the
            // outer runtime_error.
            throw cause;
        } catch (...) {
            std::throw_with_nested(std::runtime_error(std::string("Could not create a temporary socket: ") + cause.what()));
        }
    }
    ::chmod(pattern.c_str(), 0700);
    // Only the directory exists at this point; binding creates the socket file.
    return common::net::SocketAddress::fromPath((std::filesystem::path(pattern) / "vrex-forward.sock").string());
}

// True only when this call removed the file. If the socket was bound as inode 812 and the path now
// leads to inode 907, the file stays and the answer is false, as it is for a path that no longer
// exists.
bool UnixDomainSockets::removeIfSame(const std::string& socketPath, dev_t device, ino_t inode) {
    struct stat st{};
    if (::lstat(socketPath.c_str(), &st) != 0) return false;
    if (!S_ISSOCK(st.st_mode) || st.st_dev != device || st.st_ino != inode) return false;
    return ::unlink(socketPath.c_str()) == 0;
}

} // namespace orvanta::ssh
