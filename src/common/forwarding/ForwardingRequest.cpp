/*
 * Describes one forward as an immutable value. The builder records which values were given, and
 * the constructor settles the protocol first and then copies only the fields that belong to it, so
 * a request never mixes ports with socket paths. The plain accessors throw on an absent value,
 * while bindName and toString put a placeholder in its place and can be used on any request.
 */
#include "common/forwarding/ForwardingRequest.hpp"

#include "common/util/Errors.hpp"

#include <utility>

namespace common::forwarding {
namespace {

using common::util::IllegalStateException;

// The result refers into the optional itself, so the strings the accessors return live only as
// long as the request.
template <class T>
const T& required(const std::optional<T>& value, const char* message) {
    if (!value) throw IllegalStateException(message);
    return *value;
}

// The order decides mixed input: a protocol that was set wins over everything, and a path wins
// over addresses and ports. A bind path given with destination port 22 therefore yields
// DOMAIN_SOCKETS, and the constructor drops the 22.
ForwardingRequest::Protocol deriveProtocol(const std::optional<ForwardingRequest::Protocol>& set, bool bindPath,
                                           bool destinationPath, bool tcpValue) {
    if (set) return *set;
    if (bindPath || destinationPath) return ForwardingRequest::Protocol::DOMAIN_SOCKETS;
    if (tcpValue) return ForwardingRequest::Protocol::TCP;
    throw IllegalStateException("No protocol set or derived.");
}

} // namespace

using Builder = ForwardingRequest::ForwardingRequestBuilder;

Builder& Builder::withProtocol(Protocol protocol) {
    protocol_ = protocol;
    return *this;
}
Builder& Builder::withBindAddress(std::string address) {
    bindAddress_ = std::move(address);
    return *this;
}
Builder& Builder::withBindPort(int32_t port) {
    bindPort_ = port;
    return *this;
}
Builder& Builder::withBindPath(std::string path) {
    bindPath_ = std::move(path);
    return *this;
}
Builder& Builder::withDestination(std::string host, int32_t port) {
    destinationAddress_ = std::move(host);
    destinationPort_ = port;
    return *this;
}
Builder& Builder::withDestinationAddress(std::string address) {
    destinationAddress_ = std::move(address);
    return *this;
}
Builder& Builder::withDestinationPort(int32_t port) {
    destinationPort_ = port;
    return *this;
}
Builder& Builder::withDestinationPath(std::string path) {
    destinationPath_ = std::move(path);
    return *this;
}

// The request copies what it needs, so the builder stays usable and later setters do not reach
// requests already built.
std::shared_ptr<const ForwardingRequest> Builder::build() const { return std::make_shared<ForwardingRequest>(*this); }

ForwardingRequest::ForwardingRequest(const ForwardingRequestBuilder& builder)
    : protocol_(deriveProtocol(builder.protocol_, builder.bindPath_.has_value(), builder.destinationPath_.has_value(),
                               builder.bindAddress_ || builder.bindPort_ || builder.destinationAddress_ ||
                                   builder.destinationPort_)) {
    // All four values are filled here, so the address and port accessors do not throw on a TCP
    // request. Bind port 0 conventionally asks the system for a free port, which is why the port
    // really in use is read from the handle.
    if (protocol_ == Protocol::TCP) {
        bindAddress_ = builder.bindAddress_.value_or("127.0.0.1");
        bindPort_ = builder.bindPort_.value_or(0);
        destinationAddress_ = builder.destinationAddress_.value_or("127.0.0.1");
        destinationPort_ = builder.destinationPort_.value_or(0);
    } else {
        // Either path may stay absent, and both do when DOMAIN_SOCKETS was set with no path.
        // Callers test getBindPath before bindPath, as ForwardingHandle::conflicts does.
        bindPath_ = builder.bindPath_;
        destinationPath_ = builder.destinationPath_;
    }
}

std::shared_ptr<const ForwardingRequest> ForwardingRequest::ofTcpDestination(std::string host, int32_t port) {
    return ForwardingRequestBuilder().withDestination(std::move(host), port).build();
}

std::shared_ptr<const ForwardingRequest> ForwardingRequest::ofDomainSocketDestination(std::string path) {
    return ForwardingRequestBuilder().withDestinationPath(std::move(path)).build();
}

std::string ForwardingRequest::key(ForwardingType type) {
    // The class path keeps it apart from every other property key.
    return std::string("common.forwarding.ForwardingRequest.ForwardingType.") + name(type);
}

const char* ForwardingRequest::name(ForwardingType type) noexcept {
    // Here and in the two overloads below, whatever is not the first enumerator gets the second
    // name, so a new enumerator needs its own case.
    return type == ForwardingType::LOCAL ? "LOCAL" : "REMOTE";
}

const char* ForwardingRequest::name(ForwardingRole role) noexcept {
    return role == ForwardingRole::BIND ? "BIND" : "CONNECT";
}

const char* ForwardingRequest::name(Protocol protocol) noexcept {
    return protocol == Protocol::TCP ? "TCP" : "DOMAIN_SOCKETS";
}

const std::string& ForwardingRequest::bindAddress() const {
    return required(bindAddress_, "This forward has no address to bind.");
}
int32_t ForwardingRequest::bindPort() const { return required(bindPort_, "This forward has no port to bind."); }
const std::string& ForwardingRequest::bindPath() const { return required(bindPath_, "This forward has no local path."); }
const std::string& ForwardingRequest::destinationAddress() const {
    return required(destinationAddress_, "This forward has no local address.");
}
int32_t ForwardingRequest::destinationPort() const {
    return required(destinationPort_, "This forward has no destination port.");
}
const std::string& ForwardingRequest::destinationPath() const {
    return required(destinationPath_, "This forward has no remote path.");
}

bool ForwardingRequest::bindAll() const {
    if (protocol_ == Protocol::DOMAIN_SOCKETS) return true;
    return bindAddress_ && (*bindAddress_ == "0.0.0.0" || *bindAddress_ == "::");
}

std::string ForwardingRequest::bindName() const {
    // A temporary socket has no bind path yet, hence the "?".
    if (protocol_ == Protocol::DOMAIN_SOCKETS) return bindPath_.value_or("?");
    std::string name = bindAddress_.value_or("");
    if (bindPort_) name += ":" + std::to_string(*bindPort_);
    return name;
}

std::string ForwardingRequest::toString() const {
    if (protocol_ == Protocol::DOMAIN_SOCKETS)
        return "[UDS] " + bindPath_.value_or("*") + " -> " + destinationPath_.value_or("*");
    return "[TCP] " + bindAddress_.value_or("*") + ":" + std::to_string(bindPort_.value_or(0)) + " -> " +
           destinationAddress_.value_or("*") + ":" + std::to_string(destinationPort_.value_or(0));
}

} // namespace common::forwarding
