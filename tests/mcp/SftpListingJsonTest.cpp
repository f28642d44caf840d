// The packed listing of sftp_ls answers what the maps of sftpFileToMap and the
// pretty printer answered, text and structured content alike, over entries
// whose names need escapes, hold other scripts or are not UTF-8 at all.
#include "mcp/SftpListingJson.hpp"

#include "client/sftp/SftpFile.hpp"
#include "common/sftp/FileTime.hpp"
#include "common/sftp/PosixPermissions.hpp"
#include "common/sftp/SftpFileAttributes.hpp"
#include "common/util/UnsignedInteger64.hpp"
#include "mcp/JsonPrettyPrinter.hpp"
#include "mcp/McpToolset.hpp"
#include "mcp/protocol/JsonRpc.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mcp {
namespace {

using Json = McpToolset::Json;
using Builder = common::sftp::SftpFileAttributes::SftpFileAttributesBuilder;
using client::sftp::SftpFile;
using common::sftp::FileTime;

common::sftp::SftpFileAttributes everything(int32_t type, const std::string& owner) {
    common::sftp::PosixPermissions::PosixPermissionsBuilder mode;
    mode.fromFileModeString("rwxr-x--x");
    Builder b = Builder::ofType(type, std::nullopt);
    b.withSize(common::util::UnsignedInteger64(~uint64_t{0}))
        .withPermissions(common::sftp::PosixPermissions(mode))
        .withUsername(owner)
        .withGroup(std::string("gr\"oup"))
        .withLastModifiedTime(FileTime{1700000000, 5'000'000})
        .withLastAccessTime(FileTime{-2, 0});
    return b.build();
}

common::sftp::SftpFileAttributes ids(int32_t type) {
    Builder b = Builder::ofType(type, std::nullopt);
    b.asVersion(3).withUidOrUsername("-7").withGid(0);
    return b.build();
}

// The old way: a map per entry, the whole result pretty-printed.
Json mapsOf(const std::vector<SftpFile>& files) {
    Json list = Json::array();
    for (const auto& file : files) list.push_back(McpToolset::sftpFileToMap(file));
    return list;
}

Json resultOf(const std::string& handle, const std::string& path, Json entries) {
    Json result = Json::object();
    result["sftpHandle"] = handle;
    result["path"] = path;
    result["entries"] = std::move(entries);
    return result;
}

// The structured content as the wire had it from the maps: nlohmann's compact
// dump, with the replacement the protocol layer asks of it.
std::string dumped(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string compactText(SftpListingJson& listing, std::string_view handle, std::string_view path) {
    const std::vector<std::uint8_t> text = listing.takeCompactText(handle, path);
    return std::string(text.begin(), text.end());
}

TEST(SftpListingJsonTest, AnswersAsTheMapsOfEachEntryDid) {
    const auto plain = Builder::ofType(1, std::nullopt).build();
    const std::vector<SftpFile> odd = {
        SftpFile("/w/d/.", ids(2), "drwxr-xr-x 2 u g 4096 Jan 1 00:00 ."),
        SftpFile("/w/d/plain.txt", everything(1, "sshtest")),
        SftpFile("/w/d/say \"hi\"", plain, "-rw-r--r-- 1 u g 0 Jan 1 00:00 say \"hi\""),
        SftpFile("/w/d/back\\slash", everything(3, "o\\wner")),
        SftpFile(std::string("/w/d/ctl\x01\x1f\b\f\n\r\t\x7f"), plain, std::string("\x00z", 2)),
        SftpFile("/w/d/caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80", everything(9, "\xc3\xbc")),
        // Not UTF-8: a lone byte, a cut sequence, an overlong form, a surrogate, past U+10FFFF.
        SftpFile("/w/d/bad\xff|\xc3|\xe2\x82|\xc0\xaf|\xed\xa0\x80|\xf4\x90\x80\x80", everything(1, "\xfe\xfe"),
                 "long \xc3"),
        // A NUL inside the name, a sequence cut by a byte that starts one, C1
        // and line separators (no escape), a four-byte sequence cut at the end.
        SftpFile(std::string("/w/d/nul\0mid\xe2(\xa1\xc2\x80\xc2\x9f\xe2\x80\xa8\xf0\x9f\x98", 25),
                 everything(2, std::string("\0", 1)), std::string("\x7f\x80\xbf\xc2")),
        // Paths that are not the directory and the name: a name with a slash,
        // a trailing slash taken off, and an empty name.
        SftpFile("/w/d/sub/inner", plain),
        SftpFile("/w/d/trailing/", ids(2)),
        SftpFile("/elsewhere/other", plain, std::string()),
        SftpFile("/w/d/", plain),
        SftpFile(std::string(70000, 'n'), everything(1, std::string(300, 'u')), std::string(5000, 'l')),
    };
    const struct {
        const char* name;
        std::vector<SftpFile> files;
    } rows[] = {
        {"no entries", {}},
        {"one entry", {odd[1]}},
        {"odd names", odd},
        {"a path first that is not the directory and a name", {odd[10], odd[1], odd[0]}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SftpListingJson listing;
        for (const auto& file : row.files) listing.add(file);
        EXPECT_EQ(listing.size(), row.files.size());
        const Json expected = resultOf("sftp-1", "d \"x\"", mapsOf(row.files));
        EXPECT_EQ(listing.prettyText("sftp-1", "d \"x\""), JsonPrettyPrinter::write(expected));
        EXPECT_EQ(compactText(listing, "sftp-1", "d \"x\""), dumped(expected));
        EXPECT_EQ(listing.size(), 0u);
    }
}

TEST(SftpListingJsonTest, ManyEntriesSpanBlocksAndChunks) {
    // Past one block of texts and one chunk of records, with names long enough
    // that some entry starts a block of its own.
    std::vector<SftpFile> files;
    for (int i = 0; i < 9000; ++i)
        files.emplace_back("/w/big/" + std::to_string(i) + std::string(static_cast<std::size_t>(i % 7) * 97, 'x'),
                           i % 2 ? everything(1, "u" + std::to_string(i)) : ids(2),
                           i % 3 ? std::optional<std::string>("line " + std::to_string(i)) : std::nullopt);
    files.emplace_back("/w/big/huge", ids(1), std::string(3u << 20, 'h'));
    files.emplace_back("/w/big/after", ids(1));
    SftpListingJson listing;
    for (const auto& file : files) listing.add(file);
    const Json expected = resultOf("sftp-2", ".", mapsOf(files));
    EXPECT_EQ(listing.prettyText("sftp-2", "."), JsonPrettyPrinter::write(expected));
    EXPECT_EQ(compactText(listing, "sftp-2", "."), dumped(expected));
}

} // namespace
} // namespace mcp
