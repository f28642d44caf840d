#pragma once
// A local file or directory: an absolute, normalised path with the home,
// factory and sandbox flag it was made with. Holds no descriptor and caches
// nothing; every query asks the file system. Usable from any thread.
#include "common/files/AbstractFile.hpp"
#include "common/util/UniqueFd.hpp"

#include <cstddef>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace common::files::direct {

class NioFileFactory;

class NioFile : public AbstractFile {
public:
    // home resolved with the text (an absolute text replaces it), then the path form.
    NioFile(const std::string& path, std::shared_ptr<const NioFileFactory> factory, std::filesystem::path home,
            bool sandbox);
    // PermissionDeniedException "You cannot access paths outside of the
    // sandbox path ..." with the sandbox on and the path outside home. When
    // the path exists its attributes are read once: their failure fails here.
    NioFile(const std::filesystem::path& path, std::shared_ptr<const NioFileFactory> factory,
            std::filesystem::path home, bool sandbox);

    bool exists() const override;
    bool isDirectory() const override;
    bool isFile() const override;
    // The last element; empty for the root.
    std::string getName() const override;
    std::string getAbsolutePath() const override { return path_.string(); }
    // FileNotFoundException with the path when missing.
    int64_t length() const override;
    // Links not followed for the type and size; FileNotFoundException without
    // a message when the path (links followed) does not exist.
    sftp::SftpFileAttributes getAttributes() const override;
    // The entries in the order the file system lists them.
    std::vector<NioFile> getChildren() const;
    // Creates it with missing parents; false when the path exists or on any error.
    bool createFolder() const override;
    std::unique_ptr<InputStream> getInputStream() const override;
    // Created when missing, truncated when it exists.
    std::unique_ptr<OutputStream> getOutputStream() const override;
    NioFile resolveFile(const std::string& path) const;
    // The output stream of a descriptor opened elsewhere (under a directory
    // descriptor, say); path names it in errors.
    static std::unique_ptr<OutputStream> outputStreamOf(common::util::UniqueFd fd, std::filesystem::path path);

    // A missing file becomes FileNotFoundException with the path named by the
    // error; every other error is returned as it is.
    static std::exception_ptr translateException(const std::filesystem::filesystem_error& error);

    const std::filesystem::path& path() const noexcept { return path_; }
    const std::filesystem::path& home() const noexcept { return home_; }
    const std::shared_ptr<const NioFileFactory>& factory() const noexcept { return factory_; }
    bool isSandboxed() const noexcept { return sandbox_; }

    bool equals(const NioFile& other) const { return path_ == other.path_; }
    std::size_t hashCode() const { return std::filesystem::hash_value(path_); }
    std::string toString() const { return path_.string(); }
    friend bool operator==(const NioFile& a, const NioFile& b) { return a.equals(b); }

    // Absolute (against the working directory) and lexically normal, no trailing "/".
    static std::filesystem::path normalise(const std::filesystem::path& path);

private:
    std::filesystem::path path_;
    std::filesystem::path home_;
    std::shared_ptr<const NioFileFactory> factory_;
    bool sandbox_;
};

} // namespace common::files::direct
