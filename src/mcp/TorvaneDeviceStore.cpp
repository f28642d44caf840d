/*
 * Keeps device credentials, a DPoP key and the default server as small files below one base
 * directory. toServerKey turns a server URL into the name of its subdirectory. Tokens and the DPoP
 * key pass through an encryption provider that buildHsm sets up on that directory for each use,
 * with a password from the configuration or from a generated file that the servers share. Files
 * are written to a temporary name first and then moved into place. saveCredentials expects the
 * server's directory to exist, which initServer provides.
 */
#include "mcp/TorvaneDeviceStore.hpp"

#include "common/util/Base64.hpp"
#include "common/util/Errors.hpp"
#include "common/util/HomeDirectory.hpp"
#include "common/util/ProcessSettings.hpp"
#include "common/util/UniqueFd.hpp"
#include "common/util/Utils.hpp"
#include "hsm/encrypt/SoftwareEncryptionProvider.hpp"
#include "mcp/JsonPrettyPrinter.hpp"

#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace mcp {
namespace {

using common::util::IOException;
using common::util::SecureBytes;
using common::util::Utils;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr std::size_t PASSWORD_RANDOM_BYTES = 32;
// Exactly 1048576 bytes still pass; one more is refused.
constexpr std::size_t MAX_FILE_BYTES = 1024 * 1024; // our own small JSON and envelope files

// Takes the error number as a parameter so that a caller can remove its temporary file first
// without losing the cause.
[[noreturn]] void failIo(const std::string& what, const fs::path& file, int error) {
    throw IOException(what + " " + file.string() + ": " + std::strerror(error));
}

// Covers the capacity, not just the length, so characters left behind the end of a shortened
// string go as well.
void wipe(std::string& text) noexcept { common::util::secureWipe(text.data(), text.capacity()); }

// Wipes when an exception leaves the scope too. It holds a reference, so it has to be declared
// after its string and is then destroyed before it.
struct WipeOnExit {
    std::string& text;
    ~WipeOnExit() { wipe(text); }
};

// Adds a closing zero that counts in size(): "abc" becomes four bytes. The result is therefore not
// empty even for empty text, and buildHsm relies on that when it takes the zero off again.
SecureBytes terminated(std::string_view text) {
    SecureBytes bytes(text.begin(), text.end());
    bytes.push_back(0);
    return bytes;
}

// Regular files only, without following a link; at most MAX_FILE_BYTES.
std::string readText(const fs::path& file) {
    common::util::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) failIo("Cannot read", file, errno);
    struct stat st {};
    // Asks about the open descriptor, not the path, so the file that is checked is the file that
    // is read even if the name changes hands in between.
    if (::fstat(fd.get(), &st) != 0) failIo("Cannot read", file, errno);
    if (!S_ISREG(st.st_mode)) throw IOException("Not a regular file: " + file.string());
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failIo("Cannot read", file, errno);
        if (n == 0) break;
        // Counted while reading instead of taken from the size in st, so a file that grows
        // meanwhile is still held to the limit.
        if (text.size() + static_cast<std::size_t>(n) > MAX_FILE_BYTES)
            throw IOException("File larger than " + std::to_string(MAX_FILE_BYTES) + " bytes: " + file.string());
        text.append(buffer, static_cast<std::size_t>(n));
    }
    // The last block read may hold part of a key or password and would otherwise stay on the
    // stack.
    common::util::secureWipe(buffer, sizeof buffer);
    return text;
}

// One write may take fewer bytes than offered. If 60 of 100 are taken, done is 60 and the next
// call offers the remaining 40.
void writeAll(int fd, std::string_view bytes, const fs::path& file) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failIo("Cannot write", file, errno);
        done += static_cast<std::size_t>(n);
    }
}

