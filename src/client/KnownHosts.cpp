/*
 * Decides whether a server's host key may be accepted, from a file of host names and keys, and
 * adds new hosts to it. fromSettings reads the policy and the lines for one host;
 * orderHostKeyAlgorithms uses them to prefer algorithms of recorded keys, and verify judges the
 * presented key through decide. Under accept-new an unknown host goes on to record, which takes a
 * process mutex and then a file lock, reads the file again and decides once more before it
 * appends. Malformed lines are skipped, but a file that cannot be read makes verify refuse unless
 * checking is off.
 */
#include "client/KnownHosts.hpp"

#include "common/logger/Log.hpp"
#include "common/publickey/OpenSshCertificate.hpp"
#include "common/publickey/SshPublicKeyFileFactory.hpp"
#include "common/ssh/SshException.hpp"
#include "common/ssh/SshKeyFingerprint.hpp"
#include "common/ssh/components/SshPublicKey.hpp"
#include "common/util/Base64.hpp"
#include "common/util/ByteArrayReader.hpp"
#include "common/util/Errors.hpp"
#include "common/util/HomeDirectory.hpp"
#include "common/util/OpenSslHandles.hpp"
#include "common/util/ProcessSettings.hpp"
#include "common/util/UniqueFd.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

namespace client {
namespace {

using common::logger::Log;
using common::publickey::OpenSshCertificate;
using common::ssh::SshException;
using common::ssh::components::SshPublicKey;
using Bytes = std::vector<uint8_t>;

constexpr const char* HASH_MAGIC = "|1|";
constexpr std::size_t SHA1_LENGTH = 20;
constexpr const char* CERTIFICATE_SUFFIX = OpenSshCertificate::CERTIFICATE_SUFFIX;
// Strongest signature first; orderHostKeyAlgorithms copies this order into its result.
constexpr const char* RSA_ORDER[] = {"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"};
// The longest line read: an RSA key of 16384 bits takes under 3 KiB.
constexpr std::size_t MAX_LINE = 64 * 1024;
// Added to MAX_LINE for the size of the buffer. Less than MAX_LINE is carried over to a read, so
// at least this much room is left; a read with no room would return 0 and pass for the end of the
// file.
constexpr std::size_t READ_CHUNK = 64 * 1024;
// How long a record waits for another process's lock, polled.
constexpr auto LOCK_WAIT = std::chrono::seconds(10);
constexpr auto LOCK_POLL = std::chrono::milliseconds(5);

std::string lowerCase(std::string_view text) {
    std::string out(text);
    // tolower is undefined for negative values other than EOF, so each byte is taken as an
    // unsigned char.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// The carriage return counts as a blank, so lines that end in CRLF give the same fields as others.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The next blank-separated field of the line from `at`, empty at the end.
std::string_view nextField(std::string_view line, std::size_t& at) {
    while (at < line.size() && blank(line[at])) ++at;
    const std::size_t start = at;
    while (at < line.size() && !blank(line[at])) ++at;
    // `at` now stands just behind the field, and the next call goes on from there: "a  b" gives a,
    // then b, then an empty field.
    return line.substr(start, at - start);
}

// The leading name of a key blob, none when it has none.
std::optional<std::string> blobType(const Bytes& blob) {
    try {
        common::util::ByteArrayReader reader(blob);
        const auto name = reader.readBinaryString();
        return std::string(name.begin(), name.end());
    } catch (const std::exception&) {
        // A blob too short to hold a name gives none, which callers compare or reject without
        // handling an exception.
        return std::nullopt;
    }
}

// Text that is not valid Base64 and text that decodes to nothing both give none, so no empty salt,
// hash or key gets into an entry.
std::optional<Bytes> base64(std::string_view text) {
    try {
        auto bytes = common::util::Base64::decodeStrict(text);
        if (bytes.empty()) return std::nullopt;
        return bytes;
    } catch (const common::util::IllegalArgumentException&) {
        return std::nullopt;
    }
}

// "|1|salt|hash", both Base64; the hash a SHA-1 HMAC.
std::optional<KnownHosts::Pattern> hashedPattern(std::string_view text) {
    // The caller has already found the magic at the front; it is cut off here without another
    // test.
    const std::string_view rest = text.substr(std::strlen(HASH_MAGIC));
    const auto bar = rest.find('|');
    if (bar == std::string_view::npos) return std::nullopt;
    auto salt = base64(rest.substr(0, bar));
    auto hash = base64(rest.substr(bar + 1));
    // A SHA-1 HMAC is 20 bytes long, so a hash of another length could not match and makes the
    // list malformed.
    if (!salt || !hash || hash->size() != SHA1_LENGTH) return std::nullopt;
    KnownHosts::Pattern p;
    p.hashed = true;
    p.salt = std::move(*salt);
    p.hash = std::move(*hash);
    return p;
}

// One bad item voids the whole list: dropping just that item, say a negated one, could make the
// line match more hosts than it was written for. Empty items are passed over, so "a,,b" gives two
// patterns, while a lone comma gives none and so no list.
std::optional<std::vector<KnownHosts::Pattern>> patternsOf(std::string_view list) {
    std::vector<KnownHosts::Pattern> out;
    std::size_t start = 0;
    while (start <= list.size()) {
        // At the last item find returns npos, which min turns into the list's size; start then
        // becomes size + 1 and ends the loop.
        const std::size_t comma = std::min(list.find(',', start), list.size());
        const std::string_view item = list.substr(start, comma - start);
        start = comma + 1;
        if (item.empty()) continue;
        if (item.rfind(HASH_MAGIC, 0) == 0) {
            auto hashed = hashedPattern(item);
            if (!hashed) return std::nullopt;
            out.push_back(std::move(*hashed));
            continue;
        }
        KnownHosts::Pattern p;
        // "!DB1" becomes a negated pattern with the text db1; a lone "!" leaves no text and is
        // malformed.
        p.negated = item.front() == '!';
        p.text = lowerCase(p.negated ? item.substr(1) : item);
        if (p.text.empty()) return std::nullopt;
        out.push_back(std::move(p));
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// HMAC-SHA1 of one name under many salts, one context reused: a hashed line
// costs its own HMAC, never a fetch of the algorithm.
class NameHasher {
public:
    // Keeps only a view, so the string behind the name must outlive the hasher.
    explicit NameHasher(std::string_view name) : name_(name) {}

    // Whether the HMAC of the name under the salt is the hash; false when the
    // library fails.
    bool matches(std::span<const uint8_t> salt, std::span<const uint8_t> hash) {
        // The salt is the HMAC key and the host name is the message. Passing the key to each init
        // restarts the context, which is what lets one context serve many lines.
        if (!ready() || !EVP_MAC_init(context_.get(), salt.data(), salt.size(), nullptr) ||
            !EVP_MAC_update(context_.get(), reinterpret_cast<const unsigned char*>(name_.data()), name_.size()))
            return false;
        unsigned char mac[EVP_MAX_MD_SIZE];
        std::size_t length = 0;
        if (!EVP_MAC_final(context_.get(), mac, &length, sizeof mac)) return false;
        // The lengths are compared first, so that CRYPTO_memcmp does not read past the end of the
        // shorter buffer.
        return length == hash.size() && CRYPTO_memcmp(mac, hash.data(), length) == 0;
    }

private:
    bool ready() {
        if (context_) return true;
        if (failed_) return false;
        // Set before the first attempt and not cleared again, so a setup that failed once is not
        // repeated for each hashed line. After a success the test of context_ answers before this
        // flag is looked at.
        failed_ = true;
        mac_.reset(EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr));
        if (!mac_) return false;
        context_.reset(EVP_MAC_CTX_new(mac_.get()));
        if (!context_) return false;
        // The parameter constructor takes a non-const pointer, hence the array; the length 0 makes
        // the library measure the string itself.
        char digest[] = "SHA1";
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                     OSSL_PARAM_construct_end()};
        if (!EVP_MAC_CTX_set_params(context_.get(), params)) {
            context_.reset();
            return false;
        }
        return true;
    }

    std::string_view name_;
    common::util::EvpMacPtr mac_;
    common::util::EvpMacCtxPtr context_;
    bool failed_ = false;
};

// For parsed patterns, where no hasher is shared between calls; namesMatch takes one from its
// caller instead.
bool hashedMatch(const KnownHosts::Pattern& p, const std::string& name) {
    NameHasher hasher(name);
    return hasher.matches(p.salt, p.hash);
}

// "*" and "?" against a name, each pattern letter passed through fold first.
// Iterative, backtracking only to the last "*": linear in practice, never recursive.
template <class Fold>
bool wildcardMatchWith(std::string_view pattern, std::string_view name, Fold fold) {
    // star is the place of the last "*" and resume the place in the name where its share ends. On
    // a mismatch the star takes one more character and the pattern restarts behind it: "a*c" on
    // "abcc" pairs its c with the first c, finds a letter left over, and succeeds once the star
    // holds "bc".
    std::size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || fold(pattern[p]) == name[n])) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // The name is used up and trailing stars match nothing, so anything else left in the pattern
    // means the name was too short.
    return p == pattern.size();
}

// The wildcard match with the pattern's letters taken in lower case, the name
// already lower case: the comparison of a line's names before anything of it
// is decoded.
bool wildcardMatchFolded(std::string_view pattern, std::string_view name) {
    return wildcardMatchWith(pattern, name, lower);
}

// Whether a line's comma list of names names the host, as matches() would
// decide on the parsed list; a malformed list never does (parse skips it).
bool namesMatch(std::string_view list, const std::string& name, NameHasher& hasher) {
    bool matched = false, any = false;
    std::size_t start = 0;
    while (start <= list.size()) {
        const std::size_t comma = std::min(list.find(',', start), list.size());
        const std::string_view item = list.substr(start, comma - start);
        start = comma + 1;
        if (item.empty()) continue;
        any = true;
        bool hit = false, negated = false;
        if (item.rfind(HASH_MAGIC, 0) == 0) {
            const std::string_view rest = item.substr(std::strlen(HASH_MAGIC));
            const auto bar = rest.find('|');
            // A malformed item overrules an earlier hit, because patternsOf would reject the whole
            // list as well.
            if (bar == std::string_view::npos) return false;
            const auto salt = base64(rest.substr(0, bar));
            const auto hash = base64(rest.substr(bar + 1));
            if (!salt || !hash || hash->size() != SHA1_LENGTH) return false;
            hit = hasher.matches(*salt, *hash);
        } else {
            negated = item.front() == '!';
            const std::string_view text = negated ? item.substr(1) : item;
            if (text.empty()) return false;
            hit = wildcardMatchFolded(text, name);
        }
        if (!hit) continue;
        // A negated hit decides at once, wherever it stands: "*.lab,!db.lab" names web.lab but not
        // db.lab.
        if (negated) return false;
        matched = true;
    }
    return any && matched;
}

// One line of the file: its entry, or none for a blank, comment or skipped
// line. With a name, a line whose names do not match it is passed over before
// its key is decoded.
std::optional<KnownHosts::Entry> parseLine(std::string_view line, std::size_t number, const std::string& source,
                                           const std::string* name, NameHasher* hasher) {
    // Logs the reason and returns nullopt, so that a refusal below is a single return statement.
    auto skipped = [&](const char* why) {
        Log::debug("Skipping line {} of {}: {}", number, source, why);
        return std::nullopt;
    };
    std::size_t at = 0;
    std::string_view first = nextField(line, at);
    if (first.empty() || first.front() == '#') return std::nullopt;
    KnownHosts::Entry entry;
    entry.line = number;
    // An unknown marker skips the line. Reading on without it would take a line with a special
    // meaning for a plain host key.
    if (first.front() == '@') {
        if (first == KnownHosts::CERT_AUTHORITY_MARKER) entry.marker = KnownHosts::Marker::CERT_AUTHORITY;
        else if (first == KnownHosts::REVOKED_MARKER) entry.marker = KnownHosts::Marker::REVOKED;
        else return skipped("unknown marker");
        first = nextField(line, at);
    }
    const std::string_view names = first;
    // Empty names are not dropped here but reach the missing-fields case below, which logs them.
    // The two pointers belong together: a name needs a hasher.
    if (name && !names.empty() && !namesMatch(names, *name, *hasher)) return std::nullopt;
    const std::string_view type = nextField(line, at);
    const std::string_view key = nextField(line, at);
    if (names.empty() || type.empty() || key.empty()) return skipped("missing fields");
    auto patterns = patternsOf(names);
    if (!patterns) return skipped("malformed host names");
    auto blob = base64(key);
    // The type written on the line must equal the one inside the blob, so "ssh-rsa" in front of an
    // Ed25519 key skips the line. A blob without a type compares unequal as well.
    if (!blob || blobType(*blob) != std::string(type)) return skipped("malformed key");
    try {
        // The decoded key is dropped, as this is only a test that the blob can be read; decide
        // compares the blobs themselves.
        common::publickey::SshPublicKeyFileFactory::decodeSSH2PublicKey(*blob);
    } catch (const std::exception&) {
        return skipped("the key does not decode");
    }
    entry.patterns = std::move(*patterns);
    entry.blob = std::move(*blob);
    return entry;
}

// The entries of an open file whose names match `name`, read from its start
// through a bounded buffer. ReadFailure "<file>: <reason>" when a read fails.
std::vector<KnownHosts::Entry> readMatching(int fd, const std::filesystem::path& file, const std::string& name) {
    const std::string source = file.string();
    NameHasher hasher(name);
    std::vector<KnownHosts::Entry> out;
    std::vector<char> buffer(MAX_LINE + READ_CHUNK);
    // Bytes from begin up to end have been read but not yet consumed, and number counts lines from
    // 1 for the messages.
    std::size_t begin = 0, end = 0, number = 0;
    // Kept by hand because pread neither uses nor moves the descriptor's position; this reads from
    // the start even through a descriptor used before.
    off_t offset = 0;
    // tooLong says that the head of the current line has been dropped. The piece up to the next
    // newline is then skipped too, and not parsed as a line of its own.
    bool eof = false, tooLong = false;
    while (true) {
        const auto* data = buffer.data();
        const void* newline = std::memchr(data + begin, '\n', end - begin);
        // At the end of the file a remainder without a newline still counts as a line.
        if (newline || (eof && begin < end)) {
            const std::size_t stop = newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - data) : end;
            ++number;
            // The length test catches a long line that arrived whole, newline included, since the
            // buffer holds more than MAX_LINE bytes.
            if (tooLong || stop - begin > MAX_LINE) {
                Log::debug("Skipping line {} of {}: longer than {} bytes", number, source, MAX_LINE);
                tooLong = false;
            } else if (auto entry = parseLine({data + begin, stop - begin}, number, source, &name, &hasher)) {
                out.push_back(std::move(*entry));
            }
            begin = newline ? stop + 1 : end;
            continue;
        }
        if (eof) break;
        if (end - begin >= MAX_LINE) {
            // The rest of an overlong line is dropped as it comes.
            tooLong = true;
            begin = end = 0;
        } else if (begin > 0) {
            // Moves the unfinished line to the front so that the next read continues it; memmove,
            // because the two ranges may overlap.
            std::memmove(buffer.data(), data + begin, end - begin);
            end -= begin;
            begin = 0;
        }
        const ssize_t n = ::pread(fd, buffer.data() + end, buffer.size() - end, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw KnownHosts::ReadFailure(source + ": " + std::strerror(errno));
        if (n == 0) {
            eof = true;
            // The overlong line ended with the file and left nothing in the buffer, so the branch
            // above will not see it; it is counted and logged here.
            if (tooLong && begin == end) {
                ++number;
                Log::debug("Skipping line {} of {}: longer than {} bytes", number, source, MAX_LINE);
            }
            continue;
        }
        offset += n;
        end += static_cast<std::size_t>(n);
    }
    return out;
}

// verify takes the fingerprint before it judges the key, for its messages, so a failure here must
// not escape and replace the verdict.
std::string fingerprintOf(const SshPublicKey& key) {
    try {
        return common::ssh::SshKeyFingerprint::getFingerprint(key);
    } catch (const std::exception&) {
        return "(no fingerprint)";
    }
}

// What a host certificate must be for a host whose "@cert-authority" lines
// match; empty when it is, else why not.
std::string certificateProblem(const OpenSshCertificate& certificate, const std::vector<const Bytes*>& authorities,
                               const std::string& host, std::chrono::system_clock::time_point now) {
    const auto* ca = certificate.getSignedBy();
    // Without a signer the blob is empty and equals no authority read from the file, because
    // base64 turns empty keys away.
    const Bytes caBlob = ca ? ca->getEncoded() : Bytes{};
    if (std::none_of(authorities.begin(), authorities.end(), [&](const Bytes* b) { return *b == caBlob; }))
        return "its certificate authority is not one the file names for the host";
    if (!certificate.isHostCertificate()) return "it is not a host certificate";
    const auto& principals = certificate.getPrincipals();
    // The bare host is looked up, without the port: for [db1]:2222 the certificate must list db1.
    // A certificate with no principals is refused here.
    if (std::find(principals.begin(), principals.end(), lowerCase(host)) == principals.end())
        return "the host is not among its principals";
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // A clock set before 1970 counts as second 0, since a negative number would turn into a huge
    // unsigned one and look expired.
    const uint64_t at = seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
    // The start is included and the end is not: with 100 and 200, second 199 passes and second 200
    // has expired.
    if (at < certificate.getValidAfter().value()) return "it is not valid yet";
    if (at >= certificate.getValidBefore().value()) return "it has expired";
    // A critical option must be refused by a reader that does not know it, and none is interpreted
    // here.
    if (!certificate.getCriticalOptions().empty()) return "it carries a critical option";
    return "";
}

void warning(const std::string& text) {
    Log::warn(text);
    std::fprintf(stderr, "Warning: %s\n", text.c_str());
    std::fflush(stderr);
}

// The host as the texts show it: NULs and control characters as \xNN, cut at 256 bytes.
std::string shown(std::string_view host) {
    std::string out;
    for (const unsigned char c : host.substr(0, 256)) {
        if (c < 0x20 || c == 0x7f) {
            // Four characters, such as \x1B, and the closing NUL.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string where(const std::string& host, int32_t port) { return shown(host) + " port " + std::to_string(port); }

// "host:port", an IPv6 address in brackets.
std::string hostAndPort(const std::string& host, int32_t port) {
    const std::string text = shown(host);
    // "::1" with port 22 gives [::1]:22; without the brackets the port would read as part of the
    // address.
    return (text.find(':') == std::string::npos ? text : "[" + text + "]") + ":" + std::to_string(port);
}

SshException cannotBeChecked(const SshPublicKey& key, const std::string& fingerprint, const std::string& host,
                             int32_t port, const std::string& reason) {
    return SshException("The " + key.getAlgorithm() + " host key " + fingerprint + " of " + hostAndPort(host, port) +
                            " cannot be checked: " + reason,
                        SshException::KEY_EXCHANGE_FAILED);
}

std::mutex& recordLock() {
    static auto* lock = new std::mutex; // connects may still run while statics go
    return *lock;
}

void makeDirectories(const std::filesystem::path& dir) {
    // Recurses up to the nearest directory that exists and creates the missing ones on the way
    // back. The empty path ends the recursion for a relative file name.
    if (dir.empty() || std::filesystem::exists(dir)) return;
    makeDirectories(dir.parent_path());
    // EEXIST is accepted because another process may create the directory between the test above
    // and this call. Mode 0700 keeps new directories to their owner.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw common::util::IOException("Cannot create " + dir.string() + ": " + std::strerror(errno));
}

bool endsWithNewline(int fd) {
    struct stat st {};
    // The size must be tested first, as the last byte is read at st_size - 1. An empty file needs
    // no newline before its first line.
    if (::fstat(fd, &st) != 0 || st.st_size == 0) return true;
    char last = '\n';
    return ::pread(fd, &last, 1, st.st_size - 1) != 1 || last == '\n';
}

// The file opened for appending and locked whole against other recorders; a
// file replaced while the lock was awaited is opened again.
common::util::UniqueFd openLocked(const std::filesystem::path& file) {
    // One deadline covers the waits for the lock and the reopenings together. The steady clock
    // keeps a change of the system time from stretching or cutting it.
    const auto deadline = std::chrono::steady_clock::now() + LOCK_WAIT;
    while (true) {
        // Opened for reading too, because record reads the lines again through this descriptor.
        // O_APPEND puts a write at the end wherever the position stands, and 0600 keeps a newly
        // created file to its owner.
        common::util::UniqueFd fd(::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600));
        if (fd.get() < 0)
            throw common::util::IOException("Cannot write " + file.string() + ": " + std::strerror(errno));
        // Tried without blocking, so that the deadline can end the wait; a blocking flock would
        // hold the connect for as long as the other process keeps its lock.
        while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR)
                throw common::util::IOException("Cannot lock " + file.string() + ": " + std::strerror(errno));
            if (std::chrono::steady_clock::now() >= deadline)
                throw common::util::IOException("Cannot lock " + file.string() + ": another process holds it");
            std::this_thread::sleep_for(LOCK_POLL);
        }
        struct stat held {}, named {};
        // flock belongs to the opened file and not to its name. If another file was renamed into
        // place meanwhile, device or inode differ, and the append would go to a file this name no
        // longer reaches. The old descriptor closes at the end of the round.
        if (::fstat(fd.get(), &held) == 0 && ::stat(file.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino)
            return fd;
        if (std::chrono::steady_clock::now() >= deadline)
            throw common::util::IOException("Cannot lock " + file.string() + ": it keeps being replaced");
    }
}

void writeAll(int fd, const std::filesystem::path& file, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw common::util::IOException("Cannot write " + file.string() + ": " + std::strerror(errno));
        // write may take just part of the text; the next round goes on behind it.
        done += static_cast<std::size_t>(n);
    }
}

} // namespace

