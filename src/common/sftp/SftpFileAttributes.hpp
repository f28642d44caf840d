#pragma once
// The attribute set of one file as SFTP versions 3 to 6 carry it. Immutable,
// made by its builder, which is also the reader of a reply's attribute block;
// the set keeps no protocol version: readers and writers are told it.
//
// Members and flags are independent: the writer consults only the flags (a set
// flag whose member is absent writes a zero or an empty string), the accessors
// see only the members. Shared freely between threads once built.
#include "common/sftp/ACL.hpp"
#include "common/sftp/FileTime.hpp"
#include "common/sftp/PosixPermissions.hpp"
#include "common/util/UnsignedInteger32.hpp"
#include "common/util/UnsignedInteger64.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace common::util { class ByteArrayReader; }

namespace common::sftp {

class SftpFileAttributes {
public:
    static constexpr uint32_t SSH_FILEXFER_ATTR_SIZE = 0x00000001;
    static constexpr uint32_t SSH_FILEXFER_ATTR_UIDGID = 0x00000002;
    static constexpr uint32_t SSH_FILEXFER_ATTR_PERMISSIONS = 0x00000004;
    static constexpr uint32_t SSH_FILEXFER_ATTR_ACMODTIME = 0x00000008;  // version 3
    static constexpr uint32_t SSH_FILEXFER_ATTR_ACCESSTIME = 0x00000008; // versions 4 to 6
    static constexpr uint32_t SSH_FILEXFER_ATTR_CREATETIME = 0x00000010;
    static constexpr uint32_t SSH_FILEXFER_ATTR_MODIFYTIME = 0x00000020;
    static constexpr uint32_t SSH_FILEXFER_ATTR_ACL = 0x00000040;
    static constexpr uint32_t SSH_FILEXFER_ATTR_OWNERGROUP = 0x00000080;
    static constexpr uint32_t SSH_FILEXFER_ATTR_SUBSECOND_TIMES = 0x00000100;
    static constexpr uint32_t SSH_FILEXFER_ATTR_BITS = 0x00000200;
    static constexpr uint32_t SSH_FILEXFER_ATTR_ALLOCATION_SIZE = 0x00000400;
    static constexpr uint32_t SSH_FILEXFER_ATTR_TEXT_HINT = 0x00000800;
    static constexpr uint32_t SSH_FILEXFER_ATTR_MIME_TYPE = 0x00001000;
    static constexpr uint32_t SSH_FILEXFER_ATTR_LINK_COUNT = 0x00002000;
    static constexpr uint32_t SSH_FILEXFER_ATTR_UNTRANSLATED_NAME = 0x00004000;
    static constexpr uint32_t SSH_FILEXFER_ATTR_CTIME = 0x00008000;
    static constexpr uint32_t SSH_FILEXFER_ATTR_EXTENDED = 0x80000000;

    static constexpr int32_t SSH_FILEXFER_TYPE_REGULAR = 1;
    static constexpr int32_t SSH_FILEXFER_TYPE_DIRECTORY = 2;
    static constexpr int32_t SSH_FILEXFER_TYPE_SYMLINK = 3;
    static constexpr int32_t SSH_FILEXFER_TYPE_SPECIAL = 4;
    static constexpr int32_t SSH_FILEXFER_TYPE_UNKNOWN = 5;
    static constexpr int32_t SSH_FILEXFER_TYPE_SOCKET = 6;
    static constexpr int32_t SSH_FILEXFER_TYPE_CHAR_DEVICE = 7;
    static constexpr int32_t SSH_FILEXFER_TYPE_BLOCK_DEVICE = 8;
    static constexpr int32_t SSH_FILEXFER_TYPE_FIFO = 9;

    // The flags a block of this version carries (3, and any other number, 4, 5, 6).
    static uint32_t versionMask(int version) noexcept;