// A temporary file made 0600 next to the target, written and synced.
fs::path writeTemporary(const fs::path& file, std::string_view bytes) {
    // Lies in the target's own directory because rename and link cannot cross file systems.
    // mkostemp replaces the six X's in the string itself, so afterwards pattern holds the real
    // name.
    std::string pattern = (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
    common::util::UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!fd.valid()) failIo("Cannot create", file, errno);
    const fs::path temporary = pattern;
    try {
        writeAll(fd.get(), bytes, temporary);
        // Forces the contents out before the file gets its final name; otherwise a crash could
        // leave that name on an empty or partial file.
        if (::fsync(fd.get()) != 0) failIo("Cannot write", temporary, errno);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    // From here on the caller has to rename or remove the file.
    return temporary;
}

// Whole or not at all: readers see the old file or the new one.
void writeAtomically(const fs::path& file, std::string_view bytes) {
    const fs::path temporary = writeTemporary(file, bytes);
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
        // Saved because the unlink may overwrite errno.
        const int error = errno;
        ::unlink(temporary.c_str());
        failIo("Cannot write", file, error);
    }
}

// Creates the directory and missing parents; the ones made here are 0700.
void createPrivateDirectories(const fs::path& directory) {
    // The recursion ends at the first directory that exists, at the root, which is its own parent,
    // or at a relative name without a parent.
    if (fs::is_directory(directory)) return;
    if (directory.has_parent_path() && directory.parent_path() != directory)
        createPrivateDirectories(directory.parent_path());
    // EEXIST is accepted because another process may create the directory at the same moment. The
    // check after it makes sure that the existing thing is a directory and not a file.
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) failIo("Cannot create directory", directory, errno);
    if (!fs::is_directory(directory)) throw IOException("Not a directory: " + directory.string());
}

// Wipes the caller's string whether or not parsing succeeds, so the text cannot be used after this
// call; the parsed document holds its own copies.
Json parseJson(std::string& text, const fs::path& file) {
    WipeOnExit wipeText{text};
    try {
        return Json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        throw IOException("Cannot parse " + file.string() + ": " + e.what());
    }
}

// A missing member and a null one both give no value; any other type that is not a string is an
// error. The result is a copy, so the document's own string remains and needs wipeMember.
std::optional<std::string> optionalText(const Json& document, const char* name, const fs::path& file) {
    const auto it = document.find(name);
    if (it == document.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw IOException(std::string("Member ") + name + " is not a string in " + file.string());
    return it->get<std::string>();
}

// An absent value is written as null, which optionalText reads back as absent.
Json textOrNull(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// get_ref reaches the string inside the document. get would return a copy, and wiping that would
// leave the original untouched.
void wipeMember(Json& document, const char* name) {
    if (auto it = document.find(name); it != document.end() && it->is_string()) wipe(it->get_ref<std::string&>());
}

} // namespace

// With no password setting present, configuredPassword_ stays null and keyStorePassword() turns to
// the password file.
TorvaneDeviceStore::TorvaneDeviceStore(fs::path baseDir)
    : TorvaneDeviceStore(std::move(baseDir), std::nullopt, torvane::lib::Clock::system()) {
    if (const auto setting = common::util::ProcessSettings::get(PASSWORD_SETTING)) {
        auto password = *setting;
        configuredPassword_ = std::make_shared<const SecureBytes>(terminated(password));
        wipe(password);
    }
}

// A password given here is held by shared pointer, so copies of the store share one buffer. A null
// clock is replaced by the system clock.
TorvaneDeviceStore::TorvaneDeviceStore(fs::path baseDir, std::optional<std::string_view> keyStorePassword,
                                       std::shared_ptr<const torvane::lib::Clock> clock)
    : baseDir_(std::move(baseDir)),
      configuredPassword_(keyStorePassword ? std::make_shared<const SecureBytes>(terminated(*keyStorePassword))
                                           : nullptr),
      clock_(clock ? std::move(clock) : torvane::lib::Clock::system()) {}

TorvaneDeviceStore TorvaneDeviceStore::defaultStore() {
    return TorvaneDeviceStore(common::util::homeDirectory() / ".torvane-mcp");
}

std::string TorvaneDeviceStore::toServerKey(std::string_view url) {
    std::string rest(url);
    if (rest.rfind("https://", 0) == 0) {
        rest.erase(0, 8);
    } else if (rest.rfind("http://", 0) == 0) {
        rest.erase(0, 7);
    }
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    for (char& c : rest)
        if (c == ':' || c == '/') c = '_';
    return rest;
}

fs::path TorvaneDeviceStore::serverDir(const std::string& serverUrl) const { return baseDir_ / toServerKey(serverUrl); }

void TorvaneDeviceStore::ensureBaseDirExists() const { createPrivateDirectories(baseDir_); }

// Directories that already exist are left alone, permissions included.
void TorvaneDeviceStore::initServer(const std::string& serverUrl) const {
    ensureBaseDirExists();
    createPrivateDirectories(serverDir(serverUrl));
}

// Errors can be ignored because mkostemp already made the file readable and writable for its owner
// only, and the rename kept that mode.
void TorvaneDeviceStore::restrictPermissions(const fs::path& file) {
    std::error_code ignored;
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ignored);
}

