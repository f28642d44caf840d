#pragma once
// The immutable description of one port or socket forward: what is listened
// on (the bind side) and what is connected to (the destination side), over TCP
// or over Unix-domain sockets.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace common::forwarding {

// Immutable once built; read from any thread. Requests have no value
// equality: endpoints are compared only through ForwardingHandle::conflicts.
class ForwardingRequest {
public:
    // LOCAL: this side listens; REMOTE: the peer listens.
    enum class ForwardingType { LOCAL, REMOTE };
    // The step a policy is asked about: the listening end, or a destination.
    enum class ForwardingRole { BIND, CONNECT };
    enum class Protocol { TCP, DOMAIN_SOCKETS };

    // Holds each value only once a setter gave it; build derives the rest.
    class ForwardingRequestBuilder {
    public:
        ForwardingRequestBuilder() = default;

        ForwardingRequestBuilder& withProtocol(Protocol protocol);
        ForwardingRequestBuilder& withBindAddress(std::string address);
        ForwardingRequestBuilder& withBindPort(int32_t port);
        ForwardingRequestBuilder& withBindPath(std::string path);
        ForwardingRequestBuilder& withDestination(std::string host, int32_t port);
        ForwardingRequestBuilder& withDestinationAddress(std::string address);
        ForwardingRequestBuilder& withDestinationPort(int32_t port);
        ForwardingRequestBuilder& withDestinationPath(std::string path);

        // IllegalStateException "No protocol set or derived." when no protocol
        // was set and none of the six values was given.
        std::shared_ptr<const ForwardingRequest> build() const;

    private:
        friend class ForwardingRequest;
        std::optional<Protocol> protocol_;
        std::optional<std::string> bindAddress_;
        std::optional<int32_t> bindPort_;
        std::optional<std::string> bindPath_;
        std::optional<std::string> destinationAddress_;
        std::optional<int32_t> destinationPort_;
        std::optional<std::string> destinationPath_;
    };

    // The protocol as set, or derived: a bind path, then a destination path
    // give DOMAIN_SOCKETS, any address or port TCP. TCP fills "127.0.0.1" and
    // port 0 where absent and drops the paths; DOMAIN_SOCKETS keeps the paths
    // as given and drops addresses and ports.
    explicit ForwardingRequest(const ForwardingRequestBuilder& builder);

    // TCP, bind "127.0.0.1" port 0, destination host:port.
    static std::shared_ptr<const ForwardingRequest> ofTcpDestination(std::string host, int32_t port);
    // DOMAIN_SOCKETS with only the destination path.
    static std::shared_ptr<const ForwardingRequest> ofDomainSocketDestination(std::string path);

    // The key under which a connection keeps its forwards of the type; unique
    // among the connection's property keys.
    static std::string key(ForwardingType type);
    static const char* name(ForwardingType type) noexcept;
    static const char* name(ForwardingRole role) noexcept;
    static const char* name(Protocol protocol) noexcept;

    Protocol protocol() const noexcept { return protocol_; }
    // Each IllegalStateException with its own text when the value is absent.
    const std::string& bindAddress() const;
    int32_t bindPort() const;
    const std::string& bindPath() const;
    const std::string& destinationAddress() const;
    int32_t destinationPort() const;
    const std::string& destinationPath() const;

    // The optional values as held, for callers that test before reading.
    const std::optional<std::string>& getBindAddress() const noexcept { return bindAddress_; }
    const std::optional<int32_t>& getBindPort() const noexcept { return bindPort_; }
    const std::optional<std::string>& getBindPath() const noexcept { return bindPath_; }
    const std::optional<std::string>& getDestinationAddress() const noexcept { return destinationAddress_; }
    const std::optional<int32_t>& getDestinationPort() const noexcept { return destinationPort_; }
    const std::optional<std::string>& getDestinationPath() const noexcept { return destinationPath_; }

    // DOMAIN_SOCKETS always; TCP when the bind address is "0.0.0.0" or "::"
    // as written.
    bool bindAll() const;
    // The bind path or "?"; for TCP address ":" port.
    std::string bindName() const;
    // "[TCP] a:p -> d:q" or "[UDS] path -> path"; "*" for an absent text.
    std::string toString() const;

private:
    Protocol protocol_;
    std::optional<std::string> bindAddress_;
    std::optional<int32_t> bindPort_;
    std::optional<std::string> bindPath_;
    std::optional<std::string> destinationAddress_;
    std::optional<int32_t> destinationPort_;
    std::optional<std::string> destinationPath_;
};

} // namespace common::forwarding