KnownHosts::KnownHosts(Policy policy, std::filesystem::path file, std::vector<Entry> entries, std::string readError)
    : policy_(policy), file_(std::move(file)), entries_(std::move(entries)), readError_(std::move(readError)) {}

// Without a name parseLine compares no host, so each well-formed line gives an entry; read returns
// those of one host.
std::vector<KnownHosts::Entry> KnownHosts::parse(std::string_view text, const std::string& source) {
    std::vector<Entry> entries;
    std::size_t number = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (auto entry = parseLine(line, ++number, source, nullptr, nullptr)) entries.push_back(std::move(*entry));
    }
    return entries;
}

std::vector<KnownHosts::Entry> KnownHosts::read(const std::filesystem::path& file, const std::string& name) {
    // Non-blocking, so a FIFO in the file's place cannot hold the connect.
    common::util::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) {
        // A missing file is no error: it means that no host is recorded yet, and record creates it
        // when needed.
        if (errno == ENOENT) return {};
        throw ReadFailure(file.string() + ": " + std::strerror(errno));
    }
    return readMatching(fd.get(), file, name);
}

// "DB1" gives db1 at port 22 and [db1]:2222 at port 2222. record writes this form and the lookups
// ask for it, so a key recorded for one port does not vouch for another.
std::string KnownHosts::hostName(const std::string& host, int32_t port) {
    const std::string lower = lowerCase(host);
    return port == 22 ? lower : "[" + lower + "]:" + std::to_string(port);
}