// No file, no member and a blank value all mean that there is no default. A damaged file throws,
// so it is not mistaken for a missing choice.
std::optional<std::string> TorvaneDeviceStore::getDefaultServer() const {
    const fs::path file = baseDir_ / DEFAULTS_FILE;
    if (!fs::exists(file)) return std::nullopt;
    std::string text = readText(file);
    const Json document = parseJson(text, file);
    if (!document.is_object()) throw IOException("Not a JSON object: " + file.string());
    auto server = optionalText(document, "defaultServer", file);
    if (Utils::isBlank(server)) return std::nullopt;
    return server;
}

// Replaces the whole file with this one member; anything else in it is not carried over.
void TorvaneDeviceStore::setDefaultServer(const std::string& serverUrl) const {
    ensureBaseDirExists();
    const DefaultsRecord record{serverUrl};
    Json document = Json::object();
    document["defaultServer"] = textOrNull(record.defaultServer);
    const fs::path file = baseDir_ / DEFAULTS_FILE;
    writeAtomically(file, JsonPrettyPrinter::write(document));
    restrictPermissions(file);
}

// Returns the tokens exactly as they are in the file, encrypted or in clear. Decrypting or wiping
// them is up to the caller.
TorvaneDeviceStore::StoredCredentials TorvaneDeviceStore::readStoredCredentials(const fs::path& file) {
    std::string text = readText(file);
    Json document = parseJson(text, file);
    if (!document.is_object()) throw IOException("Not a JSON object: " + file.string());
    StoredCredentials stored;
    try {
        stored.serverUrl = optionalText(document, "serverUrl", file);
        stored.accessToken = optionalText(document, "accessToken", file);
        stored.refreshToken = optionalText(document, "refreshToken", file);
        stored.keyId = optionalText(document, "keyId", file);
        if (const auto it = document.find("accessTokenExpiresAt"); it != document.end() && !it->is_null()) {
            // Text or a fraction is refused here; a missing or null member leaves the field at its
            // default.
            if (!it->is_number_integer())
                throw IOException("Member accessTokenExpiresAt is not an integer in " + file.string());
            stored.accessTokenExpiresAt = it->get<int64_t>();
        }
    } catch (...) {
        // The document's copies have to go on this path as well, before the error leaves.
        wipeMember(document, "accessToken");
        wipeMember(document, "refreshToken");
        throw;
    }
    wipeMember(document, "accessToken"); // a token written in clear by hand
    wipeMember(document, "refreshToken");
    return stored;
}

// Gives what it can: an unreadable base directory yields an empty list, and an error while
// stepping on ends the walk with the servers found so far.
std::vector<std::string> TorvaneDeviceStore::listServers() const {
    std::vector<std::string> servers;
    std::error_code error;
    if (!fs::is_directory(baseDir_, error)) return servers;
    for (fs::directory_iterator it(baseDir_, error), end; !error && it != end; it.increment(error)) {
        try {
            if (!it->is_directory()) continue;
            const fs::path file = it->path() / CONFIG_FILE;
            if (!fs::exists(file)) continue;
            StoredCredentials stored = readStoredCredentials(file);
            // Only the URL is wanted here, so the tokens that were read along with it are wiped at
            // once.
            if (stored.accessToken) wipe(*stored.accessToken);
            if (stored.refreshToken) wipe(*stored.refreshToken);
            // Uses the stored URL because the directory name cannot be turned back: an underscore
            // may have been a colon, a slash or an underscore.
            if (!Utils::isBlank(stored.serverUrl)) servers.push_back(*stored.serverUrl);
        } catch (const std::exception&) {
            // A damaged entry hides only itself.
        }
    }
    return servers;
}

