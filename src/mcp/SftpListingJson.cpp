/*
 * Packs the entries of a directory listing as they arrive and later writes them out as JSON,
 * indented or compact. The add method copies an entry's texts end to end into the last mapped
 * block and its numbers into a record; texts cuts them apart again by the stored lengths, so both
 * must keep one order. Either output goes through writeEntryAs, which takes its punctuation from
 * PrettyForm or CompactForm, once to measure and once to write. Since takeCompactText empties the
 * object and prettyText does not, the pretty text has to be made first.
 */
#include "mcp/SftpListingJson.hpp"

#include "client/sftp/SftpFile.hpp"
#include "common/sftp/SftpFileAttributes.hpp"
#include "mcp/JsonPrettyPrinter.hpp"
#include "mcp/protocol/JsonRpc.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

namespace mcp {
namespace {

using common::sftp::SftpFileAttributes;

// Bits for what an entry carries. They tell an absent text from an empty one: with USERNAME set
// and a length of 0 the member is written as "", with it clear the member is left out. PATH_STORED
// says how the path is kept, not whether there is one.
enum : uint16_t {
    LONG_NAME = 1 << 0,
    PATH_STORED = 1 << 1, // else the prefix and the name
    SIZE = 1 << 2,
    PERMISSIONS = 1 << 3,
    USERNAME = 1 << 4,
    GROUP = 1 << 5,
    UID = 1 << 6,
    GID = 1 << 7,
    MODIFIED = 1 << 8,
    ACCESSED = 1 << 9,
};

// Lengths are kept in 32 bits to keep records small. A longer text is refused, since a cut length
// would shift the texts read after it.
uint32_t length32(std::size_t length) {
    if (length > std::numeric_limits<uint32_t>::max()) throw std::length_error("A listed name is too long");
    return static_cast<uint32_t>(length);
}

// The longest int64_t, -9223372036854775808, takes 20 characters, so the buffer suffices and the
// error code needs no test. to_chars writes no terminating zero, hence the append up to
// written.ptr.
template <class Number>
void appendNumber(std::string& out, Number number) {
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof digits, number);
    out.append(digits, written.ptr);
}

void appendBool(std::string& out, bool value) { out += value ? "true" : "false"; }

} // namespace

// munmap needs the length of the mapping, which is why the deleter carries it.
void SftpListingJson::Unmap::operator()(char* block) const noexcept {
    ::munmap(block, size);
}

SftpListingJson::Block SftpListingJson::mapBlock(std::size_t size) {
    void* block = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure as MAP_FAILED, which is not null.
    if (block == MAP_FAILED) throw std::bad_alloc();
    return Block(static_cast<char*>(block), Unmap{size});
}

struct SftpListingJson::Texts {
    std::string_view filename, absolutePath, longName, permissions, username, group;
};