bool KnownHosts::wildcardMatch(std::string_view pattern, std::string_view name) {
    // Letters are compared as they stand, because patternsOf and hostName have already put both
    // sides in lower case when matches calls this.
    return wildcardMatchWith(pattern, name, [](char c) { return c; });
}

// namesMatch applies the same rule to the raw text. A change to one must be made in the other, or
// read would drop lines that decide should count.
bool KnownHosts::matches(const std::vector<Pattern>& patterns, const std::string& name) {
    bool matched = false;
    for (const auto& p : patterns) {
        const bool hit = p.hashed ? hashedMatch(p, name) : wildcardMatch(p.text, name);
        if (!hit) continue;
        if (p.negated) return false;
        matched = true;
    }
    return matched;
}

// Turns away names that would be read back as something else: a leading "#" starts a comment, "@"
// a marker, "!" a negation and "|" may start a hash, while a comma splits the name, a blank ends
// it and a wildcard matches other hosts. Brackets are kept for the form with a port. An IPv6
// address such as ::1 passes.
bool KnownHosts::recordable(std::string_view host) {
    if (host.empty() || std::string_view("!#@|").find(host.front()) != std::string_view::npos) return false;
    return std::none_of(host.begin(), host.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c <= 0x20 || c == 0x7f || c == ',' || c == '*' || c == '?' || c == '[' || c == ']';
    });
}

