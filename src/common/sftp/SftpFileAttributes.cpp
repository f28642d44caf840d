/*
 * Reads, builds and writes SFTP file attribute blocks, whose layout depends on the protocol
 * version. A builder is filled either by fromPacket or by the with... setters, and build() copies
 * its members into an immutable set that toByteArray writes out. The flags word links the two
 * sides: it tells the reader which members follow and the writer which ones to send, so values and
 * flags have to change together. Members carry no tags on the wire, so the read and write steps
 * must keep the same order.
 */
#include "common/sftp/SftpFileAttributes.hpp"

#include "common/logger/Log.hpp"
#include "common/util/ByteArrayReader.hpp"
#include "common/util/ByteArrayWriter.hpp"
#include "common/util/CharsetCodec.hpp"
#include "common/util/InstantFormat.hpp"

#include <charconv>
#include <utility>

namespace common::sftp {
namespace {

using util::ByteArrayReader;
using util::ByteArrayWriter;
using util::UnsignedInteger32;
using util::UnsignedInteger64;
using Attrs = SftpFileAttributes;

constexpr uint32_t FILE_TYPE_BITS = 0xF000;
constexpr const char* FALLBACK_CHARSET = "ISO-8859-1";

// One row ties a type code to its log name, its listing letter and its mode bits, so that reading,
// writing and printing agree.
struct TypeInfo {
    int32_t code;
    const char* logName;
    char letter;
    uint32_t modeBits; // written into the permission word; 0 for none
};

constexpr TypeInfo TYPES[] = {
    {Attrs::SSH_FILEXFER_TYPE_REGULAR, "regular", '-', 0x8000},
    {Attrs::SSH_FILEXFER_TYPE_DIRECTORY, "directory", 'd', 0x4000},
    {Attrs::SSH_FILEXFER_TYPE_SYMLINK, "symlink", 'l', 0xA000},
    {Attrs::SSH_FILEXFER_TYPE_SPECIAL, "special", '-', 0},
    {Attrs::SSH_FILEXFER_TYPE_UNKNOWN, "unknown", '-', 0},
    {Attrs::SSH_FILEXFER_TYPE_SOCKET, "socket", 's', 0xC000},
    {Attrs::SSH_FILEXFER_TYPE_CHAR_DEVICE, "char-device", 'c', 0x2000},
    {Attrs::SSH_FILEXFER_TYPE_BLOCK_DEVICE, "block-device", 'b', 0x6000},
    {Attrs::SSH_FILEXFER_TYPE_FIFO, "fifo", 'p', 0x1000},
};

// Null for a code outside the table, which a server can send as the type byte; callers must handle
// it.
const TypeInfo* typeInfo(int32_t code) noexcept {
    for (const auto& t : TYPES)
        if (t.code == code) return &t;
    return nullptr;
}

// The version 3 file type of a mode word's type bits (not 0).
int32_t typeOfModeBits(uint32_t bits) noexcept {
    if (bits == 0xF000) return Attrs::SSH_FILEXFER_TYPE_SPECIAL;
    // Compares the whole field, since the values share bits: 0xA000 for a symlink contains 0x8000
    // for a regular file.
    for (const auto& t : TYPES)
        if (t.modeBits != 0 && t.modeBits == bits) return t.code;
    return Attrs::SSH_FILEXFER_TYPE_UNKNOWN;
}

// Decimal, optional sign, nothing else, within 32 bits.
std::optional<int32_t> parseInt32(std::string_view text) noexcept {
    // from_chars accepts "-" but not "+", so the plus is taken off here. The second test stops
    // "+-5" from being read as -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    int32_t value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
    // ptr must reach the end, which refuses "12a"; a value beyond 32 bits sets ec.
    if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

// Goes through uint32_t to keep the bit pattern: 0xFFFFFFFF becomes -1.
int32_t readSigned32(ByteArrayReader& r) { return static_cast<int32_t>(static_cast<uint32_t>(r.readInt())); }

// The name wins over the number, as in bestUsernameOr and bestGroupOr.
std::string numberOrEmpty(const std::optional<std::string>& name, const std::optional<int32_t>& number) {
    if (name) return *name;
    if (number) return std::to_string(*number);
    return {};
}

void writeTime(ByteArrayWriter& w, const std::optional<FileTime>& time, bool subsecond) {
    // The flags word has already announced this time, so an absent one is written as zero to keep
    // the layout intact.
    const FileTime t = time.value_or(FileTime{});
    w.writeUINT64(t.seconds); // a time before the epoch is refused here
    if (subsecond) w.writeInt(t.nanos);
}

} // namespace

// The flags that a block of each version may carry. toByteArray applies it, so a member unknown to
// that version is neither announced nor written. Version 5 adds 0x200 to version 4's set, and
// version 6 adds 0x400 to 0x8000.
uint32_t SftpFileAttributes::versionMask(int version) noexcept {
    switch (version) {
    case 4: return 0x800001FD;
    case 5: return 0x800003FD;
    case 6: return 0x8000FFFD;
    default: return 0x8000000F;
    }
}

// Builder.

SftpFileAttributes::SftpFileAttributesBuilder
SftpFileAttributes::SftpFileAttributesBuilder::of(ByteArrayReader& reader, int version,
                                                  std::optional<std::string> charsetEncoding) {
    SftpFileAttributesBuilder b;
    // Both must be set before fromPacket, which picks the layout and the decoding of names from
    // them.
    b.asVersion(version).withCharsetEncoding(std::move(charsetEncoding));
    b.fromPacket(reader);
    return b;
}

SftpFileAttributes::SftpFileAttributesBuilder
SftpFileAttributes::SftpFileAttributesBuilder::ofType(int32_t type, std::optional<std::string> charsetEncoding) {
    SftpFileAttributesBuilder b;
    b.withType(type).withCharsetEncoding(std::move(charsetEncoding));
    return b;
}

bool SftpFileAttributes::SftpFileAttributesBuilder::isSet(uint32_t flag) const noexcept {
    return isFlagSet(flag, m_.flags);
}

std::string SftpFileAttributes::SftpFileAttributesBuilder::calcCharset() const {
    // ISO-8859-1 gives every byte a character, so names still decode when no usable character set
    // is given.
    if (!charsetEncoding_) return FALLBACK_CHARSET;
    if (util::CharsetCodec::forName(*charsetEncoding_)) return *charsetEncoding_;
    logger::Log::debug("{} is not a supported character set encoding. Defaulting to ISO-8859-1", *charsetEncoding_);
    return FALLBACK_CHARSET;
}

// Reads the members in wire order, each only if its flag is set and enough bytes remain. A member
// skipped for lack of data stays unset while its flag remains in m_.flags.
SftpFileAttributes::SftpFileAttributesBuilder& SftpFileAttributes::SftpFileAttributesBuilder::fromPacket(ByteArrayReader& r) {
    const std::string charset = calcCharset();
    const int v = version_;
    // Drops whatever an earlier read or setter left. The version and the character set live
    // outside Members and survive.
    m_ = Members{};
    if (r.available() >= 4) m_.flags = static_cast<uint32_t>(r.readInt());
    // Older versions have no type byte; readPermissions takes the type from the mode word instead.
    if (v >= 4 && r.available() >= 1) m_.type = r.read();
    if (isSet(SSH_FILEXFER_ATTR_SIZE) && r.available() >= 8) m_.size = r.readUINT64();
    if (isSet(SSH_FILEXFER_ATTR_ALLOCATION_SIZE) && r.available() >= 8) m_.allocationSize = r.readUINT64();
    readOwner(r, charset);
    readPermissions(r);
    // Has to follow readPermissions, the last step that can supply a type.
    if (m_.type == 0) m_.type = SSH_FILEXFER_TYPE_UNKNOWN;
    readTimes(r);
    readAcl(r);
    // In version 6 a second word, saying which bits are valid, follows directly; readVersion6 must
    // therefore read it first.
    if (v >= 5 && isSet(SSH_FILEXFER_ATTR_BITS) && r.available() >= 4) m_.attributeBits = r.readUINT32();
    readVersion6(r);
    readExtended(r);
    return *this;
}

// Before version 4 the owner is two 32-bit numbers, later it is two strings. A string that is a
// number, such as "1000", fills both the name and the id.
void SftpFileAttributes::SftpFileAttributesBuilder::readOwner(ByteArrayReader& r, const std::string& charset) {
    if (version_ < 4) {
        if (isSet(SSH_FILEXFER_ATTR_UIDGID) && r.available() >= 8) {
            m_.uid = readSigned32(r);
            m_.gid = readSigned32(r);
        }
    } else if (isSet(SSH_FILEXFER_ATTR_OWNERGROUP) && r.available() >= 1) {
        m_.username = r.readString(charset);
        m_.group = r.readString(charset);
        m_.uid = parseInt32(*m_.username);
        m_.gid = parseInt32(*m_.group);
    }
}

void SftpFileAttributes::SftpFileAttributesBuilder::readPermissions(ByteArrayReader& r) {
    if (!isSet(SSH_FILEXFER_ATTR_PERMISSIONS) || r.available() < 4) return;
    const auto word = static_cast<uint32_t>(r.readInt());
    m_.permissions = PosixPermissions(PosixPermissions::PosixPermissionsBuilder().withBitmaskFlags(word));
    // From version 4 on, the type byte already read is kept and the type bits are ignored. In
    // version 3 the word 0x41ED has type bits 0x4000, a directory, and permissions 0755.
    if (version_ < 4 && (word & FILE_TYPE_BITS) != 0) m_.type = typeOfModeBits(word & FILE_TYPE_BITS);
}

void SftpFileAttributes::SftpFileAttributesBuilder::readTimes(ByteArrayReader& r) {
    if (version_ < 4) {
        // One flag covers both times here, each a 32-bit count of seconds.
        if (isSet(SSH_FILEXFER_ATTR_ACMODTIME) && r.available() >= 8) {
            m_.lastAccessTime = FileTime{r.readInt(), 0};
            m_.lastModifiedTime = FileTime{r.readInt(), 0};
        }
        return;
    }
    // One flag for all the times: when it is set, each time present is followed by its own
    // nanoseconds word.
    const bool subsecond = isSet(SSH_FILEXFER_ATTR_SUBSECOND_TIMES);
    const auto readTime = [&](uint32_t flag, std::optional<FileTime>& into) {
        if (!isSet(flag) || r.available() < 8) return;
        const int64_t seconds = r.readUINT64().longValue();
        uint64_t nanos = 0;
        if (subsecond && r.available() >= 4) nanos = static_cast<uint64_t>(r.readInt());
        // The word can exceed 999,999,999, so of() carries the excess: 1,500,000,000 adds one
        // second and leaves 500,000,000.
        into = FileTime::of(seconds, nanos);
    };
    readTime(SSH_FILEXFER_ATTR_ACCESSTIME, m_.lastAccessTime);
    readTime(SSH_FILEXFER_ATTR_CREATETIME, m_.createTime);
    readTime(SSH_FILEXFER_ATTR_MODIFYTIME, m_.lastModifiedTime);
    if (version_ >= 6) readTime(SSH_FILEXFER_ATTR_CTIME, m_.changeTime);
}

void SftpFileAttributes::SftpFileAttributesBuilder::readAcl(ByteArrayReader& r) {
    if (version_ < 4 || !isSet(SSH_FILEXFER_ATTR_ACL) || r.available() < 4) return;
    const int64_t length = r.readInt();
    if (length < 1 || static_cast<uint64_t>(length) > r.available()) return;
    // The entries are read within the string's own bytes: one that runs past
    // them fails there, not in the members that follow.
    const auto size = static_cast<std::size_t>(length);
    // Takes its start from r.position(), so it must be created before the skip below.
    ByteArrayReader content(r.array(), r.position(), size);
    // Moves past the whole string at once, so bytes left over after the last entry do not shift
    // the members that follow.
    r.skip(length);
    if (version_ >= 6) m_.aclFlags = content.readUINT32();
    // A negative count reads no entries.
    const int32_t count = readSigned32(content);
    for (int32_t i = 0; i < count; ++i) { // bounded by the content: each entry reads at least 16 bytes
        const int32_t type = readSigned32(content);
        const int32_t flags = readSigned32(content);
        const int32_t mask = readSigned32(content);
        m_.acl.emplace_back(type, flags, mask, content.readString());
    }
}

// The order of these lines is the wire order; the valid-bits word comes first because it belongs
// to the attribute bits just read.
void SftpFileAttributes::SftpFileAttributesBuilder::readVersion6(ByteArrayReader& r) {
    if (version_ < 6) return;
    if (isSet(SSH_FILEXFER_ATTR_BITS) && r.available() >= 4) m_.attributeBitsValid = r.readUINT32();
    if (isSet(SSH_FILEXFER_ATTR_TEXT_HINT) && r.available() >= 1) m_.textHint = static_cast<int8_t>(r.read());
    if (isSet(SSH_FILEXFER_ATTR_MIME_TYPE) && r.available() >= 4) m_.mimeType = r.readString();
    if (isSet(SSH_FILEXFER_ATTR_LINK_COUNT) && r.available() >= 4) m_.linkCount = readSigned32(r);
    if (isSet(SSH_FILEXFER_ATTR_UNTRANSLATED_NAME) && r.available() >= 4) m_.untranslatedName = r.readString();
}

void SftpFileAttributes::SftpFileAttributesBuilder::readExtended(ByteArrayReader& r) {
    if (!isSet(SSH_FILEXFER_ATTR_EXTENDED) || r.available() < 4) return;
    const int32_t count = readSigned32(r);
    for (int32_t i = 0; i < count; ++i) { // bounded by the data: each pair reads at least 8 bytes
        // Read in a statement of its own, because the order in which call arguments are evaluated
        // is not fixed. If a name repeats, the last value stays.
        std::string name = r.readString();
        m_.extendedAttributes.insert_or_assign(std::move(name), r.readBinaryString());
    }
}

SftpFileAttributes::SftpFileAttributesBuilder& SftpFileAttributes::SftpFileAttributesBuilder::asVersion(int version) {
    version_ = version;
    return *this;
}

SftpFileAttributes::SftpFileAttributesBuilder&
SftpFileAttributes::SftpFileAttributesBuilder::withCharsetEncoding(std::optional<std::string> charsetEncoding) {
    charsetEncoding_ = std::move(charsetEncoding);
    return *this;
}

// Sets no flag, as the type has none: version 4 and later always write it, and earlier ones carry
// it only in the permission word.
SftpFileAttributes::SftpFileAttributesBuilder& SftpFileAttributes::SftpFileAttributesBuilder::withType(int32_t type) {
    m_.type = type;
    return *this;
}

// Like the other setters with a flag, sets value and flag together, since toByteArray decides by
// the flag alone.
SftpFileAttributes::SftpFileAttributesBuilder&
SftpFileAttributes::SftpFileAttributesBuilder::withSize(UnsignedInteger64 size) {
    m_.size = size;
    m_.flags |= SSH_FILEXFER_ATTR_SIZE;
    return *this;
}

SftpFileAttributes::SftpFileAttributesBuilder&
SftpFileAttributes::SftpFileAttributesBuilder::withPermissions(PosixPermissions permissions) {
    m_.permissions = std::move(permissions);
    m_.flags |= SSH_FILEXFER_ATTR_PERMISSIONS;
    return *this;
}

SftpFileAttributes::SftpFileAttributesBuilder&
SftpFileAttributes::SftpFileAttributesBuilder::withPermissions(std::span<const PosixPermission> permissions) {
    return withPermissions(PosixPermissions(PosixPermissions::PosixPermissionsBuilder().withPermissions(permissions)));
}

SftpFileAttributes::SftpFileAttributesBuilder&
SftpFileAttributes::SftpFileAttributesBuilder::withUsername(std::string username) {
    m_.username = std::move(username);
    m_.flags |= SSH_FILEXFER_ATTR_OWNERGROUP;
    return *this;
}

SftpFileAttributes::SftpFileAttributesBuilder& SftpFileAttributes::SftpFileAttributesBuilder::withGroup(std::string group) {
    // The explicit optional selects the other overload; a plain string would call this one again
    // without end.
    return withGroup(std::optional<std::string>(std::move(group)));
}

SftpFileAttributes::SftpFileAttributesBuilder&
SftpFileAttributes::SftpFileAttributesBuilder::withGroup(std::optional<std::string> group) {
    m_.group = std::move(group);
    // The flag covers user and group together, so clearing the group keeps it while a username is
    // set.
    if (m_.username || m_.group) m_.flags |= SSH_FILEXFER_ATTR_OWNERGROUP;
    else m_.flags &= ~SSH_FILEXFER_ATTR_OWNERGROUP;
    return *this;
}

void SftpFileAttributes::SftpFileAttributesBuilder::updateOwnerFlags() {
    constexpr uint32_t owner = SSH_FILEXFER_ATTR_UIDGID | SSH_FILEXFER_ATTR_OWNERGROUP;
    // The builder cannot know which version will be written, so it raises the flags of both owner
    // forms; versionMask and the version tests in toByteArray pick the one that fits.
    if (m_.uid || m_.gid || m_.username || m_.group) m_.flags |= owner;
    else m_.flags &= ~owner;
}

// Clears both forms first, because an old username would win over a new uid. "1000" becomes a uid;
// "alice" becomes a username, and so does "99999999999", which does not fit 32 bits. No text
// clears the owner.
SftpFileAttributes::SftpFileAttributesBuilder&
SftpFileAttributes::SftpFileAttributesBuilder::withUidOrUsername(std::optional<std::string> text) {
    m_.uid.reset();
    m_.username.reset();
    if (text) {
        if (const auto number = parseInt32(*text)) m_.uid = number;
        else m_.username = std::move(text);
    }
    updateOwnerFlags();
    return *this;
}

SftpFileAttributes::SftpFileAttributesBuilder&
SftpFileAttributes::SftpFileAttributesBuilder::withGidOrGroup(std::optional<std::string> text) {
    m_.gid.reset();
    m_.group.reset();
    if (text) {
        if (const auto number = parseInt32(*text)) m_.gid = number;
        else m_.group = std::move(text);
    }
    updateOwnerFlags();
    return *this;
}

// Unlike withGidOrGroup, leaves the group name as it is.
SftpFileAttributes::SftpFileAttributesBuilder& SftpFileAttributes::SftpFileAttributesBuilder::withGid(int32_t gid) {
    m_.gid = gid;
    m_.flags |= SSH_FILEXFER_ATTR_UIDGID;
    return *this;
}

SftpFileAttributes::SftpFileAttributesBuilder&
SftpFileAttributes::SftpFileAttributesBuilder::withLastAccessTime(FileTime time) {
    m_.lastAccessTime = time;
    m_.flags |= SSH_FILEXFER_ATTR_ACCESSTIME;
    return *this;
}

SftpFileAttributes::SftpFileAttributesBuilder&
SftpFileAttributes::SftpFileAttributesBuilder::withLastModifiedTime(FileTime time) {
    m_.lastModifiedTime = time;
    m_.flags |= SSH_FILEXFER_ATTR_MODIFYTIME;
    return *this;
}

SftpFileAttributes::SftpFileAttributesBuilder&
SftpFileAttributes::SftpFileAttributesBuilder::withCreateTime(FileTime time) {
    m_.createTime = time;
    m_.flags |= SSH_FILEXFER_ATTR_CREATETIME;
    return *this;
}

// Copies the members and resolves the character set, so the builder can be changed and used again
// without affecting the result.
SftpFileAttributes SftpFileAttributes::SftpFileAttributesBuilder::build() const { return SftpFileAttributes(*this); }

// The set.

SftpFileAttributes::SftpFileAttributes(const SftpFileAttributesBuilder& builder)
    : m_(builder.m_), charsetEncoding_(builder.calcCharset()) {}

std::optional<std::string> SftpFileAttributes::bestUsernameOr() const {
    if (m_.username) return m_.username;
    if (m_.uid) return std::to_string(*m_.uid);
    return std::nullopt;
}

std::string SftpFileAttributes::bestUsername() const { return bestUsernameOr().value_or("nouser"); }

std::optional<std::string> SftpFileAttributes::bestGroupOr() const {
    if (m_.group) return m_.group;
    if (m_.gid) return std::to_string(*m_.gid);
    return std::nullopt;
}

std::string SftpFileAttributes::bestGroup() const { return bestGroupOr().value_or("nogroup"); }

std::vector<uint8_t> SftpFileAttributes::toByteArray(int v) const {
    // The same masked word is written and tested below, so the flags sent match the members that
    // follow.
    const uint32_t flags = m_.flags & versionMask(v);
    const auto set = [flags](uint32_t flag) { return isFlagSet(flag, flags); };
    ByteArrayWriter w(32);
    w.writeInt(flags);
    if (v >= 4) w.write(m_.type);
    if (set(SSH_FILEXFER_ATTR_SIZE)) w.writeUINT64(size());
    if (v >= 6 && set(SSH_FILEXFER_ATTR_ALLOCATION_SIZE)) w.writeUINT64(m_.allocationSize.value_or(UnsignedInteger64::ZERO));
    if (v < 4 && set(SSH_FILEXFER_ATTR_UIDGID)) {
        // The flag stands for both numbers, so an absent one still takes its four bytes, as 0.
        w.writeInt(m_.uid.value_or(0));
        w.writeInt(m_.gid.value_or(0));
    } else if (v >= 4 && set(SSH_FILEXFER_ATTR_OWNERGROUP)) {
        w.writeString(numberOrEmpty(m_.username, m_.uid), charsetEncoding_);
        w.writeString(numberOrEmpty(m_.group, m_.gid), charsetEncoding_);
    }
    if (set(SSH_FILEXFER_ATTR_PERMISSIONS)) {
        const TypeInfo* t = typeInfo(m_.type);
        const uint32_t mask = m_.permissions ? static_cast<uint32_t>(m_.permissions->mask()) & 0xFFF : 0;
        // The type bits go in for every version: a directory with 0755 gives 0x4000 | 0x1ED =
        // 0x41ED. A type outside the table adds none.
        w.writeInt((t ? t->modeBits : 0) | mask);
    }
    if (v < 4) {
        if (set(SSH_FILEXFER_ATTR_ACMODTIME)) {
            w.writeInt(lastAccessTime().seconds); // the low 32 bits
            w.writeInt(lastModifiedTime().seconds);
        }
    } else {
        const bool subsecond = set(SSH_FILEXFER_ATTR_SUBSECOND_TIMES);
        if (set(SSH_FILEXFER_ATTR_ACCESSTIME)) writeTime(w, m_.lastAccessTime, subsecond);
        if (set(SSH_FILEXFER_ATTR_CREATETIME)) writeTime(w, m_.createTime, subsecond);
        if (set(SSH_FILEXFER_ATTR_MODIFYTIME)) writeTime(w, m_.lastModifiedTime, subsecond);
        if (v >= 6 && set(SSH_FILEXFER_ATTR_CTIME)) writeTime(w, m_.changeTime, subsecond);
        if (set(SSH_FILEXFER_ATTR_ACL)) {
            // Built apart because the list goes out as one string whose length comes first;
            // readAcl reads it back within that length.
            ByteArrayWriter content;
            if (v >= 6) content.writeInt(m_.aclFlags ? m_.aclFlags->longValue() : 0);
            content.writeInt(static_cast<int64_t>(m_.acl.size()));
            for (const ACL& entry : m_.acl) {
                content.writeInt(entry.type());
                content.writeInt(entry.flags());
                content.writeInt(entry.mask());
                content.writeString(entry.who().value_or(""));
            }
            w.writeBinaryString(content.array());
        }
    }
    if (v >= 5 && set(SSH_FILEXFER_ATTR_BITS)) {
        w.writeInt(m_.attributeBits ? m_.attributeBits->longValue() : 0);
        // Both words depend on the one flag, so version 6 writes the second even when it is
        // absent.
        if (v >= 6) w.writeInt(m_.attributeBitsValid ? m_.attributeBitsValid->longValue() : 0);
    }
    if (v >= 6) {
        if (set(SSH_FILEXFER_ATTR_TEXT_HINT)) w.write(m_.textHint.value_or(0));
        if (set(SSH_FILEXFER_ATTR_MIME_TYPE)) w.writeString(m_.mimeType.value_or(""), charsetEncoding_);
        if (set(SSH_FILEXFER_ATTR_LINK_COUNT)) w.writeInt(linkCount());
        if (set(SSH_FILEXFER_ATTR_UNTRANSLATED_NAME)) w.writeString(m_.untranslatedName.value_or(""), charsetEncoding_);
    }
    if (set(SSH_FILEXFER_ATTR_EXTENDED)) {
        w.writeInt(static_cast<int64_t>(m_.extendedAttributes.size()));
        for (const auto& [name, data] : m_.extendedAttributes) {
            w.writeString(name);
            w.writeBinaryString(data);
        }
    }
    return w.toByteArray();
}

// Ten characters in the style of ls, such as "drwxr-x---"; dashes stand in for absent permissions.
std::string SftpFileAttributes::toPermissionsString() const {
    const TypeInfo* t = typeInfo(m_.type);
    std::string out(1, t ? t->letter : '-');
    out += m_.permissions ? m_.permissions->asFileModesString() : "---------";
    return out;
}

std::string SftpFileAttributes::typeToLogString() const {
    const TypeInfo* t = typeInfo(m_.type);
    // A code outside the table keeps its number: 42 gives "type-42".
    return t ? t->logName : "type-" + std::to_string(m_.type);
}

// Lists the type and then only the members that are present, by their values and not by the flags.
std::string SftpFileAttributes::toLogString() const {
    const auto instant = [](const FileTime& t) { return util::formatInstant(t.seconds, t.nanos); };
    std::string out = "[type=" + typeToLogString();
    if (m_.size) out += " size=" + m_.size->toString();
    if (m_.permissions) out += " perms=" + toPermissionsString();
    if (const auto owner = bestUsernameOr()) out += " owner=" + *owner;
    if (const auto group = bestGroupOr()) out += " group=" + *group;
    if (m_.lastModifiedTime) out += " mtime=" + instant(*m_.lastModifiedTime);
    if (m_.lastAccessTime) out += " atime=" + instant(*m_.lastAccessTime);
    // "ctime" is the creation time here; changeTime is not printed.
    if (m_.createTime) out += " ctime=" + instant(*m_.createTime);
    return out + "]";
}

} // namespace common::sftp
