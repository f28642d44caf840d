#pragma once
// The entries of one sftp_ls while the listing runs, packed: per entry a
// record of the attribute values its map shows, its texts side by side in
// large blocks. A JSON map per entry costs about 1.3 KiB besides its texts,
// ten times this: the answer's text and its structured content are both
// written from the records, once the listing is whole, and no map is made.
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
    // The same object as protocol::JsonRpc::serialize writes it (the compact
    // form of nlohmann's dump(), invalid UTF-8 replaced), the entries the maps
    // of McpToolset::sftpFileToMap in listing order, in one allocation of its
    // exact size. Consumes the records, giving their storage back as it goes.
    std::vector<std::uint8_t> takeCompactText(std::string_view handle, std::string_view path);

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
    void writeCompactEntry(std::string& out, const Record& record) const;
    template <class Form> void writeEntryAs(std::string& out, const Record& record) const;
    void appendPath(std::string& out, const Record& record, const Texts& texts,
                    void (*appendString)(std::string&, std::string_view)) const;

    // A block of texts is a mapping of its own: one given back while the
    // structured content is written returns its pages at once, where the
    // allocator would keep them beside both answers.
    struct Unmap {
        std::size_t size = 0;
        void operator()(char* block) const noexcept;
    };
    using Block = std::unique_ptr<char[], Unmap>;
    static Block mapBlock(std::size_t size);

    static constexpr std::size_t RECORDS_PER_CHUNK = 4096;
    static constexpr std::size_t BLOCK_BYTES = std::size_t{1} << 20;

    // Chunks of records and blocks of texts: growing never copies what is held.
    std::vector<std::vector<Record>> records_;
    std::vector<Block> blocks_;
    std::size_t blockUsed_ = BLOCK_BYTES; // of the last block; full before the first
    std::size_t blockSize_ = 0;
    std::size_t count_ = 0;
    // The listed directory as the paths start with it: a path that is the
    // prefix and the name is not stored again.
    std::string prefix_;
    bool hasPrefix_ = false;
};

} // namespace mcp
