#pragma once
// Host-key trust from an OpenSSH known_hosts file (sshd(8), SSH_KNOWN_HOSTS
// FILE FORMAT): the lines as read, the match of a host against their names,
// the decision for the key a server presents under the policy in force, and
// the line recorded for a new host.
//
// One object per connect, made from the settings and the lines the file holds
// for the connect's host and port as they are then; it is not changed
// afterwards, so the transport's threads share it. The file is read line by
// line, so a large one costs memory for the lines that name the host only.
#include "common/util/Errors.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace common::ssh::components { class SshPublicKey; }

namespace client {

class KnownHosts {
public:
    static constexpr const char* FILE_SETTING = "zentrope.knownHostsFile";
    static constexpr const char* POLICY_SETTING = "zentrope.hostKeyPolicy";
    static constexpr const char* DEFAULT_FILE = "~/.ssh/known_hosts";
    static constexpr const char* CERT_AUTHORITY_MARKER = "@cert-authority";
    static constexpr const char* REVOKED_MARKER = "@revoked";

    enum class Policy { ACCEPT_NEW, STRICT, OFF };
    enum class Marker { NONE, CERT_AUTHORITY, REVOKED };
    enum class Verdict { ACCEPTED, UNKNOWN, CHANGED, REVOKED };

    // One element of a line's comma list of names.
    struct Pattern {
        bool negated = false;
        bool hashed = false;
        std::string text;          // lower case; for a hashed name empty
        std::vector<uint8_t> salt; // "|1|salt|hash": both decoded
        std::vector<uint8_t> hash;
    };

    struct Entry {
        std::size_t line = 0; // 1-based
        Marker marker = Marker::NONE;
        std::vector<Pattern> patterns;
        std::vector<uint8_t> blob; // the key's wire blob, as decoded from the line
    };

    struct Decision {
        Verdict verdict = Verdict::UNKNOWN;
        std::string detail; // why a host certificate was refused, else empty
    };

    // A file that exists but cannot be read: "<file>: <reason>".
    class ReadFailure : public common::util::IOException {
    public:
        using IOException::IOException;
    };

    // The lines of a file's text. Blank and "#" lines are passed over; a line
    // that is malformed, has an unknown marker or a key that does not decode
    // is skipped with a DEBUG line naming its number (never its content).
    static std::vector<Entry> parse(std::string_view text, const std::string& source = "known_hosts");
    // The lines of the file whose names match `name`, read line by line
    // through a bounded buffer: the names are compared before a key is
    // decoded, and a line longer than the buffer is skipped. A file that does
    // not exist holds none; any other failure is a ReadFailure.
    static std::vector<Entry> read(const std::filesystem::path& file, const std::string& name);

    // The name looked up: the host in lower case, as "[host]:port" unless the port is 22.
    static std::string hostName(const std::string& host, int32_t port);
    // Whether the name matches the list: no negated element may match, and one other must.
    static bool matches(const std::vector<Pattern>& patterns, const std::string& name);
    // "*" any run of characters, "?" one; the pattern in lower case.
    static bool wildcardMatch(std::string_view pattern, std::string_view name);
    // Whether a known_hosts line can name the host: no NUL, blank, control
    // character, comma, wildcard or bracket, and no leading character that
    // turns the line into something else ("!", "#", "@", "|").
    static bool recordable(std::string_view host);

    // The policy and file of the settings, and the file's lines for host and
    // port read now (a missing file holds none; nothing is read under "off"
    // or for a host that is not recordable). A file that cannot be read is
    // kept as the reason, and verify refuses on it. IllegalArgumentException
    // naming the setting for a policy other than "accept-new", "strict" or "off".
    static std::shared_ptr<const KnownHosts> fromSettings(const std::string& host, int32_t port);
    static Policy policyOf(const std::string& value);
    // "~" and "~/..." under the user's home directory.
    static std::filesystem::path expandHome(const std::string& path);

    // readError: why the file could not be read ("<file>: <reason>"), else empty.
    KnownHosts(Policy policy, std::filesystem::path file, std::vector<Entry> entries, std::string readError = "");

    Policy getPolicy() const noexcept { return policy_; }
    const std::filesystem::path& getFile() const noexcept { return file_; }
    const std::vector<Entry>& getEntries() const noexcept { return entries_; }
    const std::string& getReadError() const noexcept { return readError_; }

    // The verdict of the entries on the key for host and port, at the wall-clock time now.
    Decision decide(const std::string& host, int32_t port, const common::ssh::components::SshPublicKey& key,
                    std::chrono::system_clock::time_point now) const;
    static Decision decide(const std::vector<Entry>& entries, const std::string& host, int32_t port,
                           const common::ssh::components::SshPublicKey& key, std::chrono::system_clock::time_point now);

    // The check at the first key exchange. "off" accepts with a warning on
    // standard error; an unknown host under "accept-new" is recorded (a file
    // that cannot be written gives a warning) and accepted. Any refusal is an
    // SshException (KEY_EXCHANGE_FAILED) naming host, port, fingerprint and
    // whether the host was unknown, the key changed or revoked, or why the
    // key cannot be checked: the file could not be read, or no line can name
    // the host.
    void verify(const std::string& host, int32_t port, const common::ssh::components::SshPublicKey& key) const;

    // The host-key list of KEXINIT for host and port: first the names that can
    // present a key the file records for it (RSA: rsa-sha2-512, rsa-sha2-256,
    // ssh-rsa; every certificate name when an "@cert-authority" line matches),
    // then the others, each group in the list's own order. Unchanged under
    // "off" or without a matching line.
    std::vector<std::string> orderHostKeyAlgorithms(const std::string& host, int32_t port,
                                                    const std::vector<std::string>& offered) const;

    // Records the host's plain key (a certificate's certified key) as one
    // whole "name type base64" line, so that processes that record at once
    // add each key once: under an advisory lock on the file (flock) it is read
    // again, and the line is appended only when that reading is UNKNOWN. The
    // reading's decision is returned: UNKNOWN when the line was added now,
    // ACCEPTED when a line already records the key, CHANGED or REVOKED when
    // the file now says so and nothing was written. The file is made 0600 and
    // a missing directory 0700. IllegalArgumentException for a host that is
    // not recordable, ReadFailure when the reading fails, IOException when the
    // file cannot be locked or written.
    static Decision record(const std::filesystem::path& file, const std::string& host, int32_t port,
                           const common::ssh::components::SshPublicKey& key,
                           std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

private:
    const Policy policy_;
    const std::filesystem::path file_;
    const std::vector<Entry> entries_;
    const std::string readError_;
};

} // namespace client
