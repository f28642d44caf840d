#pragma once
// A local file or directory as the file-transfer code sees it, with the
// streams it hands out. Implementations are immutable values.
#include "common/sftp/SftpFileAttributes.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace common::files {

// Owned by the caller, who closes it; a second close does nothing.
class InputStream {
public:
    virtual ~InputStream() = default;
    // Up to target.size() bytes; the count, or -1 at the end. IOException on a read error.
    virtual int64_t read(std::span<uint8_t> target) = 0;
    virtual void close() = 0;
};

class OutputStream {
public:
    virtual ~OutputStream() = default;
    // All of the bytes or IOException.
    virtual void write(std::span<const uint8_t> bytes) = 0;
    virtual void close() = 0;
};

class AbstractFile {
public:
    virtual ~AbstractFile() = default;

    // Links followed.
    virtual bool exists() const = 0;
    virtual bool isDirectory() const = 0;
    virtual bool isFile() const = 0;
    virtual std::string getName() const = 0;
    virtual std::string getAbsolutePath() const = 0;
    virtual int64_t length() const = 0;
    virtual sftp::SftpFileAttributes getAttributes() const = 0;
    virtual bool createFolder() const = 0;
    virtual std::unique_ptr<InputStream> getInputStream() const = 0;
    virtual std::unique_ptr<OutputStream> getOutputStream() const = 0;
};

} // namespace common::files
