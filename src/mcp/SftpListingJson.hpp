#pragma once
// The entries of one sftp_ls while the listing runs, packed: per entry a
// record of the attribute values its map shows, its texts side by side in
// large blocks. A JSON map per entry costs about 1.3 KiB besides its texts,
// ten times this; the answer's text and map are made from the records only
// once the listing is whole, so a listing that fails never builds them.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace client::sftp { class SftpFile; }

namespace mcp {

class SftpListingJson {
public:
    // Keeps what McpToolset::sftpFileToMap would show of the entry.
    void add(const client::sftp::SftpFile& entry);
    std::size_t size() const noexcept { return count_; }

    // JsonPrettyPrinter::write of {"sftpHandle", "path", "entries"}, byte for
    // byte, in one allocation of its exact size.
    std::string prettyText(std::string_view handle, std::string_view path) const;
    // The "entries" array, the maps of McpToolset::sftpFileToMap in listing
    // order. Consumes the records, giving their storage back as it goes.
    nlohmann::ordered_json takeEntries();

private:
    struct Record {
        uint32_t block = 0;  // where the texts start
        uint32_t offset = 0;
        uint32_t filename = 0; // lengths of the texts, in this order
        uint32_t absolutePath = 0;
        uint32_t longName = 0;
        uint32_t username = 0;
        uint32_t group = 0;
        uint8_t permissions = 0;
        uint16_t present = 0; // the PRESENT_ bits
        int32_t type = 0;
        int32_t uid = 0;
        int32_t gid = 0;
        int64_t size = 0;
        int64_t lastModifiedTime = 0;
        int64_t lastAccessTime = 0;
    };
    struct Texts; // the texts of one record, as views into its block

    Texts texts(const Record& record) const;
    std::string_view store(std::string_view text, std::size_t reserveFor);
    void writeEntry(std::string& out, const Record& record) const;
    nlohmann::ordered_json entryMap(const Record& record) const;

    static constexpr std::size_t RECORDS_PER_CHUNK = 4096;
    static constexpr std::size_t BLOCK_BYTES = std::size_t{1} << 20;

    // Chunks of records and blocks of texts: growing never copies what is held.
    std::vector<std::vector<Record>> records_;
    std::vector<std::unique_ptr<char[]>> blocks_;
    std::size_t blockUsed_ = BLOCK_BYTES; // of the last block; full before the first
    std::size_t blockSize_ = 0;
    std::size_t count_ = 0;
    // The listed directory as the paths start with it: a path that is the
    // prefix and the name is not stored again.
    std::string prefix_;
    bool hasPrefix_ = false;
};

} // namespace mcp
