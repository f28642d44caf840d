/*
 * Loads a private key file from a path, a stream or bytes and chooses the reader class that fits
 * its markers. The path and stream overloads only gather the bytes, under the same size limit, and
 * then call the byte overload, which does the choosing. No passphrase is involved at this stage;
 * it is given later, to toKeyPair of the returned object.
 */
#include "common/publickey/SshPrivateKeyFileFactory.hpp"

#include "common/publickey/Base64EncodedFileFormat.hpp"
#include "common/publickey/InstallComponents.hpp"
#include "common/publickey/OpenSSHPrivateKeyFile.hpp"
#include "common/publickey/SSHCOMPrivateKeyFile.hpp"
#include "common/publickey/TarnwickPrivateKeyFile.hpp"
#include "common/util/Errors.hpp"
#include "common/util/SecureBytes.hpp"
#include "common/util/UniqueFd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

namespace common::publickey {

using common::util::IOException;
using common::util::SecureBytes;

namespace {

std::string tooLarge() {
    return "The key file is larger than " + std::to_string(SshPrivateKeyFileFactory::MAX_FILE_SIZE) + " bytes";
}

} // namespace

std::unique_ptr<SshPrivateKeyFile> SshPrivateKeyFileFactory::parse(std::span<const uint8_t> formattedKey) {
    installComponents(); // the readers decode keys through the registry
    if (formattedKey.size() > MAX_FILE_SIZE) throw IOException(tooLarge());
    try {
        // The first match wins: if its constructor throws, the later formats are not tried.
        if (OpenSSHPrivateKeyFile::isFormatted(formattedKey))
            return std::make_unique<OpenSSHPrivateKeyFile>(formattedKey);
        if (Base64EncodedFileFormat::isFormatted(formattedKey, TarnwickPrivateKeyFile::BEGIN,
                                                 TarnwickPrivateKeyFile::END))
            return std::make_unique<TarnwickPrivateKeyFile>(formattedKey);
        if (Base64EncodedFileFormat::isFormatted(formattedKey, SSHCOMPrivateKeyFile::BEGIN, SSHCOMPrivateKeyFile::END))
            return std::make_unique<SSHCOMPrivateKeyFile>(formattedKey);
    } catch (const std::bad_alloc&) {
        throw IOException("An error occurred parsing a private key file! Is the file corrupt?");
    }
    throw IOException("A suitable key format could not be found!");
}

std::unique_ptr<SshPrivateKeyFile> SshPrivateKeyFileFactory::parse(std::unique_ptr<std::istream> in) {
    if (!in) throw IOException("No key file stream");
    SecureBytes bytes;
    bytes.reserve(32);
    char chunk[4096];
    // A short last read sets eofbit and failbit, which ends the loop, but gcount still gives the
    // bytes it delivered: 5000 bytes arrive as 4096 and then 904.
    while (*in) {
        in->read(chunk, sizeof chunk);
        const auto n = static_cast<std::size_t>(in->gcount());
        // Checked before the insert, so bytes does not grow past the limit.
        if (bytes.size() + n > MAX_FILE_SIZE) {
            common::util::secureWipe(chunk, sizeof chunk);
            in.reset();
            throw IOException(tooLarge());
        }
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    // Only bad() marks a real read error, since failbit is also set by the normal end of the
    // stream. It must be asked before in is reset.
    const bool failed = in->bad();
    common::util::secureWipe(chunk, sizeof chunk);
    in.reset(); // closes the stream before the bytes are looked at
    if (failed) throw IOException("The key file could not be read");
    return parse(std::span<const uint8_t>(bytes));
}

std::unique_ptr<SshPrivateKeyFile> SshPrivateKeyFileFactory::parse(const std::filesystem::path& file) {
    // Non-blocking, so that opening a FIFO does not wait for a writer.
    const common::util::UniqueFd owner(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    const int fd = owner.get();
    if (fd < 0) throw IOException("Cannot open the key file " + file.string() + ": " + std::strerror(errno));
    struct stat st {};
    // The open descriptor is examined, not the path, so the checks apply to the very file that is
    // read below even if the name is changed meanwhile.
    if (::fstat(fd, &st) != 0) throw IOException("Cannot examine the key file: " + std::string(std::strerror(errno)));
    if (!S_ISREG(st.st_mode)) throw IOException("The key file is not a regular file");
    if (static_cast<uint64_t>(st.st_size) > MAX_FILE_SIZE) throw IOException(tooLarge());

    // One byte more than allowed makes growth visible: with exactly 1048576 bytes the next read
    // returns 0 and the file passes, while 1048577 fill the buffer and are refused.
    SecureBytes bytes(MAX_FILE_SIZE + 1);
    std::size_t total = 0;
    while (total < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + total, bytes.size() - total);
        // A signal interrupted the read before any data came, so it is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw IOException("Cannot read the key file: " + std::string(std::strerror(errno)));
        if (n == 0) break;
        total += static_cast<std::size_t>(n);
    }
    if (total > MAX_FILE_SIZE) throw IOException(tooLarge()); // grew while being read
    bytes.resize(total);
    return parse(std::span<const uint8_t>(bytes));
}

} // namespace common::publickey
