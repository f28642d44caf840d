/*
 * Decides whether a forward may listen or connect, from permission bits first and a validator
 * second. validate turns everyone away who holds none of the three permissions, then splits by
 * role and protocol: a CONNECT and a Unix-socket BIND end at the validator, a TCP BIND in
 * validateTcpBind, which weighs the bind address against TCP and GATEWAY. The default validator
 * keeps a locked allow list that grantForwarding and revokeForwarding change while the policy is
 * in use. A validator supplied through the builder takes its place, and the policy then has no
 * list to edit.
 */
#include "common/forwarding/ForwardingPolicy.hpp"

#include "common/logger/Log.hpp"
#include "common/net/Resolver.hpp"
#include "common/net/SocketAddress.hpp"
#include "common/util/Errors.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <utility>

namespace common::forwarding {
namespace {

using common::logger::Log;
using Permission = common::permissions::Permissions::Permission;
using Role = ForwardingRequest::ForwardingRole;

// 127/8, ::1, and 127/8 mapped into IPv6.
bool isLoopback(const common::net::SocketAddress& address) {
    const sockaddr* raw = address.get();
    if (raw->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(raw);
        return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    }
    if (raw->sa_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6*>(raw)->sin6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&in6)) return true;
        // A mapped address carries its IPv4 part in bytes 12 to 15, so byte 12 is the first octet,
        // 127 in ::ffff:127.0.0.1.
        return IN6_IS_ADDR_V4MAPPED(&in6) && in6.s6_addr[12] == 127;
    }
    return false;
}

// The explicit all-interfaces request, judged without a name lookup.
bool isWildcard(const std::string& address) {
    return address.empty() || address == "*" || address == "0.0.0.0" || address == "::";
}

} // namespace

// Each mask is a separate bit, so the permissions can be held in any mix; the ordinal is the
// position in values().
const ForwardingPolicy::ForwardingPermission ForwardingPolicy::ForwardingPermission::TCP{0, "TCP", 1};
const ForwardingPolicy::ForwardingPermission ForwardingPolicy::ForwardingPermission::GATEWAY{1, "GATEWAY", 2};
const ForwardingPolicy::ForwardingPermission ForwardingPolicy::ForwardingPermission::UNIX_DOMAIN_SOCKET{
    2, "UNIX_DOMAIN_SOCKET", 8};

std::span<const ForwardingPolicy::ForwardingPermission* const> ForwardingPolicy::ForwardingPermission::values() noexcept {
    static const std::array<const ForwardingPermission*, 3> all{&TCP, &GATEWAY, &UNIX_DOMAIN_SOCKET};
    return all;
}

bool ForwardingPolicy::DefaultForwardingValidator::validate(ForwardingRequest::ForwardingType /*type*/,
                                                            const ForwardingRequest& request, Role role) {
    if (role != Role::CONNECT) return true;
    std::scoped_lock lock(mutex_);
    // An empty list admits every destination, so the first entry granted narrows the policy to
    // that entry.
    if (allowed_.empty()) return true;
    if (request.protocol() == ForwardingRequest::Protocol::TCP) {
        const std::string& host = request.destinationAddress();
        // For destination db port 5432 either "db:5432" or "db:*" is enough. The host is compared
        // as text, with no name lookup.
        return allowed_.count(host + ":" + std::to_string(request.destinationPort())) != 0 ||
               allowed_.count(host + ":*") != 0;
    }
    return allowed_.count(request.destinationPath()) != 0;
}

void ForwardingPolicy::DefaultForwardingValidator::grantForwarding(const std::string& entry) {
    std::scoped_lock lock(mutex_);
    allowed_.insert(entry);
}

void ForwardingPolicy::DefaultForwardingValidator::revokeForwarding(const std::string& entry) {
    std::scoped_lock lock(mutex_);
    allowed_.erase(entry);
}

ForwardingPolicy::ForwardingPolicyBuilder& ForwardingPolicy::ForwardingPolicyBuilder::withValidator(
    std::shared_ptr<ForwardingValidator> validator) {
    validator_ = std::move(validator);
    return *this;
}

std::shared_ptr<ForwardingPolicy> ForwardingPolicy::ForwardingPolicyBuilder::build() const {
    return std::make_shared<ForwardingPolicy>(*this);
}

