#include "client/sftp/SftpClient.hpp"

#include "client/sftp/SftpChannel.hpp"
#include "client/sftp/SftpChannelErrors.hpp"
#include "client/sftp/SftpFile.hpp"
#include "client/sftp/SftpHandle.hpp"
#include "common/logger/Log.hpp"
#include "common/sftp/GlobSftpFileFilter.hpp"
#include "common/sftp/RegexSftpFileFilter.hpp"
#include "common/sftp/SftpFileAttributes.hpp"
#include "common/sftp/SftpStatusException.hpp"
#include "common/ssh/SshException.hpp"
#include "common/util/ByteArrayWriter.hpp"
#include "common/util/Errors.hpp"
#include "common/util/FileUtils.hpp"
#include "common/util/ProcessSettings.hpp"

#include <malloc.h>

#include <algorithm>
#include <functional>

namespace client::sftp {

using common::logger::Log;
using common::sftp::SftpFileAttributes;
using common::sftp::SftpStatusException;

namespace {

bool isDirectory(const SftpFileAttributes& attributes) {
    return attributes.type() == SftpFileAttributes::SSH_FILEXFER_TYPE_DIRECTORY;
}

bool isDotEntry(const SftpFile& file) {
    return isDirectory(file.getAttributes()) && (file.getFilename() == "." || file.getFilename() == "..");
}

// Runs the listing, then closes the handle. When the listing failed, a failing
// close is only logged: the listing's failure is the one to report.
template <class F>
void closingAfter(SftpHandle& handle, const std::string& path, F&& body) {
    try {
        body();
    } catch (...) {
        const auto first = std::current_exception();
        try {
            handle.close();
        } catch (...) {
            Log::debug("Closing the listing of {} failed after the listing had failed", std::current_exception(), path);
        }
        std::rethrow_exception(first);
    }
    handle.close();
}

// Counts what the server sends: entries, their names' bytes, and pages
// without entries, so that neither endless entries, nor endless names, nor
// endless empty pages go unbounded. The bytes start from what the caller holds
// already (rm's levels above).
class ListingBound {
public:
    explicit ListingBound(const std::string& path, std::size_t heldBytes = 0) : path_(path), bytes_(heldBytes) {}
    void entry(const SftpFile& file) {
        if (++entries_ > SftpClient::MAX_LISTING_ENTRIES)
            throw common::util::IOException("The listing of " + path_ + " holds more than " +
                                            std::to_string(SftpClient::MAX_LISTING_ENTRIES) + " entries");
        // The names are not all an entry costs: its attributes and our
        // bookkeeping count too, so that short names are bounded as well. A
        // long name, the attributes as text, stands in for them when longer.
        const std::size_t longname = file.getLongname() ? file.getLongname()->size() : 0;
        bytes_ += file.getFilename().size() + std::max(longname, SftpClient::LISTING_ENTRY_COST);
        if (bytes_ > SftpClient::MAX_LISTING_BYTES)
            throw common::util::IOException("The listing of " + path_ + " exceeds 16 MiB");
    }
    void emptyPage() {
        if (++emptyPages_ > SftpClient::MAX_EMPTY_PAGES)
            throw common::util::IOException("The listing of " + path_ + " sent more than " +
                                            std::to_string(SftpClient::MAX_EMPTY_PAGES) + " pages without entries");
    }
    std::size_t bytes() const noexcept { return bytes_; }

private:
    const std::string& path_;
    std::size_t entries_ = 0;
    std::size_t bytes_;
    std::size_t emptyPages_ = 0;
};

// Reads one page through the bound; -1 at the end of the directory.
int32_t readPage(SftpHandle& handle, ListingBound& bound, const std::function<void(SftpFile)>& each) {
    const int32_t n = handle.listChildren([&](SftpFile file) {
        bound.entry(file);
        each(std::move(file));
    });
    if (n == 0) bound.emptyPage();
    return n;
}

// A failed listing may have held up to its bound in many small blocks, which
// the allocator keeps for the process unless asked to give them back.
void releaseAfterFailure() noexcept { ::malloc_trim(0); }

} // namespace

// ---- Listings -------------------------------------------------------------

std::vector<SftpFile> SftpClient::ls() { return ls(pwd()); }

std::vector<SftpFile> SftpClient::ls(const std::string& path) {
    const std::string actual = resolveRemotePath(path);
    Log::debug("Listing files for {}", actual);
    return listResolved(actual);
}

void SftpClient::ls(const std::string& path, const std::function<void(SftpFile)>& each) {
    const std::string actual = resolveRemotePath(path);
    Log::debug("Listing files for {}", actual);
    try {
        listEach(actual, each, 0);
    } catch (...) {
        releaseAfterFailure();
        throw;
    }
}

std::vector<SftpFile> SftpClient::listResolved(const std::string& actual, std::size_t heldBytes,
                                               std::size_t* listedBytes) {
    std::vector<SftpFile> files;
    try {
        const std::size_t bytes = listEach(actual, [&files](SftpFile file) { files.push_back(std::move(file)); },
                                           heldBytes);
        if (listedBytes) *listedBytes = bytes - heldBytes;
    } catch (...) {
        files = {};
        releaseAfterFailure();
        throw;
    }
    files.shrink_to_fit(); // growth by doubling leaves up to half again unused
    return files;
}

std::size_t SftpClient::listEach(const std::string& actual, const std::function<void(SftpFile)>& each,
                                 std::size_t heldBytes) {
    std::size_t bytes = heldBytes;
    withChannelErrors([&] {
        const auto handle = channel_->openDirectory(actual);
        closingAfter(*handle, actual, [&] {
            ListingBound bound(actual, heldBytes);
            while (readPage(*handle, bound, each) != -1) {
            }
            bytes = bound.bytes();
        });
    });
    return bytes;
}

std::vector<SftpFile> SftpClient::ls(const std::string& path, const std::string& filter, bool regexFilter,
                                     int32_t maximumFiles) {
    std::vector<SftpFile> files;
    ls(path, filter, regexFilter, maximumFiles, [&files](SftpFile file) { files.push_back(std::move(file)); });
    files.shrink_to_fit();
    return files;
}

void SftpClient::ls(const std::string& path, const std::string& filter, bool regexFilter, int32_t maximumFiles,
                    const std::function<void(SftpFile)>& each) {
    const std::string actual = resolveRemotePath(path);
    common::util::ByteArrayWriter request;
    request.writeString(actual, "UTF-8");
    request.writeString(filter, "UTF-8");
    request.write(regexFilter ? 1 : 0);
    const auto requestData = request.toByteArray();

    const auto attributes = channel_->getAttributes(actual, SftpChannel::SSH_FXP_STAT, "SSH_FXP_STAT");
    const SftpFile directory(actual, attributes,
                             formatLongname(attributes, common::util::FileUtils::getFilename(actual)));

    std::size_t kept = 0;
    try {
        withChannelErrors([&] {
            std::shared_ptr<SftpHandle> handle;
            std::unique_ptr<common::sftp::SftpFileFilter> localFilter;
            try {
                handle = channel_->getHandle(channel_->sendExtensionMessage(FILTER_EXTENSION, requestData), directory,
                                             SftpChannel::describe("EXTENDED", FILTER_EXTENSION));
            } catch (const SftpStatusException&) {
                if (common::util::ProcessSettings::isTrue(DISABLE_LOCAL_FILTERING))
                    throw common::ssh::SshException("Remote server does not support server side filtering",
                                                    common::ssh::SshException::UNSUPPORTED_OPERATION);
                // Compiled before the open, so a bad expression leaves no handle open.
                if (regexFilter)
                    localFilter = std::make_unique<common::sftp::RegexSftpFileFilter>(filter);
                else
                    localFilter = std::make_unique<common::sftp::GlobSftpFileFilter>(filter);
                const auto opened = channel_->openDirectory(actual);
                handle = std::make_shared<SftpHandle>(opened->getHandle(), channel_, directory);
            }
            closingAfter(*handle, actual, [&] {
                ListingBound bound(actual);
                std::vector<SftpFile> page;
                for (;;) {
                    page.clear();
                    if (readPage(*handle, bound, [&page](SftpFile file) { page.push_back(std::move(file)); }) == -1)
                        break;
                    if (!localFilter) {
                        Log::debug("Got page of {} files for {} with filter {}", page.size(), actual, filter);
                        for (auto& file : page) each(std::move(file));
                        kept += page.size();
                    } else {
                        Log::debug("Got page of {} files for {} before local filtering for {}", page.size(), actual,
                                   filter);
                        std::size_t matched = 0;
                        for (auto& file : page)
                            if (localFilter->matches(file.getFilename())) {
                                each(std::move(file));
                                ++matched;
                            }
                        kept += matched;
                        Log::debug("Got page of {} files for {} after local filtering {}", matched, actual, filter);
                    }
                    // The page that reaches the limit is kept whole; a negative limit stops after the first.
                    if (maximumFiles != 0 && static_cast<int64_t>(kept) >= maximumFiles) break;
                }
            });
        });
    } catch (...) {
        releaseAfterFailure();
        throw;
    }
}

// ---- Making and removing directories -------------------------------------

void SftpClient::mkdir(const std::string& dir) {
    const std::string actual = resolveRemotePath(dir);
    Log::debug("Creating dir {}", dir);
    std::optional<SftpFileAttributes> existing;
    try {
        existing = channel_->getAttributes(actual, SftpChannel::SSH_FXP_STAT, "SSH_FXP_STAT");
    } catch (const SftpStatusException&) {
        makeDirectoryResolved(actual);
        return;
    }
    Log::debug("File with name {} already exists!", dir);
    throw SftpStatusException(SftpStatusException::SSH_FX_FAILURE,
                              std::string(isDirectory(*existing) ? "Directory" : "File") + " already exists named " +
                                  dir);
}

void SftpClient::makeDirectoryResolved(const std::string& actual) {
    channel_->makeDirectory(actual, SftpFileAttributes::SftpFileAttributesBuilder::ofType(
                                        SftpFileAttributes::SSH_FILEXFER_TYPE_DIRECTORY, channel_->getCharsetEncoding())
                                        .build());
}

void SftpClient::mkdirs(const std::string& dir) {
    std::string prefix = dir.starts_with('/') ? "/" : "";
    std::size_t start = 0;
    while (start <= dir.size()) {
        const std::size_t end = std::min(dir.find('/', start), dir.size());
        const std::string element = dir.substr(start, end - start);
        start = end + 1;
        if (element.empty()) continue;
        prefix += element;
        const std::string actual = resolveRemotePath(prefix);
        std::optional<SftpFileAttributes> existing;
        try {
            existing = channel_->getAttributes(actual, SftpChannel::SSH_FXP_STAT, "SSH_FXP_STAT");
        } catch (const SftpStatusException&) {
        }
        if (existing && !isDirectory(*existing))
            throw SftpStatusException(SftpStatusException::SSH_FX_FAILURE, "File already exists named " + prefix);
        if (!existing) {
            try {
                makeDirectoryResolved(actual);
            } catch (const SftpStatusException&) {
                // Somebody else may have made it meanwhile; anything else is a real refusal.
                const auto first = std::current_exception();
                bool madeMeanwhile = false;
                try {
                    madeMeanwhile =
                        isDirectory(channel_->getAttributes(actual, SftpChannel::SSH_FXP_STAT, "SSH_FXP_STAT"));
                } catch (const SftpStatusException&) {
                }
                if (!madeMeanwhile) std::rethrow_exception(first);
            }
        }
        prefix += '/';
    }
}

void SftpClient::rmdir(const std::string& dir) {
    const std::string actual = resolveRemotePath(dir);
    if (!isDirectory(channel_->getAttributes(actual, SftpChannel::SSH_FXP_STAT, "SSH_FXP_STAT")))
        throw SftpStatusException(SftpStatusException::SSH_FX_NOT_A_DIRECTORY, "File is not a directory");
    channel_->removeDirectory(actual);
}

namespace {

// Without force a directory must be empty; with force but without recurse it
// must hold no directory, checked before anything in it is removed.
void checkRemovable(const std::vector<SftpFile>& entries, bool force, bool recurse) {
    for (const auto& entry : entries) {
        if (isDotEntry(entry)) continue;
        if (!force)
            throw SftpStatusException(SftpStatusException::SSH_FX_FAILURE,
                                      "You cannot delete non-empty directory, use force=true to overide");
        if (!recurse && isDirectory(entry.getAttributes()))
            throw SftpStatusException(SftpStatusException::SSH_FX_FAILURE,
                                      "Directory has contents, cannot delete without recurse=true");
    }
}

} // namespace

void SftpClient::rm(const std::string& path, bool force, bool recurse) {
    const std::string actual = resolveRemotePath(path);
    // The path itself, not what a link at it points to: a link goes as a link.
    // Some servers answer LSTAT of a link with its target's attributes, so a
    // directory is asked READLINK too.
    if (!isDirectory(channel_->getAttributes(actual, SftpChannel::SSH_FXP_LSTAT, "SSH_FXP_LSTAT")) ||
        isSymbolicLink(actual)) {
        channel_->removeFile(actual);
        return;
    }
    // Depth first with a stack of our own: the server decides how deep the
    // tree goes, so neither the thread's stack nor what the stack holds may
    // follow it without bound.
    struct Level {
        std::string path;
        std::vector<SftpFile> entries;
        std::size_t next = 0;
    };
    // The walk holds the listings of every level it is in: one bound for them all.
    std::vector<Level> levels;
    std::vector<std::size_t> levelBytes;
    std::size_t held = 0, heldBytes = 0;
    const auto enter = [&](const std::string& dir) {
        Log::debug("Listing files for {}", dir);
        std::size_t listed = 0;
        auto entries = listResolved(dir, heldBytes, &listed);
        checkRemovable(entries, force, recurse);
        heldBytes += listed;
        levelBytes.push_back(listed);
        held += entries.size();
        if (held > MAX_LISTING_ENTRIES)
            throw common::util::IOException("Removing " + actual + " holds more than " +
                                            std::to_string(MAX_LISTING_ENTRIES) + " listed entries");
        levels.push_back(Level{dir, std::move(entries)});
    };
    enter(actual);
    while (!levels.empty()) {
        Level& level = levels.back();
        if (level.next == level.entries.size()) {
            channel_->removeDirectory(level.path);
            held -= level.entries.size();
            heldBytes -= levelBytes.back();
            levelBytes.pop_back();
            levels.pop_back();
            continue;
        }
        const SftpFile& entry = level.entries[level.next++];
        const int32_t type = entry.getAttributes().type();
        const std::string child = entry.getAbsolutePath();
        if (type == SftpFileAttributes::SSH_FILEXFER_TYPE_DIRECTORY) {
            if (isDotEntry(entry)) continue;
            // Only with recurse: checkRemovable refused the directory otherwise.
            if (levels.size() > MAX_REMOVE_DEPTH)
                throw common::util::IOException("Removing " + actual + " goes deeper than " +
                                                std::to_string(MAX_REMOVE_DEPTH) + " directory levels");
            if (isDirectory(channel_->getAttributes(child, SftpChannel::SSH_FXP_LSTAT, "SSH_FXP_LSTAT")))
                enter(child);
            else
                channel_->removeFile(child);
        } else if (type == SftpFileAttributes::SSH_FILEXFER_TYPE_REGULAR ||
                   type == SftpFileAttributes::SSH_FILEXFER_TYPE_SYMLINK) {
            channel_->removeFile(child);
        }
    }
}

} // namespace client::sftp