// No value means that nothing was saved for this server; a file that cannot be read or parsed
// throws instead.
std::optional<torvane::lib::DeviceCredentials> TorvaneDeviceStore::loadCredentials(const std::string& serverUrl) const {
    const fs::path file = serverDir(serverUrl) / CONFIG_FILE;
    if (!fs::exists(file)) return std::nullopt;
    StoredCredentials stored = readStoredCredentials(file);
    auto accessToken = decryptToken(serverUrl, stored.accessToken);
    auto refreshToken = decryptToken(serverUrl, stored.refreshToken);
    return torvane::lib::DeviceCredentials(stored.serverUrl.value_or(""), std::move(accessToken),
                                           std::move(refreshToken), stored.accessTokenExpiresAt,
                                           std::move(stored.keyId));
}

void TorvaneDeviceStore::saveCredentials(const torvane::lib::DeviceCredentials& credentials) const {
    const std::string& url = credentials.serverUrl();
    // The initialisers follow the member order of StoredCredentials. Only the two tokens are
    // encrypted; the URL, key id and expiry stay readable, which lets listServers work without a
    // key store.
    const StoredCredentials stored{url, encryptToken(url, credentials.accessToken()),
                                   encryptToken(url, credentials.refreshToken()), credentials.keyId(),
                                   credentials.accessTokenExpiresAt()};
    Json document = Json::object();
    document["serverUrl"] = textOrNull(stored.serverUrl);
    document["accessToken"] = textOrNull(stored.accessToken);
    document["refreshToken"] = textOrNull(stored.refreshToken);
    document["keyId"] = textOrNull(stored.keyId);
    document["accessTokenExpiresAt"] = stored.accessTokenExpiresAt;
    const fs::path directory = serverDir(url);
    if (!fs::is_directory(directory)) throw IOException("No such directory: " + directory.string());
    const fs::path file = directory / CONFIG_FILE;
    writeAtomically(file, JsonPrettyPrinter::write(document));
    restrictPermissions(file);
}

std::unique_ptr<hsm::encrypt::SoftwareEncryptionProvider> TorvaneDeviceStore::buildHsm(
    const std::string& serverUrl) const {
    const SecureBytes password = keyStorePassword();
    // The length passed is size() - 1, leaving off the zero that terminated() added, which would
    // otherwise count as part of the password. Since there is at least that one byte, the
    // subtraction cannot wrap around.
    auto provider = std::make_unique<hsm::encrypt::SoftwareEncryptionProvider>(
        hsm::encrypt::SoftwareEncryptionProvider::Builder()
            .baseDirectory(serverDir(serverUrl))
            .subDirectory("")
            .keyStoreFileName(KEY_STORE_FILE)
            .alias(KEY_STORE_ALIAS)
            .password(std::string_view(reinterpret_cast<const char*>(password.data()), password.size() - 1))
            .keySize(2048)
            .enabled(true)
            .build());
    provider->init();
    return provider;
}

// The prefix is what tells decryptToken that a value is encrypted. Absent and blank tokens go
// through unchanged and build no provider.
std::optional<std::string> TorvaneDeviceStore::encryptToken(const std::string& serverUrl,
                                                            const std::optional<std::string>& token) const {
    if (Utils::isBlank(token)) return token;
    return TOKEN_PREFIX + buildHsm(serverUrl)->encrypt(*token);
}

