/*
 * Turns a file attribute set into one line of text, so that a test can compare a whole set with a
 * single string. describe copies the set into a MemberText through membersOf, and line joins the
 * members that hold a value, each behind its label. The small helpers turn times, bytes, flags and
 * ACL entries into strings on the way. MemberText can also be filled by hand, so a test can build
 * its expected line with the same labels and order.
 */
#pragma once
// An attribute set as one line naming every member that is present, for test
// tables: comparing these lines checks absent members too.
#include "common/sftp/SftpFileAttributes.hpp"

#include <cstdio>
#include <string>

namespace sftptest {

// Seconds, and nanoseconds in nine digits when there are any.
inline std::string timeText(const common::sftp::FileTime& t) {
    // Seconds and nanoseconds are printed side by side and not summed: -1 s with 500000000 ns
    // gives -1.500000000, although the moment is half a second before zero.
    if (t.nanos == 0) return std::to_string(t.seconds);
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%09u", static_cast<unsigned>(t.nanos));
    return std::to_string(t.seconds) + fraction;
}

inline std::string hexText(const std::vector<uint8_t>& bytes) {
    std::string out;
    // Room for two digits and the terminator that snprintf writes.
    char b[3];
    for (uint8_t c : bytes) {
        std::snprintf(b, sizeof b, "%02x", c);
        out += b;
    }
    return out;
}

inline std::string flagsText(uint32_t flags) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%X", flags);
    return b;
}

// The members as text, in a fixed order; only present ones appear.
struct MemberText {
    uint32_t flags = 0;
    int32_t type = 0;
    std::optional<std::string> size, allocationSize, uid, gid, username, group, permissions;
    std::optional<std::string> atime, createTime, mtime, changeTime;
    std::string acl; // entries, "" when none
    std::optional<std::string> aclFlags, bits, bitsValid, textHint, mimeType, linkCount, untranslated;
    std::string extended; // pairs, "" when none

    std::string line() const {
        std::string out = "flags=" + flagsText(flags) + " type=" + std::to_string(type);
        const auto add = [&out](const char* name, const std::optional<std::string>& v) {
            // A present but empty string still prints its label, as in user=, which keeps it apart
            // from an absent member.
            if (v) out += std::string(" ") + name + "=" + *v;
        };
        add("size", size);
        add("alloc", allocationSize);
        add("uid", uid);
        add("gid", gid);
        add("user", username);
        add("group", group);
        add("perms", permissions);
        add("atime", atime);
        add("create", createTime);
        add("mtime", mtime);
        add("change", changeTime);
        // Entries and pairs are plain strings here, so a list that is present but empty looks the
        // same as no list.
        if (!acl.empty()) out += " acl=" + acl;
        add("aclFlags", aclFlags);
        add("bits", bits);
        add("bitsValid", bitsValid);
        add("hint", textHint);
        add("mime", mimeType);
        add("links", linkCount);
        add("untranslated", untranslated);
        if (!extended.empty()) out += " ext=" + extended;
        return out;
    }
};

inline std::string aclText(const std::vector<common::sftp::ACL>& acl) {
    std::string out;
    // An absent principal prints as null, while an empty one leaves nothing between the last comma
    // and the parenthesis.
    for (const auto& e : acl)
        out += "(" + std::to_string(e.type()) + "," + std::to_string(e.flags()) + "," + std::to_string(e.mask()) + "," +
               e.who().value_or("null") + ")";
    return out;
}

inline std::string extendedText(const std::map<std::string, std::vector<uint8_t>>& map) {
    std::string out;
    // The map iterates in key order, so the text does not depend on the order of the pairs in a
    // block.
    for (const auto& [k, v] : map) out += "(" + k + ":" + hexText(v) + ")";
    return out;
}

template <class T, class F>
std::optional<std::string> text(const std::optional<T>& v, F f) {
    if (!v) return std::nullopt;
    return f(*v);
}

inline MemberText membersOf(const common::sftp::SftpFileAttributes& a) {
    using common::util::UnsignedInteger32;
    using common::util::UnsignedInteger64;
    const auto num = [](auto n) { return std::to_string(n); };
    const auto u64 = [](const UnsignedInteger64& n) { return n.toString(); };
    const auto u32 = [](const UnsignedInteger32& n) { return n.toString(); };
    MemberText m;
    m.flags = a.flags();
    m.type = a.type();
    // size() gives zero when the member is absent, so without the has check a missing size would
    // show as size=0. The two times and the link count below need the check for the same reason.
    if (a.hasSize()) m.size = a.size().toString();
    m.allocationSize = text(a.allocationSize(), u64);
    m.uid = text(a.uid(), num);
    m.gid = text(a.gid(), num);
    m.username = a.username();
    m.group = a.group();
    m.permissions = text(a.permissions(), [](const auto& p) { return p.asFileModesString(); });
    if (a.hasLastAccessTime()) m.atime = timeText(a.lastAccessTime());
    m.createTime = text(a.createTime(), timeText);
    if (a.hasLastModifiedTime()) m.mtime = timeText(a.lastModifiedTime());
    m.changeTime = text(a.changeTime(), timeText);
    m.acl = aclText(a.acl());
    m.aclFlags = text(a.aclFlags(), u32);
    m.bits = text(a.attributeBits(), u32);
    m.bitsValid = text(a.attributeBitsValid(), u32);
    // to_string takes the int8_t as an int, so a hint byte of 0xff prints as -1.
    m.textHint = text(a.textHint(), [](int8_t h) { return std::to_string(h); });
    m.mimeType = a.mimeType();
    if (a.hasLinkCount()) m.linkCount = std::to_string(a.linkCount());
    m.untranslated = a.untranslatedName();
    m.extended = extendedText(a.extendedAttributes());
    return m;
}

inline std::string describe(const common::sftp::SftpFileAttributes& a) { return membersOf(a).line(); }

} // namespace sftptest
