#pragma once
// Host-key trust from an OpenSSH known_hosts file (sshd(8), SSH_KNOWN_HOSTS
// FILE FORMAT): the lines as read, the match of a host against their names,
// the decision for the key a server presents under the policy in force, and
// the line recorded for a new host.
//
// One object per connect, made from the settings and the file as they are
// then; it is not changed afterwards, so the transport's threads share it.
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

    // The lines of a file's text. Blank and "#" lines are passed over; a line
    // that is malformed, has an unknown marker or a key that does not decode
    // is skipped with a DEBUG line naming its number (never its content).
    static std::vector<Entry> parse(std::string_view text, const std::string& source = "known_hosts");

    // The name looked up: the host in lower case, as "[host]:port" unless the port is 22.
    static std::string hostName(const std::string& host, int32_t port);
    // Whether the name matches the list: no negated element may match, and one other must.
    static bool matches(const std::vector<Pattern>& patterns, const std::string& name);
    // "*" any run of characters, "?" one; the pattern in lower case.
    static bool wildcardMatch(std::string_view pattern, std::string_view name);

    // The policy and file of the settings, the file read now (a missing one
    // is empty). IllegalArgumentException naming the setting for a policy
    // other than "accept-new", "strict" or "off".
    static std::shared_ptr<const KnownHosts> fromSettings();
    static Policy policyOf(const std::string& value);
    // "~" and "~/..." under the user's home directory.
    static std::filesystem::path expandHome(const std::string& path);

    KnownHosts(Policy policy, std::filesystem::path file, std::vector<Entry> entries);

    Policy getPolicy() const noexcept { return policy_; }
    const std::filesystem::path& getFile() const noexcept { return file_; }
    const std::vector<Entry>& getEntries() const noexcept { return entries_; }

    // The file's verdict on the key for host and port, at the wall-clock time now.
    Decision decide(const std::string& host, int32_t port, const common::ssh::components::SshPublicKey& key,
                    std::chrono::system_clock::time_point now) const;

    // The check at the first key exchange. "off" accepts with a warning on
    // standard error; an unknown host under "accept-new" is recorded (a file
    // that cannot be written gives a warning) and accepted. Any refusal is an
    // SshException (KEY_EXCHANGE_FAILED) naming host, port, fingerprint and
    // whether the host was unknown, the key changed or revoked.
    void verify(const std::string& host, int32_t port, const common::ssh::components::SshPublicKey& key) const;

    // The host-key list of KEXINIT for host and port: first the names that can
    // present a key the file records for it (RSA: rsa-sha2-512, rsa-sha2-256,
    // ssh-rsa; every certificate name when an "@cert-authority" line matches),
    // then the others, each group in the list's own order. Unchanged under
    // "off" or without a matching line.
    std::vector<std::string> orderHostKeyAlgorithms(const std::string& host, int32_t port,
                                                    const std::vector<std::string>& offered) const;

    // Appends "name type base64" for the plain key (a certificate's certified
    // key) as one whole line under a process-wide lock; the file is made 0600
    // and a missing directory 0700. IOException when it cannot be written.
    static void append(const std::filesystem::path& file, const std::string& name,
                       const common::ssh::components::SshPublicKey& key);

private:
    std::vector<const Entry*> matching(const std::string& name) const;

    const Policy policy_;
    const std::filesystem::path file_;
    const std::vector<Entry> entries_;
};

} // namespace client