// The record is stored and counted last, after its texts are copied: if a length is refused or
// memory runs out, no record is left pointing at texts that were not written.
void SftpListingJson::add(const client::sftp::SftpFile& entry) {
    const SftpFileAttributes& attributes = entry.getAttributes();
    const std::string& name = entry.getFilename();
    const std::string& path = entry.getAbsolutePath();
    // The first entry whose path ends in its name fixes the prefix: "/srv/a.txt" with "a.txt"
    // gives "/srv/".
    if (!hasPrefix_ && path.size() >= name.size() && path.ends_with(name)) {
        prefix_ = path.substr(0, path.size() - name.size());
        hasPrefix_ = true;
    }
    // When the lengths add up, prefix and name cover the path without gap or overlap. Under
    // "/srv/", "/srv/b" is 5 + 1 = 6 characters and derived; "/tmp/b" has the same length but
    // another start, so it is stored whole.
    const bool derived = hasPrefix_ && path.size() == prefix_.size() + name.size() && path.starts_with(prefix_) &&
                         path.ends_with(name);

    Record record;
    record.type = attributes.type();
    const std::string permissions = attributes.hasPermissions() ? attributes.toPermissionsString() : std::string();
    const std::string_view longName = entry.getLongname() ? std::string_view(*entry.getLongname()) : "";
    const std::string_view username = attributes.hasUsername() ? std::string_view(*attributes.username()) : "";
    const std::string_view group = attributes.hasGroup() ? std::string_view(*attributes.group()) : "";
    if (permissions.size() > std::numeric_limits<uint8_t>::max()) throw std::length_error("Permissions too long");

    record.filename = length32(name.size());
    record.absolutePath = derived ? 0 : length32(path.size());
    record.longName = length32(longName.size());
    record.permissions = static_cast<uint8_t>(permissions.size());
    record.username = length32(username.size());
    record.group = length32(group.size());
    record.present = static_cast<uint16_t>(
        (entry.getLongname() ? LONG_NAME : 0) | (derived ? 0 : PATH_STORED) | (attributes.hasSize() ? SIZE : 0) |
        (attributes.hasPermissions() ? PERMISSIONS : 0) | (attributes.hasUsername() ? USERNAME : 0) |
        (attributes.hasGroup() ? GROUP : 0) | (attributes.hasUid() ? UID : 0) | (attributes.hasGid() ? GID : 0) |
        (attributes.hasLastModifiedTime() ? MODIFIED : 0) | (attributes.hasLastAccessTime() ? ACCESSED : 0));
    // Values the entry lacks stay at the record's zeros, which are not written out because their
    // bits are clear.
    if (attributes.hasSize()) record.size = attributes.size().longValue();
    if (attributes.hasUid()) record.uid = *attributes.uid();
    if (attributes.hasGid()) record.gid = *attributes.gid();
    if (attributes.hasLastModifiedTime()) record.lastModifiedTime = attributes.lastModifiedTime().toMillis();
    if (attributes.hasLastAccessTime()) record.lastAccessTime = attributes.lastAccessTime().toMillis();

    // The first operand makes the whole sum a size_t, so large 32-bit lengths cannot wrap round.
    const std::size_t total = std::size_t{record.filename} + record.absolutePath + record.longName +
                              record.permissions + record.username + record.group;
    // An entry's texts stay within one block, so one block number and offset find them all. Before
    // the first entry blockUsed_ is BLOCK_BYTES and blockSize_ is 0, so that even an entry with no
    // text at all maps a block and blocks_.back() below is valid.
    if (blockUsed_ + total > blockSize_) {
        // Small listings stay small: blocks grow to their full size by doubling.
        const std::size_t size = std::max({std::min(BLOCK_BYTES, std::max<std::size_t>(4096, 2 * blockSize_)), total});
        // Sizes run 4096, 8192, 16384 and on up to 1 MiB. An entry with 3 MiB of texts gets a
        // block of just that size, and the next block is 1 MiB again.
        blocks_.push_back(mapBlock(size));
        blockSize_ = size;
        blockUsed_ = 0;
    }
    record.block = length32(blocks_.size() - 1);
    record.offset = length32(blockUsed_);
    char* at = blocks_.back().get() + blockUsed_;
    // This is the order in which texts reads them back: permissions come before username and
    // group, although Record declares their length after those two.
    for (const std::string_view text : {std::string_view(name), derived ? std::string_view() : std::string_view(path),
                                        longName, std::string_view(permissions), username, group}) {
        // An empty view may hold a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (text.empty()) continue;
        std::memcpy(at, text.data(), text.size());
        at += text.size();
    }
    blockUsed_ += total;

    // The first chunk starts with room for 16 records and is raised to the full 4096 in one step
    // when that runs out, so a short listing takes little. Later chunks are reserved whole at
    // once.
    if (records_.empty() || records_.back().size() == RECORDS_PER_CHUNK) {
        records_.emplace_back();
        records_.back().reserve(count_ == 0 ? 16 : RECORDS_PER_CHUNK);
    }
    if (records_.back().size() == records_.back().capacity()) records_.back().reserve(RECORDS_PER_CHUNK);
    records_.back().push_back(record);
    ++count_;
}

// Each call of next takes one length and moves on, so the calls must follow the order of add's
// copy loop. The views are good only while the block is mapped. A path that was not stored comes
// out empty, and appendPath rebuilds it.
SftpListingJson::Texts SftpListingJson::texts(const Record& record) const {
    const char* at = blocks_[record.block].get() + record.offset;
    const auto next = [&at](std::size_t length) {
        const std::string_view text(at, length);
        at += length;
        return text;
    };
    Texts texts;
    texts.filename = next(record.filename);
    texts.absolutePath = next(record.absolutePath);
    texts.longName = next(record.longName);
    texts.permissions = next(record.permissions);
    texts.username = next(record.username);
    texts.group = next(record.group);
    return texts;
}


