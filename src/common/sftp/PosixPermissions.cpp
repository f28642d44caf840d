/*
 * Converts between the nine permission bits, the "rwxr-x---" text and the octal text. A builder
 * gathers permissions without repeats from a string, a bit mask or a list, and the
 * PosixPermissions constructor copies them and folds them into one mask. The text forms are
 * computed from that mask, so the order in which permissions were added does not show in them.
 */
#include "common/sftp/PosixPermissions.hpp"

#include "common/util/Errors.hpp"

#include <algorithm>
#include <array>

namespace common::sftp {
namespace {

// Index i here, position i in LETTERS and the enumerator's value must agree, since the code pairs
// them by index.
constexpr std::array<PosixPermission, 9> ALL = {
    PosixPermission::OWNER_READ,  PosixPermission::OWNER_WRITE,  PosixPermission::OWNER_EXECUTE,
    PosixPermission::GROUP_READ,  PosixPermission::GROUP_WRITE,  PosixPermission::GROUP_EXECUTE,
    PosixPermission::OTHERS_READ, PosixPermission::OTHERS_WRITE, PosixPermission::OTHERS_EXECUTE,
};
constexpr std::string_view LETTERS = "rwxrwxrwx";

} // namespace

void PosixPermissions::PosixPermissionsBuilder::add(PosixPermission p) {
    if (std::find(permissions_.begin(), permissions_.end(), p) == permissions_.end()) permissions_.push_back(p);
}

PosixPermissions::PosixPermissionsBuilder&
PosixPermissions::PosixPermissionsBuilder::fromFileModeString(std::string_view mode) {
    // withBitmaskFlags and withPermissions add to what is there; this method replaces it.
    permissions_.clear();
    if (mode.size() != LETTERS.size()) throw util::IllegalArgumentException("Invalid mode");
    // The whole string is checked before the first add, so a bad character at the end leaves no
    // partial set behind.
    for (std::size_t i = 0; i < mode.size(); ++i)
        if (mode[i] != LETTERS[i] && mode[i] != '-') throw util::IllegalArgumentException("Invalid mode");
    for (std::size_t i = 0; i < mode.size(); ++i)
        if (mode[i] == LETTERS[i]) add(ALL[i]);
    return *this;
}

PosixPermissions::PosixPermissionsBuilder& PosixPermissions::PosixPermissionsBuilder::withBitmaskFlags(int64_t flags) {
    for (const PosixPermission p : ALL)
        if ((flags & toMask(p)) != 0) add(p);
    return *this;
}

PosixPermissions::PosixPermissionsBuilder&
PosixPermissions::PosixPermissionsBuilder::withPermissions(std::span<const PosixPermission> permissions) {
    for (const PosixPermission p : permissions) add(p);
    return *this;
}

PosixPermissions::PosixPermissionsBuilder&
PosixPermissions::PosixPermissionsBuilder::withPermissions(std::initializer_list<PosixPermission> permissions) {
    // The span views the list's temporary array, which outlives this call; nothing keeps the span.
    return withPermissions(std::span<const PosixPermission>(permissions.begin(), permissions.size()));
}

PosixPermissions::PosixPermissions(const PosixPermissionsBuilder& builder) : permissions_(builder.permissions()) {
    for (const PosixPermission p : permissions_) mask_ |= toMask(p);
}

int32_t PosixPermissions::toMask(PosixPermission permission) noexcept {
    // Relies on the enumerators running from 0 to 8: OWNER_READ gives 0400, and GROUP_EXECUTE,
    // value 5, gives 0400 >> 5 = 010.
    return 0400 >> static_cast<int>(permission);
}

std::string PosixPermissions::asMaskString() const {
    std::string out = "0";
    // Takes three bits at a time from the owner down: mask 0750 yields 7, 5 and 0 after the
    // leading "0".
    for (int shift = 6; shift >= 0; shift -= 3) out += static_cast<char>('0' + ((mask_ >> shift) & 7));
    return out;
}

std::string PosixPermissions::asFileModesString() const {
    std::string out(LETTERS.size(), '-');
    for (std::size_t i = 0; i < ALL.size(); ++i)
        if ((mask_ & toMask(ALL[i])) != 0) out[i] = LETTERS[i];
    return out;
}

std::string PosixPermissions::toString() const {
    return "PosixPermissions [asFileModesString()=" + asFileModesString() + ", asMaskString()=" + asMaskString() + "]";
}

} // namespace common::sftp
