/*
 * Collects permissions in a builder, folds them into a 64-bit mask and answers checks against that
 * mask. The constructor copies the builder's state, so later builder changes do not reach a
 * finished object. A custom check, when present, takes over in check, and so in checkAny too.
 */
#include "common/permissions/Permissions.hpp"

#include "common/util/Errors.hpp"

#include <algorithm>

namespace common::permissions {

using common::util::IllegalArgumentException;

Permissions::AbstractPermissionBuilder&
Permissions::AbstractPermissionBuilder::addPermissions(std::initializer_list<const Permission*> permissions) {
    // The whole list is tested before permissions_ is touched, so a throw leaves the builder as it
    // was. The search covers only entries before the current one: {A, B, A} throws at the third.
    for (auto it = permissions.begin(); it != permissions.end(); ++it) {
        if (*it == nullptr) throw IllegalArgumentException("Null permission");
        if (std::find(permissions.begin(), it, *it) != it) throw IllegalArgumentException("Duplicate permission");
    }
    for (const Permission* p : permissions)
        if (std::find(permissions_.begin(), permissions_.end(), p) == permissions_.end()) permissions_.push_back(p);
    return *this;
}

Permissions::AbstractPermissionBuilder&
Permissions::AbstractPermissionBuilder::withPermissionCheck(std::shared_ptr<PermissionCheck> check) {
    check_ = std::move(check);
    return *this;
}

Permissions::Permissions(const AbstractPermissionBuilder& builder) : check_(builder.getPermissionCheck()) {
    // Sign widening makes a mask of 0x80000000 set bits 31 to 63; check widens the same way, so
    // the two agree.
    for (const Permission* p : builder.getPermissions()) mask_ |= static_cast<int64_t>(p->nativeMask());
}

bool Permissions::check(common::ssh::SshConnection* connection, const Permission& permission,
                        std::span<const std::any> args) const {
    if (check_) return check_->check(connection, permission, args);
    // One shared bit is enough: a permission of 0x3000 passes when only 0x1000 is granted. A
    // permission whose mask is 0 never passes here.
    return (static_cast<int64_t>(permission.nativeMask()) & mask_) != 0;
}

bool Permissions::checkAny(common::ssh::SshConnection* connection, std::span<const Permission* const> permissions,
                           std::span<const std::any> args) const {
    // Null entries are skipped, and later permissions are not checked once one passes.
    for (const Permission* p : permissions)
        if (p && check(connection, *p, args)) return true;
    return false;
}

} // namespace common::permissions
