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
#include "common/util/ProcessSettings.hpp"
#include "common/util/UniqueFd.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>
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
constexpr const char* RSA_ORDER[] = {"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"};

std::string lowerCase(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string_view> fields(std::string_view line, std::size_t limit) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size() && out.size() < limit) {
        while (i < line.size() && blank(line[i])) ++i;
        if (i == line.size()) break;
        std::size_t end = i;
        while (end < line.size() && !blank(line[end])) ++end;
        out.push_back(line.substr(i, end - i));
        i = end;
    }
    return out;
}

// The leading name of a key blob, none when it has none.
std::optional<std::string> blobType(const Bytes& blob) {
    try {
        common::util::ByteArrayReader reader(blob);
        const auto name = reader.readBinaryString();
        return std::string(name.begin(), name.end());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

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
    const std::string_view rest = text.substr(std::strlen(HASH_MAGIC));
    const auto bar = rest.find('|');
    if (bar == std::string_view::npos) return std::nullopt;
    auto salt = base64(rest.substr(0, bar));
    auto hash = base64(rest.substr(bar + 1));
    if (!salt || !hash || hash->size() != SHA1_LENGTH) return std::nullopt;
    KnownHosts::Pattern p;
    p.hashed = true;
    p.salt = std::move(*salt);
    p.hash = std::move(*hash);
    return p;
}

std::optional<std::vector<KnownHosts::Pattern>> patternsOf(std::string_view list) {
    std::vector<KnownHosts::Pattern> out;
    std::size_t start = 0;
    while (start <= list.size()) {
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
        p.negated = item.front() == '!';
        p.text = lowerCase(p.negated ? item.substr(1) : item);
        if (p.text.empty()) return std::nullopt;
        out.push_back(std::move(p));
    }
    if (out.empty()) return std::nullopt;
    return out;
}

bool hashedMatch(const KnownHosts::Pattern& p, const std::string& name) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    std::size_t length = 0;
    if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr, p.salt.data(), p.salt.size(),
                   reinterpret_cast<const unsigned char*>(name.data()), name.size(), mac, sizeof mac, &length))
        return false;
    return length == p.hash.size() && CRYPTO_memcmp(mac, p.hash.data(), length) == 0;
}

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
    const Bytes caBlob = ca ? ca->getEncoded() : Bytes{};
    if (std::none_of(authorities.begin(), authorities.end(), [&](const Bytes* b) { return *b == caBlob; }))
        return "its certificate authority is not one the file names for the host";
    if (!certificate.isHostCertificate()) return "it is not a host certificate";
    const auto& principals = certificate.getPrincipals();
    if (std::find(principals.begin(), principals.end(), lowerCase(host)) == principals.end())
        return "the host is not among its principals";
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    const uint64_t at = seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
    if (at < certificate.getValidAfter().value()) return "it is not valid yet";
    if (at >= certificate.getValidBefore().value()) return "it has expired";
    if (!certificate.getCriticalOptions().empty()) return "it carries a critical option";
    return "";
}

void warning(const std::string& text) {
    Log::warn(text);
    std::fprintf(stderr, "Warning: %s\n", text.c_str());
    std::fflush(stderr);
}

std::string where(const std::string& host, int32_t port) { return host + " port " + std::to_string(port); }

std::mutex& appendLock() {
    static auto* lock = new std::mutex; // connects may still run while statics go
    return *lock;
}

void makeDirectories(const std::filesystem::path& dir) {
    if (dir.empty() || std::filesystem::exists(dir)) return;
    makeDirectories(dir.parent_path());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw common::util::IOException("Cannot create " + dir.string() + ": " + std::strerror(errno));
}

bool endsWithNewline(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size == 0) return true;
    char last = '\n';
    return ::pread(fd, &last, 1, st.st_size - 1) != 1 || last == '\n';
}

} // namespace

KnownHosts::KnownHosts(Policy policy, std::filesystem::path file, std::vector<Entry> entries)
    : policy_(policy), file_(std::move(file)), entries_(std::move(entries)) {}