// rfind with position 0 matches only at the very start. A value without the prefix comes back as
// it is, so a token in clear still works; otherwise the prefix is cut off before decrypting.
std::optional<std::string> TorvaneDeviceStore::decryptToken(const std::string& serverUrl,
                                                            const std::optional<std::string>& stored) const {
    if (Utils::isBlank(stored) || stored->rfind(TOKEN_PREFIX, 0) != 0) return stored;
    return buildHsm(serverUrl)->decrypt(std::string_view(*stored).substr(std::strlen(TOKEN_PREFIX)));
}

// The file holds the encrypted text alone, without the token prefix, so loadDpopPrivateKey
// decrypts it unconditionally.
void TorvaneDeviceStore::saveDpopPrivateKey(const std::string& serverUrl, std::string_view privateKeyJwk) const {
    const std::string envelope = buildHsm(serverUrl)->encrypt(privateKeyJwk);
    const fs::path file = serverDir(serverUrl) / DPOP_KEY_FILE;
    writeAtomically(file, envelope);
    restrictPermissions(file);
}

// Unlike loadCredentials, a missing file is an error here, and its message names the step that has
// to come first.
std::string TorvaneDeviceStore::loadDpopPrivateKey(const std::string& serverUrl) const {
    const fs::path file = serverDir(serverUrl) / DPOP_KEY_FILE;
    if (!fs::exists(file))
        throw common::util::IllegalStateException("DPoP key not found for " + serverUrl +
                                                  " - run torvane_register first");
    return buildHsm(serverUrl)->decrypt(readText(file));
}

// Callers must expect null, which means that no lock was taken. Otherwise they own the returned
// lock object. The provider built on the way is dropped at once; only the key store it leaves
// behind matters.
std::unique_ptr<torvane::lib::DirectoryLock> TorvaneDeviceStore::lockServer(const std::string& serverUrl) const {
    const fs::path directory = serverDir(serverUrl);
    if (!fs::exists(directory / CONFIG_FILE)) return nullptr; // nothing to refresh: the load says so
    // The key store is made, when missing, under this same lock, which is not
    // re-entrant: have it in place before the lock is taken.
    buildHsm(serverUrl);
    return std::make_unique<torvane::lib::DirectoryLock>(directory);
}

// A configured password wins, then the file, and with neither a new one is generated. If two
// processes find no file, both write a temporary one but only one link succeeds; the other gets
// EEXIST and goes on to read the winner's password, so both use the same.
SecureBytes TorvaneDeviceStore::keyStorePassword() const {
    if (configuredPassword_) return *configuredPassword_;
    const fs::path file = baseDir_ / PASSWORD_FILE;
    if (!fs::exists(file)) {
        ensureBaseDirExists();
        SecureBytes random(PASSWORD_RANDOM_BYTES);
        if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1)
            throw common::util::IllegalStateException("Cannot make a key-store password: no random bytes");
        std::string text = common::util::Base64::encodeBytes(random, true);
        WipeOnExit wipeText{text};
        const fs::path temporary = writeTemporary(file, text);
        // link, not rename: a password another process made meanwhile is kept and read.
        const int linked = ::link(temporary.c_str(), file.c_str());
        // Saved before the unlink, which may change it. Removing the temporary name does no harm
        // after a successful link, as the contents live on under the other name.
        const int error = errno;
        ::unlink(temporary.c_str());
        if (linked != 0 && error != EEXIST) failIo("Cannot write", file, error);
        // Only the process whose link succeeded may use its own text; the other falls through to
        // the file.
        if (linked == 0) return terminated(text);
    }
    std::string text = readText(file);
    WipeOnExit wipeText{text};
    // Only trailing whitespace is dropped, so a newline added by an editor does not change the
    // password. For " abc\n" last is 3 and four characters remain, the leading space among them.
    const auto last = text.find_last_not_of(" \t\r\n");
    const std::string_view password = last == std::string::npos ? std::string_view() : std::string_view(text).substr(0, last + 1);
    if (password.empty()) throw IOException("Empty key-store password file: " + file.string());
    // Returns a copy, so wiping text on the way out does not touch it.
    return terminated(password);
}

} // namespace mcp
