#pragma once
// Whether a forward may be started or a forwarded connection made, and the
// window and packet sizes of forwarding channels.
#include "common/forwarding/ForwardingRequest.hpp"
#include "common/permissions/Permissions.hpp"
#include "common/util/UnsignedInteger32.hpp"

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>

namespace common::ssh { class SshConnection; }

namespace common::forwarding {

// validate only reads the policy and runs on many threads at once; the mask
// and sizes are fixed after construction, the allow list has its own lock.
class ForwardingPolicy : public common::permissions::Permissions {
public:
    // TCP 1 (loopback listeners), GATEWAY 2 (any other address),
    // UNIX_DOMAIN_SOCKET 8; one object per constant.
    class ForwardingPermission final : public Permission {
    public:
        static const ForwardingPermission TCP;
        static const ForwardingPermission GATEWAY;
        static const ForwardingPermission UNIX_DOMAIN_SOCKET;
        static std::span<const ForwardingPermission* const> values() noexcept;

        int32_t ordinal() const noexcept { return ordinal_; }
        const char* name() const noexcept { return name_; }
        int32_t nativeMask() const override { return mask_; }

    private:
        constexpr ForwardingPermission(int32_t ordinal, const char* name, int32_t mask) noexcept
            : ordinal_(ordinal), name_(name), mask_(mask) {}
        int32_t ordinal_;
        const char* name_;
        int32_t mask_;
    };

    // Asked after the permission checks.
    class ForwardingValidator {
    public:
        virtual ~ForwardingValidator() = default;
        virtual bool validate(ForwardingRequest::ForwardingType type, const ForwardingRequest& request,
                              ForwardingRequest::ForwardingRole role) = 0;
    };

    // Allows every BIND; a CONNECT when the allow list is empty or holds the
    // destination as "host:port", "host:*" or the destination path.
    class DefaultForwardingValidator final : public ForwardingValidator {
    public:
        bool validate(ForwardingRequest::ForwardingType type, const ForwardingRequest& request,
                      ForwardingRequest::ForwardingRole role) override;
        void grantForwarding(const std::string& entry);
        void revokeForwarding(const std::string& entry);

    private:
        std::mutex mutex_;
        std::set<std::string> allowed_; // under mutex_
    };

    class ForwardingPolicyBuilder : public AbstractPermissionBuilder {
    public:
        ForwardingPolicyBuilder() = default;

        // The base's rules; returns this builder so that build follows.
        ForwardingPolicyBuilder& addPermissions(std::initializer_list<const Permission*> permissions) {
            AbstractPermissionBuilder::addPermissions(permissions);
            return *this;
        }
        template <class... P>
        ForwardingPolicyBuilder& addPermissions(const Permission& first, const P&... rest) {
            AbstractPermissionBuilder::addPermissions(first, rest...);
            return *this;
        }
        // Replaces the default validator.
        ForwardingPolicyBuilder& withValidator(std::shared_ptr<ForwardingValidator> validator);

        std::shared_ptr<ForwardingPolicy> build() const;

        const std::shared_ptr<ForwardingValidator>& getValidator() const noexcept { return validator_; }
        const common::util::UnsignedInteger32& getForwardingMaxWindowSize() const noexcept { return maxWindow_; }
        const common::util::UnsignedInteger32& getForwardingMinWindowSize() const noexcept { return minWindow_; }
        int32_t getForwardingMaxPacketSize() const noexcept { return maxPacket_; }

    private:
        std::shared_ptr<ForwardingValidator> validator_;
        common::util::UnsignedInteger32 maxWindow_{327680};
        common::util::UnsignedInteger32 minWindow_{32768};
        int32_t maxPacket_ = 65536;
    };

    // Grants nothing: every validate is false.
    ForwardingPolicy();
    // The builder's permissions, plus TCP when it holds any.
    explicit ForwardingPolicy(const ForwardingPolicyBuilder& builder);

    // BIND of a Unix socket: UNIX_DOMAIN_SOCKET and the validator. BIND over
    // TCP: "", "*", "0.0.0.0" and "::" need GATEWAY; other addresses pass with
    // TCP when they resolve here to a loopback address first, else need
    // GATEWAY; an address that does not resolve is refused. CONNECT: the
    // validator. Nothing passes without one of the three permissions.
    bool validate(common::ssh::SshConnection* connection, ForwardingRequest::ForwardingRole role,
                  ForwardingRequest::ForwardingType type, const ForwardingRequest& request) const;

    const common::util::UnsignedInteger32& getForwardingMaxWindowSize() const noexcept { return maxWindow_; }
    const common::util::UnsignedInteger32& getForwardingMinWindowSize() const noexcept { return minWindow_; }
    int32_t getForwardingMaxPacketSize() const noexcept { return maxPacket_; }

    // One entry of the default validator's allow list ("host:port",
    // "host:*" or a path). IllegalStateException when a builder replaced the
    // default validator.
    void grantForwarding(const std::string& entry);
    void revokeForwarding(const std::string& entry);

    const std::shared_ptr<ForwardingValidator>& getValidator() const noexcept { return validator_; }

private:
    bool validateTcpBind(common::ssh::SshConnection* connection, const ForwardingRequest& request) const;

    std::shared_ptr<ForwardingValidator> validator_;
    std::shared_ptr<DefaultForwardingValidator> defaultValidator_;
    common::util::UnsignedInteger32 maxWindow_{327680};
    common::util::UnsignedInteger32 minWindow_{32768};
    int32_t maxPacket_ = 65536;
};

} // namespace common::forwarding
