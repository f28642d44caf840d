/*
 * Copies files to and from a remote host by running scp there and speaking its line protocol over
 * a session channel. ScpClient checks local paths, quotes the remote path into a command and opens
 * one channel per copy; ScpEngine then does the file work. A download runs through readFromRemote
 * and a sink call for each directory level, an upload through writeFileToRemote and
 * writeDirToRemote, which call each other. Both sides answer each step before the next is sent, so
 * the order of writeOk and waitForResponse calls is part of the protocol. finish is called only
 * after a copy that did not throw; otherwise closeAfter gets the exception.
 */
#include "client/scp/ScpClient.hpp"

#include "client/SessionChannelNG.hpp"
#include "client/SshClient.hpp"
#include "common/files/direct/NioFileFactory.hpp"
#include "common/logger/Log.hpp"
#include "common/sftp/GlobRegExpMatching.hpp"
#include "common/sftp/GlobSftpFileFilter.hpp"
#include "common/ssh/SshException.hpp"
#include "common/ssh/SshIOException.hpp"
#include "common/util/Cancellation.hpp"
#include "common/util/Errors.hpp"
#include "common/util/FileUtils.hpp"
#include "common/util/UniqueFd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <optional>
#include <utility>

namespace client::scp {
namespace {

using common::files::direct::NioFile;
using common::ssh::SshException;
using common::ssh::SshIOException;
using common::util::EOFException;
using common::util::IOException;
using common::util::UniqueFd;

constexpr int32_t FAILED = SshException::CHANNEL_FAILURE;

// Characters that need no quoting. strchr also finds the terminating NUL, so a NUL would count as
// bare; quoteRemotePath refuses it before asking.
bool bareCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::strchr("._/+,:@%=~-", c) != nullptr;
}

bool globCharacter(char c) { return c == '*' || c == '?' || c == '[' || c == ']'; }

// Characters a POSIX shell still reads inside double quotes.
bool activeInDoubleQuotes(char c) { return c == '$' || c == '`' || c == '\\' || c == '"' || c == '!'; }

// Nothing is special inside single quotes, so a quote in the text has to close them, add an
// escaped quote and reopen: it's becomes 'it'\''s'.
std::string singleQuoted(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// The size of a "C" line: decimal digits only, 0 to 2^63-1.
std::optional<int64_t> parseSize(const std::string& text) {
    if (text.empty()) return std::nullopt;
    // from_chars would take a leading minus sign, so "-1" has to be refused here.
    for (const char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A value past the range, such as 9223372036854775808, sets error and counts as no size.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Turns 8 random bytes into 16 hex digits, high half first: the byte 0x3f gives "3f".
std::string randomSuffix() {
    uint8_t bytes[8];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw IOException("No random bytes for a temporary file name");
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (const uint8_t b : bytes) {
        out += HEX[b >> 4];
        out += HEX[b & 15];
    }
    return out;
}

[[noreturn]] void throwErrno(int error, const std::string& what) {
    throw IOException(what + ": " + std::strerror(error));
}

// A negative parent means that name is a path of its own; otherwise it is looked up below the
// parent descriptor. With follow false a symbolic link as the last element makes the open fail.
// The caller must check valid(), as a failure is not thrown here.
UniqueFd openDirectory(int parent, const std::string& name, bool follow) {
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
    return UniqueFd(parent < 0 ? ::open(name.c_str(), flags) : ::openat(parent, name.c_str(), flags));
}

// The last element of the remote path that the top-level names must match;
// none when any name will do (D19's checks still apply).
std::optional<std::string> expectedTopName(const std::string& remotePath) {
    // Trailing slashes go first, so "/var/log/" expects "log"; a lone "/" is kept.
    std::string path = remotePath;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const std::string element = common::util::FileUtils::lastPathElement(path);
    // For these the remote side picks a name that cannot be told from the path, so no name is
    // expected.
    if (element.empty() || element == "." || element == ".." || element.front() == '~') return std::nullopt;
    return element;
}

bool nameMatches(const std::string& name, const std::string& expected) {
    // The exact comparison comes first, so a file really called "a[1].txt" is accepted although
    // the pattern of that text would match "a1.txt" instead.
    if (name == expected) return true;
    if (expected.find_first_of("*?[") == std::string::npos) return false;
    try {
        return common::sftp::GlobSftpFileFilter(expected).matches(name);
    } catch (const std::exception&) {
        return false; // not a pattern after all: only the exact name would do
    }
}

} // namespace

// The file logic of one copy: the sink of a download, the source of an upload.
class ScpClient::ScpEngine : public ScpClientIO::ScpEngineIO {
public:
    ScpEngine(std::string command, std::shared_ptr<client::SessionChannelNG> session)
        : ScpEngineIO(std::move(command), std::move(session)) {}

    // True when a file or directory arrived at the top.
    bool readFromRemote(const NioFile& target, bool recursive, std::optional<std::string> expectedName) {
        try {
            // An empty descriptor stays in the top level when the target is not a directory;
            // receiveFile and receiveDirectory then work from target_ instead.
            Sink top{target.getAbsolutePath(), UniqueFd(), 0};
            target_ = &target;
            expected_ = std::move(expectedName);
            topIsDirectory_ = target.isDirectory();
            if (topIsDirectory_) {
                top.dir = openDirectory(-1, target.getAbsolutePath(), true);
                if (!top.dir.valid()) throwErrno(errno, target.getAbsolutePath());
            }
            sink(top, recursive);
            return received_;
        } catch (const SshIOException& e) {
            // SshIOException only wraps the real error, which is passed on as it is. Other I/O
            // errors go through failAfter, which closes the channel.
            throw e.getRealException();
        } catch (const IOException&) {
            failAfter(std::current_exception());
        }
    }

    // Sends one entry and returns only when the sink has answered for it. A file goes as a "C"
    // line, its bytes and an OK, with an answer awaited after the line and after the OK. For a
    // directory, writeDirToRemote ends with the "E" line and the answer to it is awaited here.
    void writeFileToRemote(const NioFile& file, bool recursive, int depth = 0) {
        try {
            if (file.isDirectory()) {
                if (writeDirToRemote(file, recursive, depth)) waitForResponse();
                return;
            }
            if (file.isFile()) {
                const std::string name = file.getName();
                // The name ends the "C" line, so a newline in it would be read as the start of
                // another command.
                if (name.find('\n') != std::string::npos) throw SshException(name + " not valid for SCP", FAILED);
                // One length serves both the "C" line and the copy, since the sink counts the
                // bytes by what the line announced.
                const int64_t length = file.length();
                writeLine("C0644 " + std::to_string(length) + " " + name + "\n");
                waitForResponse();
                const auto in = file.getInputStream();
                writeCompleteFile(*in, length);
                writeOk();
                waitForResponse();
                return;
            }
            throw SshException(file.getName() + " not valid for SCP", FAILED);
        } catch (const SshIOException& e) {
            throw e.getRealException();
        } catch (const IOException&) {
            failAfter(std::current_exception());
        }
    }

    // Returns true if the directory was sent and the answer to its "E" line is still due; false
    // means only an error was written, and the caller must not wait.
    bool writeDirToRemote(const NioFile& dir, bool recursive, int depth = 0) {
        try {
            if (!recursive) {
                writeError("File " + dir.getName() + " is a directory, use recursive mode");
                return false;
            }
            // A link loop below dir would otherwise walk for ever.
            if (depth >= MAXIMUM_DEPTH)
                throw IOException("Local directory tree deeper than " + std::to_string(MAXIMUM_DEPTH) + " levels at " +
                                  dir.getAbsolutePath());
            writeLine("D0755 0 " + dir.getName() + "\n");
            waitForResponse();
            // Each child completes its own exchange before the next starts, so answers cannot be
            // mixed up between entries.
            for (const auto& entry : dir.getChildren()) writeFileToRemote(entry, recursive, depth + 1);
            writeLine("E\n");
            return true;
        } catch (const SshIOException& e) {
            throw e.getRealException();
        } catch (const IOException&) {
            failAfter(std::current_exception());
        }
    }

private:
    // One directory being received: its path, its descriptor (none at the top
    // when the target is not a directory) and how deep it is. Below the top the
    // path only names things in messages: everything is reached through dir.
    struct Sink {
        std::string path;
        UniqueFd dir;
        int depth;
    };

    // Closes the channel with the cause, then throws an SshException that carries the same cause.
    [[noreturn]] void failAfter(std::exception_ptr cause) {
        closeAfter(cause);
        throw SshException(std::nullopt, FAILED, cause);
    }

    // Receives the entries of one directory level until its "E" line, or until the end of the
    // stream at the top. The first OK tells the source to go on: at the top it starts the copy,
    // below it answers the "D" line that led here. receiveDirectory calls this again for each
    // level down.
    void sink(Sink& level, bool recursive) {
        writeOk();
        bool topReceived = false;
        while (true) {
            std::string line;
            try {
                line = readString();
            } catch (const EOFException&) {
                // The source sends no end line at the top level; below it the
                // stream must close each directory it opened.
                if (level.depth > 0) throw EOFException("SCP received an unexpected EOF");
                return;
            }
            common::logger::Log::info("SCP returned {}", line);
            switch (line.front()) {
            case 'E':
                // Answers the "E" line; the caller's loop then goes on with the next entry of the
                // parent level.
                writeOk();
                return;
            case 'T':
                // The times stay unused, but a source waits for this answer before its next line.
                writeOk();
                continue;
            case 'C':
            case 'D':
                break;
            default:
                common::logger::Log::error("Unexpected command {}", line);
                writeError("Unexpected cmd: " + line);
                throw IOException("SCP unexpected cmd: " + line);
            }
            Command command;
            parseCommand(line, command);
            const bool top = level.depth == 0;
            // The name comes from the remote side, so it is checked before anything is created or
            // opened with it.
            checkName(level, command.name, top);
            // Set as soon as an acceptable top entry is announced. If storing it fails, an
            // exception ends the copy, so get does not see a wrong success.
            if (top) received_ = true;
            if (top && !topIsDirectory_) {
                // Without a directory to receive into, one entry is all the target can take.
                if (topReceived) {
                    const std::string message = "Invalid target " + target_->getName() + ", must be a directory";
                    writeError(message);
                    throw IOException(message);
                }
                topReceived = true;
            }
            if (line.front() == 'D') receiveDirectory(level, command, recursive);
            else receiveFile(level, command);
        }
    }

    // No "/", not empty, not "." or ".."; at the top also the name asked for.
    void checkName(const Sink& level, const std::string& name, bool top) const {
        // A slash or ".." could lead out of the directory, and a NUL would cut the name short in
        // the system calls, which take C strings. The top level also compares with the name asked
        // for, so a source cannot deliver another file than the one requested.
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
            name.find('\0') != std::string::npos)
            throw IOException("Unexpected path that is outside of the target directory " + level.path + "/" + name);
        if (top && expected_ && !nameMatches(name, *expected_))
            throw IOException("Unexpected name " + name + " received for " + *expected_);
    }

    void receiveDirectory(Sink& level, const Command& command, bool recursive) {
        if (!recursive) throw IOException("Unexpected 'D' directive received from remote during file request");
        if (level.depth >= MAXIMUM_DEPTH)
            throw IOException("SCP directory nesting deeper than " + std::to_string(MAXIMUM_DEPTH) + " levels");
        // A missing target becomes the copy itself, while an existing directory gets a new entry:
        // receiving "src" into missing "new" fills "new", but into existing "dst" it fills
        // "dst/src".
        const bool intoTarget = level.depth == 0 && !topIsDirectory_;
        Sink next{intoTarget ? level.path : level.path + "/" + command.name, UniqueFd(), level.depth + 1};
        const std::string name = intoTarget ? target_->getName() : command.name;
        if (intoTarget) {
            if (target_->exists() || !target_->createFolder()) {
                // exists: not a directory, else the target would have been one
                const std::string message = target_->exists() ? "Invalid target " + name + ", must be a directory"
                                                              : "Could not create directory: " + name;
                writeError(message);
                throw IOException(message);
            }
            next.dir = openDirectory(-1, target_->getAbsolutePath(), false);
        } else {
            struct stat st{};
            // An existing directory is reused, so its other contents stay. A link is not followed,
            // so even a link to a directory is refused as not being one.
            if (::fstatat(level.dir.get(), command.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                if (!S_ISDIR(st.st_mode)) {
                    const std::string message = "Invalid target " + name + ", must be a directory";
                    writeError(message);
                    throw IOException(message);
                }
            } else if (::mkdirat(level.dir.get(), command.name.c_str(), 0755) != 0) {
                const std::string message = "Could not create directory: " + name;
                writeError(message);
                throw IOException(message);
            }
            // Opened without following links, so a link put in place since the check above makes
            // the open fail instead of leading elsewhere.
            next.dir = openDirectory(level.dir.get(), command.name, false);
        }
        if (!next.dir.valid()) {
            const std::string message = "Invalid target " + name + ", must be a directory";
            writeError(message);
            throw IOException(message);
        }
        // recursive was checked on entry, so it is true for the levels below as well.
        sink(next, true);
    }

    void receiveFile(Sink& level, const Command& command) {
        // Parsed before any file is touched, so a bad size leaves nothing behind.
        const auto size = parseSize(command.size);
        if (!size) {
            writeError("Invalid size in cmd");
            throw IOException("Invalid size in cmd");
        }
        // The directory that gets the file, and its name there.
        UniqueFd parentHolder;
        int parent = level.dir.get();
        std::string leaf = command.name;
        std::string destination = level.path;
        // For a target that is not a directory the file takes the target's name, not the one sent:
        // "a.txt" received for /tmp/b is stored as /tmp/b. Links in the parent path are followed,
        // as the caller chose that path.
        if (level.depth == 0 && !topIsDirectory_) {
            const std::string directory = target_->path().parent_path().string();
            parentHolder = openDirectory(-1, directory, true);
            if (!parentHolder.valid()) throwErrno(errno, directory);
            parent = parentHolder.get();
            leaf = target_->getName();
        } else {
            destination = level.path + "/" + command.name;
        }
        mode_t mode = 0;
        bool keepMode = false;
        struct stat st{};
        // Looks at the destination itself, not through a link. A link is neither a directory nor a
        // regular file here, so no mode is kept, and the rename later replaces the link, not what
        // it points to.
        if (::fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISDIR(st.st_mode)) throw IOException(destination + ": Is a directory");
            if (S_ISREG(st.st_mode)) {
                mode = st.st_mode & 0777; // the old file's bits stay, never set-id ones
                keepMode = true;
            }
        }
        // Written beside the destination and renamed into place only once
        // complete, so a failed copy leaves the old file as it was.
        std::string temporary;
        UniqueFd fd;
        for (int attempt = 0; attempt < 8 && !fd.valid(); ++attempt) {
            temporary = ".scp-" + randomSuffix() + ".part";
            // O_EXCL makes the open fail if the name is taken, so no existing file is written to.
            // Only that case draws a new name, up to 8 times; other errors end the copy. The mode
            // 0666 is reduced by the umask.
            fd.reset(::openat(parent, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
            if (!fd.valid() && errno != EEXIST) throwErrno(errno, destination);
        }
        if (!fd.valid()) throw IOException("No temporary file beside " + destination);
        try {
            // fchmod sets the old bits exactly, which the mode given to openat could not do, as
            // the umask applies there.
            if (keepMode && ::fchmod(fd.get(), mode) != 0) throwErrno(errno, destination);
            const auto out = NioFile::outputStreamOf(std::move(fd), destination);
            // Answers the "C" line; the source sends the bytes only after this.
            writeOk();
            readCompleteFile(*out, *size);
            // The source follows the data with a status of its own. It is read before the rename,
            // so an error reported there still leaves the old file in place.
            waitForResponse(STREAM);
            // Both names are in the same directory, hence on one file system, where a rename
            // replaces the old file in one step.
            if (::renameat(parent, temporary.c_str(), parent, leaf.c_str()) != 0)
                throwErrno(errno, destination);
        } catch (...) {
            ::unlinkat(parent, temporary.c_str(), 0);
            throw;
        }
        // Sent only after the rename, so the source hears of success once the file has its final
        // name.
        writeOk();
    }

    // Borrowed from get, where the target is declared before the engine and so outlives it.
    const NioFile* target_ = nullptr; // the caller's, for the copy's life
    std::optional<std::string> expected_;
    bool topIsDirectory_ = false;
    bool received_ = false;
};

ScpClient::ScpClient(std::shared_ptr<client::SshClient> ssh)
    : ScpClient(std::move(ssh), common::files::direct::NioFileFactory::NioFileFactoryBuilder::create().build()) {}

ScpClient::ScpClient(std::shared_ptr<client::SshClient> ssh,
                     const std::shared_ptr<common::files::direct::NioFileFactory>& files)
    : ssh_(std::move(ssh)), home_(files->getFile("")) {}

// Makes one shell word of the path, using the lightest quoting that works: none, double quotes, or
// single quotes around the literal parts. source is true for a download, where wildcards must stay
// active for the remote shell; for an upload target they are quoted like other text.
std::string ScpClient::quoteRemotePath(const std::string& path, bool source) {
    if (path.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        throw SshException("The remote path must not hold CR, LF or NUL characters", SshException::BAD_API_USAGE);
    std::string prefix;
    std::string_view rest = path;
    if (rest == "~") return path;
    // A shell does not expand a quoted tilde, so "~/" stays outside the quotes: "~/my files"
    // becomes ~/"my files".
    if (rest.starts_with("~/")) {
        prefix = "~/";
        rest.remove_prefix(2);
    }
    bool bare = true;
    bool glob = false;
    bool active = false;
    for (const char c : rest) {
        const bool g = globCharacter(c);
        glob = glob || g;
        active = active || activeInDoubleQuotes(c);
        bare = bare && (bareCharacter(c) || (source && g));
    }
    if (bare) return prefix + std::string(rest);
    // Double quotes are one word to a POSIX shell and to servers that split
    // the line themselves, but keep a shell from expanding a wildcard.
    if (!active && !(source && glob)) return prefix + "\"" + std::string(rest) + "\"";
    std::string out = prefix;
    std::size_t start = 0;
    // Runs one step past the end so that the last run is written too. Empty runs, as between two
    // adjacent wildcards, add nothing.
    for (std::size_t i = 0; i <= rest.size(); ++i) {
        if (i < rest.size() && !(source && globCharacter(rest[i]))) continue;
        if (i > start) out += singleQuoted(rest.substr(start, i - start));
        if (i < rest.size()) out += rest[i];
        start = i + 1;
    }
    return out;
}

// The "--" keeps a path with a leading dash from being read as an option: "-x" gives scp -f -- -x.
std::string ScpClient::downloadCommand(const std::string& remotePath, bool recursive) {
    const std::string word = quoteRemotePath(remotePath, true);
    return std::string("scp -f ") + (recursive ? "-r " : "") + (remotePath.starts_with("-") ? "-- " : "") + word;
}

// An empty path means the remote working directory, giving scp -t . for a plain upload.
// directoryTarget adds -d, which makes the remote scp insist on a directory.
std::string ScpClient::uploadCommand(const std::string& remotePath, bool recursive, bool directoryTarget) {
    const std::string path = remotePath.empty() ? "." : remotePath;
    const std::string word = quoteRemotePath(path, false);
    return std::string("scp ") + (directoryTarget ? "-d " : "") + "-t " + (recursive ? "-r " : "") +
           (path.starts_with("-") ? "-- " : "") + word;
}

void ScpClient::get(const std::string& localPath, const std::string& remotePath, bool recursive) {
    const std::string local = localPath.empty() ? "." : localPath;
    const NioFile target = home_.resolveFile(local);
    // A missing target is fine, as the copy creates it. Something else, such as a device or
    // socket, is refused before a channel is opened.
    if (target.exists() && !target.isFile() && !target.isDirectory())
        throw SshException(local + " is not a regular file or directory", FAILED);
    const std::string command = downloadCommand(remotePath, recursive);
    ScpEngine engine(command, ssh_->openSessionChannel(OPEN_TIMEOUT_MS));
    bool received = false;
    try {
        received = engine.readFromRemote(target, recursive, expectedTopName(remotePath));
    } catch (...) {
        engine.closeAfter(std::current_exception());
        throw;
    }
    // The remote status goes first: an scp that failed says why the stream was empty.
    engine.finish();
    // A stream that ends cleanly without an entry is not an error to sink, so it is caught here.
    if (!received) throw SshException("SCP received no file for " + remotePath, FAILED);
}

void ScpClient::put(const std::string& localPattern, const std::string& remotePath, bool recursive) {
    const std::string base = home_.getAbsolutePath();
    const auto split = localPattern.rfind('/');
    std::string directory = base;
    std::string namePattern = localPattern;
    if (split != std::string::npos) {
        directory = localPattern.substr(0, split + 1);
        if (!directory.starts_with("/")) directory = base + "/" + directory;
        namePattern = localPattern.substr(split + 1);
    }
    const auto entries = home_.resolveFile(directory).getChildren();
    const auto matches = common::sftp::GlobRegExpMatching::matchFileNamesWithPattern(entries, namePattern);
    if (matches.empty()) throw SshException(localPattern + ": No file matches/File does not exist", FAILED);
    put(matches, remotePath, recursive);
}

void ScpClient::put(const std::vector<std::string>& localPaths, const std::string& remotePath, bool recursive) {
    // Several sources need a directory at the far end.
    for (const auto& path : localPaths) putOne(path, remotePath, recursive, localPaths.size() > 1);
}

void ScpClient::putFile(const std::string& localPath, const std::string& remotePath, bool recursive) {
    putOne(localPath, remotePath, recursive, false);
}

// Uploads one file or tree over a channel of its own. The local checks come before the channel is
// opened, so a bad path costs no remote command.
void ScpClient::putOne(const std::string& localPath, const std::string& remotePath, bool recursive,
                       bool directoryTarget) {
    const NioFile file = home_.resolveFile(localPath);
    if (!file.exists()) throw SshException(localPath + " does not exist", FAILED);
    if (!file.isFile() && !file.isDirectory())
        throw SshException(localPath + " is not a regular file or directory", FAILED);
    if (file.isDirectory() && !recursive) throw SshException(localPath + " is a directory, use recursive mode", FAILED);
    const std::string sent = remotePath.empty() ? "." : remotePath;
    const std::string command = uploadCommand(sent, recursive, directoryTarget);
    ScpEngine engine(command, ssh_->openSessionChannel(OPEN_TIMEOUT_MS));
    try {
        try {
            // The sink speaks first: its opening answer says whether it can take the target, and
            // nothing may be sent before it.
            engine.waitForResponse();
        } catch (const SshIOException& e) {
            throw e.getRealException();
        } catch (const common::util::ReplyTimeoutException&) {
            // Timeouts and cancellation are handled ahead of the general IOException case, so they
            // are not reported as a refusal by the sink.
            throw SshException(std::nullopt, FAILED, std::current_exception());
        } catch (const common::util::CancelledException&) {
            throw SshException(std::nullopt, FAILED, std::current_exception());
        } catch (const IOException& e) {
            // The sink's refusal is the one thing that says why.
            throw SshException("localfile=" + localPath + " remotefile=" + sent + ": " + e.what(), FAILED,
                               std::current_exception());
        }
        engine.writeFileToRemote(file, recursive);
    } catch (...) {
        // Also receives what the inner handlers threw, so the channel is closed whether the
        // opening answer or the copy failed.
        engine.closeAfter(std::current_exception());
        throw;
    }
    engine.finish();
}

} // namespace client::scp