KnownHosts::Policy KnownHosts::policyOf(const std::string& value) {
    if (value == "accept-new") return Policy::ACCEPT_NEW;
    if (value == "strict") return Policy::STRICT;
    if (value == "off") return Policy::OFF;
    // An unknown word throws instead of falling back to a default, so a misspelt "strict" does not
    // quietly become a laxer policy.
    throw common::util::IllegalArgumentException(std::string("Invalid value for ") + POLICY_SETTING + ": \"" +
                                                 value + "\" (use accept-new, strict or off)");
}

std::filesystem::path KnownHosts::expandHome(const std::string& path) {
    if (path == "~") return common::util::homeDirectory();
    // The slash is cut off with the tilde, because joining an absolute path would replace the home
    // directory. "~name/x" matches neither case and stays as written.
    if (path.rfind("~/", 0) == 0) return common::util::homeDirectory() / path.substr(2);
    return path;
}

std::shared_ptr<const KnownHosts> KnownHosts::fromSettings(const std::string& host, int32_t port) {
    const Policy policy = policyOf(common::util::ProcessSettings::get(POLICY_SETTING, "accept-new"));
    const auto file = expandHome(common::util::ProcessSettings::get(FILE_SETTING, DEFAULT_FILE));
    std::vector<Entry> entries;
    std::string readError;
    // Nothing is read when checking is off or no line can name the host; verify settles both cases
    // before it looks at the entries.
    if (policy != Policy::OFF && recordable(host)) {
        try {
            // The entries cover this host and port alone, so the object must later be asked about
            // the same pair; another host would look unknown.
            entries = read(file, hostName(host, port));
        } catch (const ReadFailure& e) {
            // Kept for the check, which refuses the key on it.
            readError = e.what();
            Log::warn("Cannot read {}", readError);
        }
    }
    return std::make_shared<const KnownHosts>(policy, file, std::move(entries), std::move(readError));
}