    class SftpFileAttributesBuilder;

private:
    struct Members {
        uint32_t flags = 0;
        int32_t type = 0;
        std::optional<util::UnsignedInteger64> size;
        std::optional<util::UnsignedInteger64> allocationSize;
        std::optional<int32_t> uid;
        std::optional<int32_t> gid;
        std::optional<std::string> username;
        std::optional<std::string> group;
        std::optional<PosixPermissions> permissions;
        std::optional<FileTime> lastAccessTime;
        std::optional<FileTime> createTime;
        std::optional<FileTime> lastModifiedTime;
        std::optional<FileTime> changeTime;
        std::vector<ACL> acl;
        std::optional<util::UnsignedInteger32> aclFlags;
        std::optional<util::UnsignedInteger32> attributeBits;
        std::optional<util::UnsignedInteger32> attributeBitsValid;
        std::optional<int8_t> textHint;
        std::optional<std::string> mimeType;
        std::optional<int32_t> linkCount;
        std::optional<std::string> untranslatedName;
        std::map<std::string, std::vector<uint8_t>> extendedAttributes;
    };

public:
    // One caller fills it (from a block or by setters) and builds it; building
    // does not consume it. Setters return the builder so that calls chain.
    class SftpFileAttributesBuilder {
    public:
        SftpFileAttributesBuilder() = default; // every optional member absent, type 0, version 4

        // Reads one block of that version; the reader is left after it. Only the
        // wire reader's errors escape: its length error for a string longer than
        // what is left, its end-of-data error for a number past the end.
        static SftpFileAttributesBuilder of(util::ByteArrayReader& reader, int version,
                                            std::optional<std::string> charsetEncoding);
        static SftpFileAttributesBuilder ofType(int32_t type, std::optional<std::string> charsetEncoding);

        SftpFileAttributesBuilder& fromPacket(util::ByteArrayReader& reader);
        // The named set when the codec knows it, else "ISO-8859-1" (with a debug
        // line when a name was given).
        std::string calcCharset() const;

        SftpFileAttributesBuilder& asVersion(int version);
        SftpFileAttributesBuilder& withCharsetEncoding(std::optional<std::string> charsetEncoding);
        SftpFileAttributesBuilder& withType(int32_t type);
        SftpFileAttributesBuilder& withSize(util::UnsignedInteger64 size);
        SftpFileAttributesBuilder& withPermissions(PosixPermissions permissions);
        SftpFileAttributesBuilder& withPermissions(std::span<const PosixPermission> permissions);
        SftpFileAttributesBuilder& withUsername(std::string username);
        SftpFileAttributesBuilder& withGroup(std::string group);
        // Sets the group or clears it; OWNERGROUP then follows whether a name is left.
        SftpFileAttributesBuilder& withGroup(std::optional<std::string> group);
        // A decimal 32-bit number sets the uid (the name goes), other text the name
        // (the uid goes), nothing clears both. UIDGID and OWNERGROUP are then set
        // while any owner or group member is present, so that a SETSTAT carries it.
        SftpFileAttributesBuilder& withUidOrUsername(std::optional<std::string> text);
        SftpFileAttributesBuilder& withGidOrGroup(std::optional<std::string> text);
        SftpFileAttributesBuilder& withGid(int32_t gid);
        SftpFileAttributesBuilder& withLastAccessTime(FileTime time);
        SftpFileAttributesBuilder& withLastModifiedTime(FileTime time);
        SftpFileAttributesBuilder& withCreateTime(FileTime time);

        int version() const noexcept { return version_; }
        uint32_t flags() const noexcept { return m_.flags; }
        int32_t type() const noexcept { return m_.type; }

        SftpFileAttributes build() const;

    private:
        friend class SftpFileAttributes;
        void readOwner(util::ByteArrayReader& r, const std::string& charset);
        void readPermissions(util::ByteArrayReader& r);
        void readTimes(util::ByteArrayReader& r);
        void readAcl(util::ByteArrayReader& r);
        void readVersion6(util::ByteArrayReader& r);
        void readExtended(util::ByteArrayReader& r);
        void updateOwnerFlags();
        bool isSet(uint32_t flag) const noexcept;

