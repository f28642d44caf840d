#include "client/sftp/SftpNameEntries.hpp"

#include "common/sftp/SftpFileAttributes.hpp"
#include "common/ssh/SshException.hpp"
#include "common/util/ByteArrayReader.hpp"

#include <exception>
#include <vector>

namespace client::sftp {

namespace {

using common::sftp::SftpFileAttributes;

std::vector<std::string> fieldsOf(const std::string& line) {
    std::vector<std::string> fields;
    std::string field;
    for (const char c : line) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
            if (!field.empty()) fields.push_back(std::move(field));
            field.clear();
        } else {
            field.push_back(c);
        }
    }
    if (!field.empty()) fields.push_back(std::move(field));
    return fields;
}

// Permissions, links, owner, group: the third and fourth fields name them.
void takeOwnerAndGroup(const std::string& longname, SftpFileAttributes::SftpFileAttributesBuilder& builder) {
    const auto fields = fieldsOf(longname);
    if (fields.size() < 4) return;
    try {
        builder.withUsername(fields[2]);
        builder.withGroup(fields[3]);
    } catch (const std::exception&) {
        // A name the builder refuses: the entry keeps what was set.
    }
}

} // namespace

void SftpNameEntries::read(common::util::ByteArrayReader& reader, int32_t count, int version,
                           const std::string& charset, const std::optional<std::string>& parent,
                           const std::function<void(SftpFile)>& callback) {
    for (int32_t i = 0; i < count; ++i) {
        std::string filename = reader.readString(charset);
        std::optional<std::string> longname;
        if (version < 4) longname = reader.readString(charset);
        auto builder = SftpFileAttributes::SftpFileAttributesBuilder::of(reader, version, charset);
        if (longname) takeOwnerAndGroup(*longname, builder);
        std::string path = parent ? *parent + filename : std::move(filename);
        callback(SftpFile(std::move(path), builder.build(), std::move(longname)));
    }
}

std::size_t SftpNameEntries::mostEntries(const common::util::ByteArrayReader& reader, int version) noexcept {
    // Each entry holds at least a name's length, a long name's below version
    // 4, and the block's flags (and type byte from 4).
    const std::size_t smallest = version < 4 ? 12 : 9;
    return reader.available() / smallest;
}

int32_t SftpNameEntries::readCount(common::util::ByteArrayReader& reader, int version) {
    const auto count = static_cast<uint32_t>(reader.readInt());
    // A negative count is no end of a listing, and a count the bytes cannot
    // hold is a lie told before a single entry is read.
    if (count > 0x7FFFFFFFu || count > mostEntries(reader, version))
        throw common::ssh::SshException("Invalid SFTP NAME count " + std::to_string(count),
                                        common::ssh::SshException::PROTOCOL_VIOLATION);
    return static_cast<int32_t>(count);
}

} // namespace client::sftp