std::vector<KnownHosts::Entry> KnownHosts::parse(std::string_view text, const std::string& source) {
    std::vector<Entry> entries;
    std::size_t number = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        ++number;
        auto skipped = [&](const char* why) { Log::debug("Skipping line {} of {}: {}", number, source, why); };

        auto parts = fields(line, 5);
        if (parts.empty() || parts.front().front() == '#') continue;
        Entry entry;
        entry.line = number;
        if (parts.front().front() == '@') {
            if (parts.front() == CERT_AUTHORITY_MARKER) entry.marker = Marker::CERT_AUTHORITY;
            else if (parts.front() == REVOKED_MARKER) entry.marker = Marker::REVOKED;
            else {
                skipped("unknown marker");
                continue;
            }
            parts.erase(parts.begin());
        }
        if (parts.size() < 3) {
            skipped("missing fields");
            continue;
        }
        auto patterns = patternsOf(parts[0]);
        if (!patterns) {
            skipped("malformed host names");
            continue;
        }
        auto blob = base64(parts[2]);
        if (!blob || blobType(*blob) != std::string(parts[1])) {
            skipped("malformed key");
            continue;
        }
        try {
            common::publickey::SshPublicKeyFileFactory::decodeSSH2PublicKey(*blob);
        } catch (const std::exception&) {
            skipped("the key does not decode");
            continue;
        }
        entry.patterns = std::move(*patterns);
        entry.blob = std::move(*blob);
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::string KnownHosts::hostName(const std::string& host, int32_t port) {
    const std::string lower = lowerCase(host);
    return port == 22 ? lower : "[" + lower + "]:" + std::to_string(port);
}

bool KnownHosts::wildcardMatch(std::string_view pattern, std::string_view name) {
    // Iterative, backtracking only to the last "*": linear in practice, never recursive.
    std::size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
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
    return p == pattern.size();
}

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

KnownHosts::Policy KnownHosts::policyOf(const std::string& value) {
    if (value == "accept-new") return Policy::ACCEPT_NEW;
    if (value == "strict") return Policy::STRICT;
    if (value == "off") return Policy::OFF;
    throw common::util::IllegalArgumentException(std::string("Invalid value for ") + POLICY_SETTING + ": \"" +
                                                 value + "\" (use accept-new, strict or off)");
}

std::filesystem::path KnownHosts::expandHome(const std::string& path) {
    if (path == "~") return common::util::homeDirectory();
    if (path.rfind("~/", 0) == 0) return common::util::homeDirectory() / path.substr(2);
    return path;
}

std::shared_ptr<const KnownHosts> KnownHosts::fromSettings() {
    const Policy policy = policyOf(common::util::ProcessSettings::get(POLICY_SETTING, "accept-new"));
    const auto file = expandHome(common::util::ProcessSettings::get(FILE_SETTING, DEFAULT_FILE));
    std::vector<Entry> entries;
    if (policy != Policy::OFF) {
        std::ifstream in(file, std::ios::binary);
        if (in) {
            const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            entries = parse(text, file.string());
        } else if (std::error_code ec; std::filesystem::exists(file, ec)) {
            Log::warn("Cannot read {}", file.string());
        }
    }
    return std::make_shared<const KnownHosts>(policy, file, std::move(entries));
}

std::vector<const KnownHosts::Entry*> KnownHosts::matching(const std::string& name) const {
    std::vector<const Entry*> out;
    for (const auto& entry : entries_)
        if (matches(entry.patterns, name)) out.push_back(&entry);
    return out;
}

KnownHosts::Decision KnownHosts::decide(const std::string& host, int32_t port, const SshPublicKey& key,
                                        std::chrono::system_clock::time_point now) const {
    const auto* certificate = dynamic_cast<const OpenSshCertificate*>(&key);
    const Bytes presented = key.getEncoded();
    const Bytes plain =
        certificate && certificate->getCertifiedKey() ? certificate->getCertifiedKey()->getEncoded() : presented;
    const Bytes authority =
        certificate && certificate->getSignedBy() ? certificate->getSignedBy()->getEncoded() : Bytes{};

    std::vector<const Bytes*> keys, authorities;
    for (const auto* entry : matching(hostName(host, port))) {
        const Bytes& blob = entry->blob;
        switch (entry->marker) {
        case Marker::REVOKED:
            if (blob == plain || blob == presented || (!authority.empty() && blob == authority))
                return {Verdict::REVOKED, ""};
            break;
        case Marker::CERT_AUTHORITY: authorities.push_back(&blob); break;
        case Marker::NONE: keys.push_back(&blob); break;
        }
    }
    if (certificate && !authorities.empty()) {
        auto problem = certificateProblem(*certificate, authorities, host, now);
        if (problem.empty()) return {Verdict::ACCEPTED, ""};
        return {Verdict::CHANGED, "the host certificate is refused: " + problem};
    }
    if (std::any_of(keys.begin(), keys.end(), [&](const Bytes* b) { return *b == plain || *b == presented; }))
        return {Verdict::ACCEPTED, ""};
    return {keys.empty() && authorities.empty() ? Verdict::UNKNOWN : Verdict::CHANGED, ""};
}

void KnownHosts::verify(const std::string& host, int32_t port, const SshPublicKey& key) const {
    const std::string fingerprint = fingerprintOf(key);
    if (policy_ == Policy::OFF) {
        warning("Host key checking is off: accepting the " + key.getAlgorithm() + " key " + fingerprint + " of " +
                where(host, port) + " unverified");
        return;
    }
    const Decision decision = decide(host, port, key, std::chrono::system_clock::now());
    std::string state;
    switch (decision.verdict) {
    case Verdict::ACCEPTED: return;
    case Verdict::UNKNOWN:
        if (policy_ == Policy::ACCEPT_NEW) {
            try {
                append(file_, hostName(host, port), key);
                Log::info("Recorded the {} key {} of {} in {}", key.getAlgorithm(), fingerprint, where(host, port),
                          file_.string());
            } catch (const std::exception& e) {
                warning("Accepting the new host " + where(host, port) + " (" + fingerprint + ") without recording it: " +
                        e.what());
            }
            return;
        }
        state = "unknown: the host is not in " + file_.string();
        break;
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

std::vector<std::string> KnownHosts::orderHostKeyAlgorithms(const std::string& host, int32_t port,
                                                            const std::vector<std::string>& offered) const {
    if (policy_ == Policy::OFF) return offered;
    std::set<std::string> wanted;
    bool certificates = false;
    for (const auto* entry : matching(hostName(host, port))) {
        if (entry->marker == Marker::REVOKED) continue;
        if (entry->marker == Marker::CERT_AUTHORITY) {
            certificates = true;
            continue;
        }
        const auto type = blobType(entry->blob).value_or("");
        if (type == "ssh-rsa") wanted.insert({"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"});
        else if (type == std::string("ssh-rsa") + CERTIFICATE_SUFFIX)
            wanted.insert({std::string("rsa-sha2-512") + CERTIFICATE_SUFFIX,
                           std::string("rsa-sha2-256") + CERTIFICATE_SUFFIX, type});
        else wanted.insert(type);
    }
    auto isWanted = [&](const std::string& name) {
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
            first.push_back(name);
        } else if (!rsaPlaced) {
            rsaPlaced = true;
            for (const auto& rsa : RSA_ORDER)
                if (isWanted(rsa) && std::find(offered.begin(), offered.end(), rsa) != offered.end())
                    first.push_back(rsa);
        }
    }
    first.insert(first.end(), rest.begin(), rest.end());
    return first;
}

void KnownHosts::append(const std::filesystem::path& file, const std::string& name, const SshPublicKey& key) {
    const auto* certificate = dynamic_cast<const OpenSshCertificate*>(&key);
    const Bytes blob =
        certificate && certificate->getCertifiedKey() ? certificate->getCertifiedKey()->getEncoded() : key.getEncoded();
    const auto type = blobType(blob);
    if (!type) throw common::util::IOException("The host key has no type name");
    std::string line = name + " " + *type + " " + common::util::Base64::encodeBytes(blob, true) + "\n";

    std::scoped_lock lock(appendLock());
    makeDirectories(file.parent_path());
    common::util::UniqueFd fd(::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (fd.get() < 0) throw common::util::IOException("Cannot write " + file.string() + ": " + std::strerror(errno));
    if (!endsWithNewline(fd.get())) line.insert(line.begin(), '\n');
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(fd.get(), line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw common::util::IOException("Cannot write " + file.string() + ": " + std::strerror(errno));
        done += static_cast<std::size_t>(n);
    }
}

} // namespace client