KnownHosts::Decision KnownHosts::decide(const std::string& host, int32_t port, const SshPublicKey& key,
                                        std::chrono::system_clock::time_point now) const {
    return decide(entries_, host, port, key, now);
}

KnownHosts::Decision KnownHosts::decide(const std::vector<Entry>& entries, const std::string& host, int32_t port,
                                        const SshPublicKey& key, std::chrono::system_clock::time_point now) {
    const auto* certificate = dynamic_cast<const OpenSshCertificate*>(&key);
    const Bytes presented = key.getEncoded();
    // For a certificate, plain is the key inside it and presented is the whole certificate; for a
    // bare key the two are equal.
    const Bytes plain =
        certificate && certificate->getCertifiedKey() ? certificate->getCertifiedKey()->getEncoded() : presented;
    const Bytes authority =
        certificate && certificate->getSignedBy() ? certificate->getSignedBy()->getEncoded() : Bytes{};

    const std::string name = hostName(host, port);
    std::vector<const Bytes*> keys, authorities;
    for (const auto& entry : entries) {
        if (!matches(entry.patterns, name)) continue;
        const Bytes& blob = entry.blob;
        switch (entry.marker) {
        case Marker::REVOKED:
            // A revoked line hits the key, the certificate as a whole or the authority that signed
            // it, and ends the decision whatever other lines say. The test for empty keeps a key
            // without a signer from being matched by its missing authority.
            if (blob == plain || blob == presented || (!authority.empty() && blob == authority))
                return {Verdict::REVOKED, ""};
            break;
        case Marker::CERT_AUTHORITY: authorities.push_back(&blob); break;
        case Marker::NONE: keys.push_back(&blob); break;
        }
    }
    // Once an authority line names the host, a certificate stands or falls by it: a refused one is
    // not rescued by a plain line that holds its key. Without such a line it is compared by key
    // below.
    if (certificate && !authorities.empty()) {
        auto problem = certificateProblem(*certificate, authorities, host, now);
        if (problem.empty()) return {Verdict::ACCEPTED, ""};
        return {Verdict::CHANGED, "the host certificate is refused: " + problem};
    }
    if (std::any_of(keys.begin(), keys.end(), [&](const Bytes* b) { return *b == plain || *b == presented; }))
        return {Verdict::ACCEPTED, ""};
    // UNKNOWN means that no plain or authority line names the host. A bare key from a host that
    // has only an authority line is CHANGED, so accept-new does not record it.
    return {keys.empty() && authorities.empty() ? Verdict::UNKNOWN : Verdict::CHANGED, ""};
}