        Members m_;
        std::optional<std::string> charsetEncoding_;
        int version_ = 4;
    };

    explicit SftpFileAttributes(const SftpFileAttributesBuilder& builder);

    static bool isFlagSet(uint32_t flag, uint32_t flags) noexcept { return (flags & flag) == flag; }

    const std::string& charsetEncoding() const noexcept { return charsetEncoding_; }
    uint32_t flags() const noexcept { return m_.flags; }
    int32_t type() const noexcept { return m_.type; }

    bool hasSize() const noexcept { return m_.size.has_value(); }
    util::UnsignedInteger64 size() const noexcept { return m_.size.value_or(util::UnsignedInteger64::ZERO); }
    const std::optional<util::UnsignedInteger64>& allocationSize() const noexcept { return m_.allocationSize; }
    bool hasUid() const noexcept { return m_.uid.has_value(); }
    bool hasGid() const noexcept { return m_.gid.has_value(); }
    bool hasUsername() const noexcept { return m_.username.has_value(); }
    bool hasGroup() const noexcept { return m_.group.has_value(); }
    const std::optional<int32_t>& uid() const noexcept { return m_.uid; }
    const std::optional<int32_t>& gid() const noexcept { return m_.gid; }
    const std::optional<std::string>& username() const noexcept { return m_.username; }
    const std::optional<std::string>& group() const noexcept { return m_.group; }
    bool hasPermissions() const noexcept { return m_.permissions.has_value(); }
    const std::optional<PosixPermissions>& permissions() const noexcept { return m_.permissions; }
    bool hasLastAccessTime() const noexcept { return m_.lastAccessTime.has_value(); }
    bool hasLastModifiedTime() const noexcept { return m_.lastModifiedTime.has_value(); }
    FileTime lastAccessTime() const noexcept { return m_.lastAccessTime.value_or(FileTime{}); } // the epoch when absent
    FileTime lastModifiedTime() const noexcept { return m_.lastModifiedTime.value_or(FileTime{}); }
    const std::optional<FileTime>& createTime() const noexcept { return m_.createTime; }
    const std::optional<FileTime>& changeTime() const noexcept { return m_.changeTime; }
    const std::vector<ACL>& acl() const noexcept { return m_.acl; }
    const std::optional<util::UnsignedInteger32>& aclFlags() const noexcept { return m_.aclFlags; }
    const std::optional<util::UnsignedInteger32>& attributeBits() const noexcept { return m_.attributeBits; }
    const std::optional<util::UnsignedInteger32>& attributeBitsValid() const noexcept { return m_.attributeBitsValid; }
    const std::optional<int8_t>& textHint() const noexcept { return m_.textHint; }
    const std::optional<std::string>& mimeType() const noexcept { return m_.mimeType; }
    bool hasLinkCount() const noexcept { return m_.linkCount.has_value(); }
    int32_t linkCount() const noexcept { return m_.linkCount.value_or(0); }
    const std::optional<std::string>& untranslatedName() const noexcept { return m_.untranslatedName; }
    const std::map<std::string, std::vector<uint8_t>>& extendedAttributes() const noexcept {
        return m_.extendedAttributes;
    }

    // The name, else the number as text, else nothing (bestUsername: "nouser").
    std::optional<std::string> bestUsernameOr() const;
    std::string bestUsername() const;
    std::optional<std::string> bestGroupOr() const;
    std::string bestGroup() const; // "nogroup" when neither

    // The block for that version. A version 4 to 6 time before the epoch is
    // refused with the unsigned writer's NumberFormatException.
    std::vector<uint8_t> toByteArray(int version) const;

    std::string toPermissionsString() const; // "drwxr-xr-x"
    std::string typeToLogString() const;     // "directory", "type-12"
    std::string toLogString() const;         // "[type=directory perms=drwxr-xr-x owner=root group=0]"

private:
    bool isSet(uint32_t flag) const noexcept { return isFlagSet(flag, m_.flags); }

    Members m_;
    std::string charsetEncoding_;
};

} // namespace common::sftp
