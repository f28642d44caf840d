#pragma once
// The nine POSIX permission bits of a remote file as an immutable value, with
// its mode mask and its two text forms. Set-user-id, set-group-id, sticky and
// file-type bits are never part of it. Shared freely between threads.
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace common::sftp {

// In mode-string order.
enum class PosixPermission {
    OWNER_READ,
    OWNER_WRITE,
    OWNER_EXECUTE,
    GROUP_READ,
    GROUP_WRITE,
    GROUP_EXECUTE,
    OTHERS_READ,
    OTHERS_WRITE,
    OTHERS_EXECUTE,
};

class PosixPermissions {
public:
    // One caller, one value.
    class PosixPermissionsBuilder {
    public:
        // Empties the set first, so a refused string leaves it empty.
        // IllegalArgumentException "Invalid mode" unless nine characters, each
        // its position's letter (rwxrwxrwx) or "-".
        PosixPermissionsBuilder& fromFileModeString(std::string_view mode);
        // Adds, in table order, each permission whose bit is set; other bits are
        // ignored and nothing is removed.
        PosixPermissionsBuilder& withBitmaskFlags(int64_t flags);
        PosixPermissionsBuilder& withPermissions(std::span<const PosixPermission> permissions);
        PosixPermissionsBuilder& withPermissions(std::initializer_list<PosixPermission> permissions);

        const std::vector<PosixPermission>& permissions() const noexcept { return permissions_; }

    private:
        void add(PosixPermission p);
        std::vector<PosixPermission> permissions_; // insertion order, no repeats
    };

    explicit PosixPermissions(const PosixPermissionsBuilder& builder);

    static int32_t toMask(PosixPermission permission) noexcept;

    int32_t mask() const noexcept { return mask_; }
    const std::vector<PosixPermission>& permissions() const noexcept { return permissions_; }

    std::string asMaskString() const;      // "0750"
    std::string asFileModesString() const; // "rwxr-x---"
    std::string toString() const;

    int32_t hashCode() const noexcept { return 31 + mask_; }
    friend bool operator==(const PosixPermissions& a, const PosixPermissions& b) noexcept { return a.mask_ == b.mask_; }

private:
    std::vector<PosixPermission> permissions_;
    int32_t mask_ = 0;
};

} // namespace common::sftp