// Returns when the key may be used and otherwise throws KEY_EXCHANGE_FAILED. The entries date from
// fromSettings and the file may have grown since, which is why record looks again before a new
// host is accepted.
void KnownHosts::verify(const std::string& host, int32_t port, const SshPublicKey& key) const {
    const std::string fingerprint = fingerprintOf(key);
    if (policy_ == Policy::OFF) {
        warning("Host key checking is off: accepting the " + key.getAlgorithm() + " key " + fingerprint + " of " +
                where(host, port) + " unverified");
        return;
    }
    if (!recordable(host))
        throw cannotBeChecked(key, fingerprint, host, port,
                              "no known_hosts line can name a host that holds a NUL, a blank, a control character, "
                              "a comma, a wildcard or a bracket");
    // The unread file may hold a line that rules this key out, so even accept-new refuses here and
    // does not take the host for a new one.
    if (!readError_.empty()) throw cannotBeChecked(key, fingerprint, host, port, readError_);
    const auto now = std::chrono::system_clock::now();
    Decision decision = decide(host, port, key, now);
    if (decision.verdict == Verdict::UNKNOWN && policy_ == Policy::ACCEPT_NEW) {
        try {
            decision = record(file_, host, port, key, now);
        } catch (const ReadFailure& e) {
            // Caught ahead of the general clause: when the file cannot be read again the key stays
            // unjudged and is refused, whereas a failure to create, lock or write it costs just
            // the record.
            throw cannotBeChecked(key, fingerprint, host, port, e.what());
        } catch (const std::exception& e) {
            warning("Accepting the new host " + where(host, port) + " (" + fingerprint + ") without recording it: " +
                    e.what());
            return;
        }
        // record returns UNKNOWN when it has written the line. Another verdict comes from lines
        // that were already there and goes on to the switch.
        if (decision.verdict == Verdict::UNKNOWN) {
            Log::info("Recorded the {} key {} of {} in {}", key.getAlgorithm(), fingerprint, where(host, port),
                      file_.string());
            return;
        }
        // Another process wrote a line for the host meanwhile: judged by it.
    }
    std::string state;
    switch (decision.verdict) {
    case Verdict::ACCEPTED: return;
    // Reached under the strict policy, since accept-new has returned or thrown for a host that is
    // still unknown.
    case Verdict::UNKNOWN: state = "unknown: the host is not in " + file_.string(); break;
    case Verdict::CHANGED:
        state = "changed: " + (decision.detail.empty() ? "the key is not the one " + file_.string() + " records"
                                                        : decision.detail);
        break;
    case Verdict::REVOKED: state = "revoked: " + file_.string() + " marks the key @revoked"; break;
    }
    throw SshException("The " + key.getAlgorithm() + " host key " + fingerprint + " of " + where(host, port) +
                           " is " + state,
                       SshException::KEY_EXCHANGE_FAILED);
}