std::string SftpListingJson::prettyText(std::string_view handle, std::string_view path) const {
    std::string head = "{\n  \"sftpHandle\" : ";
    JsonPrettyPrinter::appendString(head, handle);
    head += ",\n  \"path\" : ";
    JsonPrettyPrinter::appendString(head, path);
    head += ",\n  \"entries\" : ";
    static constexpr std::string_view TAIL = "\n}";
    // Leaving here for an empty listing also keeps count_ - 1 below from wrapping round.
    if (count_ == 0) return head + "[ ]" + std::string(TAIL);

    // A first pass for the exact size, so that the answer is never copied to grow.
    std::size_t total = head.size() + 2 + TAIL.size() + 2 * (count_ - 1) + 2;
    // Besides the entries, the total counts the head, "[ ", " ]", the tail and two characters per
    // separator: 3 entries have 2 separators, so 4 characters.
    std::string scratch;
    for (const auto& chunk : records_)
        for (const Record& record : chunk) {
            scratch.clear();
            writeEntry(scratch, record);
            total += scratch.size();
        }
    scratch = {};
    std::string out;
    out.reserve(total);
    out += head;
    out += "[ ";
    bool first = true;
    for (const auto& chunk : records_)
        for (const Record& record : chunk) {
            if (!std::exchange(first, false)) out += ", ";
            writeEntry(out, record);
        }
    out += " ]";
    out += TAIL;
    return out;
}

// Prefix and name are joined before the call because appendString writes a complete quoted string;
// two calls would give two strings. The function is passed in so that the path is escaped in the
// same form as the other texts.
void SftpListingJson::appendPath(std::string& out, const Record& record, const Texts& texts,
                                 void (*appendString)(std::string&, std::string_view)) const {
    if (record.present & PATH_STORED) {
        appendString(out, texts.absolutePath);
        return;
    }
    std::string path;
    path.reserve(prefix_.size() + texts.filename.size());
    path.append(prefix_).append(texts.filename);
    appendString(out, path);
}

// The two forms an entry map takes: as the pretty printer writes it inside the
// entries array (the map at level 1, its attributes at level 2), and as
// serialize writes it. A key comes after its map's opening brace or after the
// member before it; indent is the pretty form's, which the compact one ignores.
namespace {

// For example, key with indent 4 and first set writes a line break, four spaces and "filename"
// with " : " after it. Names are not escaped, so they must be plain literals.
struct PrettyForm {
    static void string(std::string& out, std::string_view text) { JsonPrettyPrinter::appendString(out, text); }
    static void key(std::string& out, std::size_t indent, bool first, std::string_view name) {
        out += first ? "\n" : ",\n";
        out.append(indent, ' ');
        out += '"';
        out += name;
        out += "\" : ";
    }
    static void close(std::string& out, std::size_t indent) {
        out += '\n';
        out.append(indent, ' ');
        out += '}';
    }
};

// Must offer the same three functions as PrettyForm, since writeEntryAs calls them on either.
struct CompactForm {
    static void string(std::string& out, std::string_view text) { protocol::JsonRpc::appendString(out, text); }
    static void key(std::string& out, std::size_t /*indent*/, bool first, std::string_view name) {
        if (!first) out += ',';
        out += '"';
        out += name;
        out += "\":";
    }
    static void close(std::string& out, std::size_t /*indent*/) { out += '}'; }
};

} // namespace

