#pragma once
// The head of an HTTP/1.x message as the proxy handshake needs it: a start line
// and a table of fields. Parsing reads a ByteBuffer from its position to its
// limit, one byte per character (ISO-8859-1), and consumes what it reads; bytes
// after the head stay in the buffer. Owned by the one handshake that makes it.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common::util { class ByteBuffer; }

namespace common::net {

class HttpHeader {
public:
    virtual ~HttpHeader() = default;

    // One line without its line end; carriage returns are dropped wherever they
    // occur. EOFException "Unexpected EOF during HTTP header read" when the buffer
    // ends before a line feed.
    static std::string readLine(common::util::ByteBuffer& buffer);

    // Replaces the field table with the fields up to the empty line.
    // EOFException "Unexpected EOF whilst reading HTTP Headers" when the buffer
    // ends first; IOException for a corrupt field line.
    void processHeaderFields(common::util::ByteBuffer& buffer);

    // Parses one field or continuation line and returns the name it set.
    std::string processNextLine(std::string_view line, const std::optional<std::string>& previousName);

    // The value of the first field whose name matches, ignoring letter case.
    std::optional<std::string> getHeaderField(std::string_view name) const;
    // Stores the field under the name as given, replacing an earlier value.
    void setHeaderField(const std::string& name, const std::string& value);
    std::vector<std::string> getHeaderFieldNames() const;

    const std::string& getStartLine() const noexcept { return startLine_; }
    void setStartLine(std::string line) { startLine_ = std::move(line); }

    // Start line, the fields in table order, each line ended by CR LF, then CR LF.
    std::string toString() const;

protected:
    // Overwrites the field's value in memory before it is dropped.
    void wipeHeaderField(std::string_view name);

    std::string startLine_;
    // Insertion order; one entry per exact name.
    std::vector<std::pair<std::string, std::string>> fields_;
};

} // namespace common::net