// Moves the algorithms that fit the recorded keys to the front, so that the server is likely to
// present a key decide can match; another type from the same host would come out as CHANGED.
std::vector<std::string> KnownHosts::orderHostKeyAlgorithms(const std::string& host, int32_t port,
                                                            const std::vector<std::string>& offered) const {
    if (policy_ == Policy::OFF) return offered;
    std::set<std::string> wanted;
    bool certificates = false;
    const std::string name = hostName(host, port);
    for (const auto& entry : entries_) {
        if (entry.marker == Marker::REVOKED || !matches(entry.patterns, name)) continue;
        if (entry.marker == Marker::CERT_AUTHORITY) {
            certificates = true;
            continue;
        }
        const auto type = blobType(entry.blob).value_or("");
        // One RSA key can sign under three algorithm names while its blob says ssh-rsa, so a
        // single line wants all three. The certificate case does the same with the suffix.
        if (type == "ssh-rsa") wanted.insert({"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"});
        else if (type == std::string("ssh-rsa") + CERTIFICATE_SUFFIX)
            wanted.insert({std::string("rsa-sha2-512") + CERTIFICATE_SUFFIX,
                           std::string("rsa-sha2-256") + CERTIFICATE_SUFFIX, type});
        else wanted.insert(type);
    }
    auto isWanted = [&](const std::string& name) {
        // The length is tested first, so that the subtraction cannot wrap for a name shorter than
        // the suffix.
        const bool certificate = name.size() > std::strlen(CERTIFICATE_SUFFIX) &&
                                 name.compare(name.size() - std::strlen(CERTIFICATE_SUFFIX), std::string::npos,
                                              CERTIFICATE_SUFFIX) == 0;
        return wanted.count(name) > 0 || (certificates && certificate);
    };
    // The RSA signatures by strength whatever the list's order, a SHA-1 one last,
    // in the place of the first of them.
    auto isRsa = [](const std::string& name) {
        return std::find(std::begin(RSA_ORDER), std::end(RSA_ORDER), name) != std::end(RSA_ORDER);
    };
    std::vector<std::string> first, rest;
    bool rsaPlaced = false;
    for (const auto& name : offered) {
        if (!isWanted(name)) {
            rest.push_back(name);
        } else if (!isRsa(name)) {
            // RSA certificate names come this way as well, as RSA_ORDER lists the bare names, and
            // so keep the order in which they were offered.
            first.push_back(name);
        } else if (!rsaPlaced) {
            rsaPlaced = true;
            // With an RSA key recorded and ssh-ed25519, ssh-rsa, rsa-sha2-256 offered, the result
            // is rsa-sha2-256, ssh-rsa, ssh-ed25519. rsa-sha2-512 was not offered and is not
            // added.
            for (const auto& rsa : RSA_ORDER)
                if (isWanted(rsa) && std::find(offered.begin(), offered.end(), rsa) != offered.end())
                    first.push_back(rsa);
        }
    }
    first.insert(first.end(), rest.begin(), rest.end());
    return first;
}