// One entry map in the given form, members in sftpFileToMap's order.
template <class Form>
void SftpListingJson::writeEntryAs(std::string& out, const Record& record) const {
    const Texts t = texts(record);
    const auto member = [&out](std::size_t indent, bool first, std::string_view name) {
        Form::key(out, indent, first, name);
    };
    out += '{';
    member(4, true, "filename");
    Form::string(out, t.filename);
    member(4, false, "absolutePath");
    appendPath(out, record, t, Form::string);
    member(4, false, "longName");
    // Unlike the optional attributes below, a missing long name keeps its member and shows null.
    if (record.present & LONG_NAME) Form::string(out, t.longName);
    else out += "null";
    member(4, false, "attributes");
    out += '{';
    member(6, true, "type");
    appendNumber(out, int64_t{record.type});
    member(6, false, "directory");
    // The three flags are worked out from the type alone; for a type that is none of these they
    // are all false.
    appendBool(out, record.type == SftpFileAttributes::SSH_FILEXFER_TYPE_DIRECTORY);
    member(6, false, "file");
    appendBool(out, record.type == SftpFileAttributes::SSH_FILEXFER_TYPE_REGULAR);
    member(6, false, "link");
    appendBool(out, record.type == SftpFileAttributes::SSH_FILEXFER_TYPE_SYMLINK);
    // From here on a member whose bit is clear is left out. None of them needs the first flag,
    // because "type" always precedes them.
    if (record.present & SIZE) {
        member(6, false, "size");
        appendNumber(out, record.size);
    }
    if (record.present & PERMISSIONS) {
        member(6, false, "permissions");
        Form::string(out, t.permissions);
    }
    if (record.present & USERNAME) {
        member(6, false, "username");
        Form::string(out, t.username);
    }
    if (record.present & GROUP) {
        member(6, false, "group");
        Form::string(out, t.group);
    }
    if (record.present & UID) {
        member(6, false, "uid");
        appendNumber(out, int64_t{record.uid});
    }
    if (record.present & GID) {
        member(6, false, "gid");
        appendNumber(out, int64_t{record.gid});
    }
    if (record.present & MODIFIED) {
        member(6, false, "lastModifiedTime");
        appendNumber(out, record.lastModifiedTime);
    }
    if (record.present & ACCESSED) {
        member(6, false, "lastAccessTime");
        appendNumber(out, record.lastAccessTime);
    }
    // Closes the attributes, then the entry; each indent is two less than that of the map's keys.
    Form::close(out, 4);
    Form::close(out, 2);
}

void SftpListingJson::writeEntry(std::string& out, const Record& record) const {
    writeEntryAs<PrettyForm>(out, record);
}

void SftpListingJson::writeCompactEntry(std::string& out, const Record& record) const {
    writeEntryAs<CompactForm>(out, record);
}

// Writes each entry twice, like prettyText, but unmaps text blocks during the second pass. Views
// taken from the records before the call must not be used after it.
std::vector<std::uint8_t> SftpListingJson::takeCompactText(std::string_view handle, std::string_view path) {
    using protocol::JsonRpc::appendString;
    std::string head = "{\"sftpHandle\":";
    appendString(head, handle);
    head += ",\"path\":";
    appendString(head, path);
    head += ",\"entries\":[";
    static constexpr std::string_view TAIL = "]}";

    // As for the pretty text, a first pass for the exact size.
    std::size_t total = head.size() + TAIL.size() + (count_ == 0 ? 0 : count_ - 1);
    // The entry writers append to a string while the answer is a byte vector, so each entry goes
    // through this buffer.
    std::string entry;
    for (const auto& chunk : records_)
        for (const Record& record : chunk) {
            entry.clear();
            writeCompactEntry(entry, record);
            total += entry.size();
        }
    std::vector<std::uint8_t> out;
    out.reserve(total);
    const auto append = [&out](std::string_view text) { out.insert(out.end(), text.begin(), text.end()); };
    append(head);
    // Counts the blocks given back. A freed block keeps its empty slot in blocks_, so the block
    // numbers in later records still hold. The first pass reads every record's block and must free
    // none.
    std::size_t freedBlocks = 0;
    bool first = true;
    for (auto& chunk : records_) {
        for (const Record& record : chunk) {
            // Blocks fill in listing order: those before this record's are done with.
            for (; freedBlocks < record.block; ++freedBlocks) blocks_[freedBlocks].reset();
            if (!std::exchange(first, false)) out.push_back(',');
            entry.clear();
            writeCompactEntry(entry, record);
            append(entry);
        }
        chunk = {};
    }
    append(TAIL);
    // Back to the starting values, so size() is 0 and a further add maps a new block. The learned
    // prefix stays; a path that does not fit it is stored whole.
    records_ = {};
    blocks_ = std::vector<Block>();
    blockUsed_ = BLOCK_BYTES;
    blockSize_ = 0;
    count_ = 0;
    return out;
}

} // namespace mcp