// Both members point to one validator. The cast reads validator_, which works because the header
// declares it before defaultValidator_.
ForwardingPolicy::ForwardingPolicy()
    : validator_(std::make_shared<DefaultForwardingValidator>()),
      defaultValidator_(std::static_pointer_cast<DefaultForwardingValidator>(validator_)) {}

namespace {

// Any permission given brings TCP with it.
common::permissions::Permissions::AbstractPermissionBuilder withTcpBit(
    const ForwardingPolicy::ForwardingPolicyBuilder& builder) {
    // The bit goes into a copy because the caller's builder is const and may be used again. A
    // builder holding only UNIX_DOMAIN_SOCKET yields a policy with that and TCP; an empty one
    // stays empty.
    common::permissions::Permissions::AbstractPermissionBuilder copy;
    for (const Permission* permission : builder.getPermissions()) copy.addPermissions({permission});
    if (!builder.getPermissions().empty()) copy.addPermissions({&ForwardingPolicy::ForwardingPermission::TCP});
    if (builder.getPermissionCheck()) copy.withPermissionCheck(builder.getPermissionCheck());
    return copy;
}

} // namespace

ForwardingPolicy::ForwardingPolicy(const ForwardingPolicyBuilder& builder)
    : Permissions(withTcpBit(builder)),
      maxWindow_(builder.getForwardingMaxWindowSize()),
      minWindow_(builder.getForwardingMinWindowSize()),
      maxPacket_(builder.getForwardingMaxPacketSize()) {
    if (builder.getValidator()) {
        // defaultValidator_ stays null here, which is how grantForwarding and revokeForwarding
        // recognise a replaced validator.
        validator_ = builder.getValidator();
    } else {
        defaultValidator_ = std::make_shared<DefaultForwardingValidator>();
        validator_ = defaultValidator_;
    }
}

bool ForwardingPolicy::validate(common::ssh::SshConnection* connection, Role role,
                                ForwardingRequest::ForwardingType type, const ForwardingRequest& request) const {
    using P = ForwardingPermission;
    if (!checkAny(connection, {&P::TCP, &P::GATEWAY, &P::UNIX_DOMAIN_SOCKET})) return false;
    // Any one of the three permissions is enough for a CONNECT, whatever its protocol; the
    // destination is left to the validator.
    if (role == Role::CONNECT) return validator_->validate(type, request, Role::CONNECT);
    if (request.protocol() == ForwardingRequest::Protocol::DOMAIN_SOCKETS) {
        if (!check(connection, P::UNIX_DOMAIN_SOCKET)) return false;
        return validator_->validate(type, request, Role::BIND);
    }
    return validateTcpBind(connection, request);
}

bool ForwardingPolicy::validateTcpBind(common::ssh::SshConnection* connection, const ForwardingRequest& request) const {
    using P = ForwardingPermission;
    if (!checkAny(connection, {&P::TCP, &P::GATEWAY})) return false;
    const std::string& address = request.bindAddress();
    // Tested before the lookup, so these texts never reach the resolver and TCP alone does not
    // admit them.
    if (isWildcard(address)) return check(connection, P::GATEWAY);
    if (check(connection, P::TCP)) {
        try {
            const auto addresses = common::net::resolve(address, 0);
            // Only the first resolved address counts. An empty result or a first address outside
            // loopback falls through to the GATEWAY check below.
            if (!addresses.empty() && isLoopback(addresses.front())) return true;
        } catch (const common::util::IOException&) {
            // An unknown name and a resolver that could not answer alike.
            Log::error("Failed to determine local forwarding originators interface {}", address);
            // Returns at once, so a failed lookup is refused even when GATEWAY is held. Without
            // TCP no lookup takes place and GATEWAY alone decides.
            return false;
        }
    }
    return check(connection, P::GATEWAY);
}

void ForwardingPolicy::grantForwarding(const std::string& entry) {
    // Checked first because the pointer is null when the builder brought its own validator.
    if (!defaultValidator_) throw common::util::IllegalStateException("The policy has a validator of its own.");
    defaultValidator_->grantForwarding(entry);
}

void ForwardingPolicy::revokeForwarding(const std::string& entry) {
    if (!defaultValidator_) throw common::util::IllegalStateException("The policy has a validator of its own.");
    defaultValidator_->revokeForwarding(entry);
}

} // namespace common::forwarding