KnownHosts::Decision KnownHosts::record(const std::filesystem::path& file, const std::string& host, int32_t port,
                                        const SshPublicKey& key, std::chrono::system_clock::time_point now) {
    if (!recordable(host))
        throw common::util::IllegalArgumentException("No known_hosts line can name the host " + shown(host));
    const auto* certificate = dynamic_cast<const OpenSshCertificate*>(&key);
    // A certificate is recorded as the bare key inside it. decide compares that key too, so the
    // line still matches when the host later shows a new certificate for the same key.
    const Bytes blob =
        certificate && certificate->getCertifiedKey() ? certificate->getCertifiedKey()->getEncoded() : key.getEncoded();
    const auto type = blobType(blob);
    if (!type) throw common::util::IOException("The host key has no type name");
    const std::string name = hostName(host, port);
    std::string line = name + " " + *type + " " + common::util::Base64::encodeBytes(blob, true) + "\n";

    // Threads of this process queue here; other processes at the file's lock.
    std::scoped_lock lock(recordLock());
    // Must come before the open, which can create the file but not its directories.
    makeDirectories(file.parent_path());
    const auto fd = openLocked(file);
    // Read again under the lock, because the caller's verdict rests on an earlier read. Of two
    // processes that meet the same new host at once, the second finds the first one's line here
    // and writes none.
    const Decision decision = decide(readMatching(fd.get(), file, name), host, port, key, now);
    if (decision.verdict != Verdict::UNKNOWN) return decision;
    // Without this, the new entry would run on from an unfinished last line and spoil both. It
    // goes into the same string, so the newline and the entry are written together.
    if (!endsWithNewline(fd.get())) line.insert(line.begin(), '\n');
    writeAll(fd.get(), file, line);
    return decision; // the lock goes with the descriptor
}

} // namespace client
