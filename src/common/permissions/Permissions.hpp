#pragma once
// The base of the permission-carrying policies: a 64-bit mask of granted permissions,
// or a custom check that decides in its place.
#include "common/policy/Policy.hpp"

#include <any>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

namespace common::ssh { class SshConnection; }

namespace common::permissions {

class Permissions : public common::policy::Policy {
public:
    // One permission; the enumerations of the policies implement it with one
    // object per constant, compared by identity.
    class Permission {
    public:
        virtual ~Permission() = default;
        virtual int32_t nativeMask() const = 0;
    };

    // Decides every check in place of the mask when a policy has one.
    class PermissionCheck {
    public:
        virtual ~PermissionCheck() = default;
        virtual bool check(common::ssh::SshConnection* connection, const Permission& permission,
                           std::span<const std::any> args) = 0;
    };

    // The base of every policy builder of a Permissions subclass.
    class AbstractPermissionBuilder {
    public:
        virtual ~AbstractPermissionBuilder() = default;

        // Adds to the insertion-ordered set (a permission already there stays where
        // it is); IllegalArgumentException for a null or a repeated permission within
        // one call, before anything is added.
        AbstractPermissionBuilder& addPermissions(std::initializer_list<const Permission*> permissions);
        template <class... P>
        AbstractPermissionBuilder& addPermissions(const Permission& first, const P&... rest) {
            return addPermissions({&first, static_cast<const Permission*>(&rest)...});
        }
        AbstractPermissionBuilder& withPermissionCheck(std::shared_ptr<PermissionCheck> check);

        const std::vector<const Permission*>& getPermissions() const noexcept { return permissions_; }
        const std::shared_ptr<PermissionCheck>& getPermissionCheck() const noexcept { return check_; }

    private:
        std::vector<const Permission*> permissions_;
        std::shared_ptr<PermissionCheck> check_;
    };

    // Nothing granted, no custom check.
    Permissions() = default;
    // The OR of the builder's masks, each widened with its sign; the builder's check.
    explicit Permissions(const AbstractPermissionBuilder& builder);
    ~Permissions() override = default;

    // The custom check's answer when there is one, else whether the permission's
    // mask (sign-widened) shares a bit with the granted mask. The connection and the
    // arguments matter only to a custom check.
    bool check(common::ssh::SshConnection* connection, const Permission& permission,
               std::span<const std::any> args = {}) const;
    // check for each in order, true at the first that passes; false for none.
    bool checkAny(common::ssh::SshConnection* connection, std::span<const Permission* const> permissions,
                  std::span<const std::any> args = {}) const;
    bool checkAny(common::ssh::SshConnection* connection, std::initializer_list<const Permission*> permissions,
                  std::span<const std::any> args = {}) const {
        return checkAny(connection, std::span<const Permission* const>(permissions.begin(), permissions.size()),
                        args);
    }

    int64_t getPermissionMask() const noexcept { return mask_; }

protected:
    // For subclasses whose defaults grant something.
    explicit Permissions(int64_t mask) noexcept : mask_(mask) {}

private:
    std::shared_ptr<PermissionCheck> check_;
    int64_t mask_ = 0;
};

} // namespace common::permissions
