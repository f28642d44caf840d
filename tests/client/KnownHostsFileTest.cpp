// The known_hosts file as a connect uses it: read line by line for one host,
// a file that cannot be read refusing the key, hosts no line can name never
// written, and the record made under the file's lock, by threads and by
// processes at once.
#include "client/KnownHosts.hpp"

#include "common/publickey/SshKeyPairGenerator.hpp"
#include "common/ssh/SshException.hpp"
#include "common/ssh/SshKeyFingerprint.hpp"
#include "common/ssh/components/SshKeyPair.hpp"
#include "common/ssh/components/SshPublicKey.hpp"
#include "common/util/Base64.hpp"

#include "../common/logger/LogTestSupport.hpp"
#include "../common/util/SettingsScope.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using client::KnownHosts;
using common::ssh::components::SshKeyPair;
using common::ssh::components::SshPublicKey;
using Verdict = KnownHosts::Verdict;

std::string base64(const std::vector<uint8_t>& blob) { return common::util::Base64::encodeBytes(blob, true); }

const SshKeyPair& hostKey() {
    static const auto* pair =
        new SshKeyPair(common::publickey::SshKeyPairGenerator::generateKeyPair("ed25519", 0));
    return *pair;
}
const SshKeyPair& otherKey() {
    static const auto* pair =
        new SshKeyPair(common::publickey::SshKeyPairGenerator::generateKeyPair("ed25519", 0));
    return *pair;
}

std::string keyText(const SshKeyPair& pair) { return "ssh-ed25519 " + base64(pair.getPublicKey()->getEncoded()); }

std::string hashed(const std::string& name, uint8_t saltByte) {
    const std::vector<uint8_t> salt(20, saltByte);
    unsigned char mac[EVP_MAX_MD_SIZE];
    std::size_t length = 0;
    EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr, salt.data(), salt.size(),
              reinterpret_cast<const unsigned char*>(name.data()), name.size(), mac, sizeof mac, &length);
    return "|1|" + base64(salt) + "|" + base64({mac, mac + length});
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The connect's use of the file: the object made for host and port, then the check.
std::string verifyError(const std::string& host, int32_t port, const std::string& policy,
                        const std::filesystem::path& file) {
    testsupport::SettingsScope settings;
    settings.set(KnownHosts::FILE_SETTING, file.string()).set(KnownHosts::POLICY_SETTING, policy);
    try {
        KnownHosts::fromSettings(host, port)->verify(host, port, *hostKey().getPublicKey());
        return "";
    } catch (const common::ssh::SshException& e) {
        EXPECT_EQ(e.getReason(), common::ssh::SshException::KEY_EXCHANGE_FAILED);
        return e.what();
    }
}

// ---- Reading ------------------------------------------------------------------

// The reader keeps, of every kind of line, exactly those that the whole
// parse followed by the match keeps; a line longer than its buffer is skipped
// and the lines after it are read.
TEST(KnownHostsFileTest, ReadsTheLinesOfOneHostAsTheWholeParseMatchesThem) {
    log_test::TempDir dir;
    const std::string key = keyText(hostKey());
    const std::string lines[] = {
        "# comment [127.0.0.1]:2222 " + key,
        "[127.0.0.1]:2222 " + key,
        "127.0.0.1 " + key,
        "other,[127.0.0.1]:2222 " + key,
        "[127.0.0.*]:2222,![127.0.0.1]:2222 " + key,
        "[127.0.0.?]:2222 " + key,
        "[127.0.0.1]:22222 " + key,
        "[127.0.0.1]:2222\t" + keyText(otherKey()) + " comment",
        hashed("[127.0.0.1]:2222", 7) + " " + key,
        hashed("[127.0.0.1]:2223", 7) + " " + key,
        hashed("[127.0.0.1]:2222", 8) + ",|1|broken " + key,
        "@revoked [127.0.0.1]:2222 " + key,
        "@cert-authority * " + key,
        "@unknown [127.0.0.1]:2222 " + key,
        "[127.0.0.1]:2222 ssh-ed25519",
        "[127.0.0.1]:2222 ssh-ed25519 not*base64",
        "[127.0.0.1]:2222 " + key + " " + std::string(70 * 1024, 'x'),
        "[127.0.0.1]:2222 " + key + " " + std::string(300 * 1024, 'x'),
        "[127.0.0.1]:2222 " + key + "\r",
        "   [127.0.0.1]:2222   " + key + "   ",
        "[127.0.0.1]:2222 " + key, // the last, without its LF
    };
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    text.pop_back();
    log_test::writeFile(dir / "known_hosts", text);

    const std::string name = KnownHosts::hostName("127.0.0.1", 2222);
    std::vector<std::size_t> expected;
    for (const auto& entry : KnownHosts::parse(text))
        if (KnownHosts::matches(entry.patterns, name) && entry.line != 17 && entry.line != 18)
            expected.push_back(entry.line);
    std::vector<std::size_t> read;
    for (const auto& entry : KnownHosts::read(dir / "known_hosts", name)) read.push_back(entry.line);
    EXPECT_EQ(read, expected);
    EXPECT_EQ(read, (std::vector<std::size_t>{2, 4, 6, 8, 9, 12, 13, 19, 20, 21}));
}

TEST(KnownHostsFileTest, AMissingFileHoldsNoLineAndIsRecordedUnderAcceptNew) {
    log_test::TempDir dir;
    const auto file = dir / "a" / "b" / "known_hosts";
    EXPECT_TRUE(KnownHosts::read(file, "127.0.0.1").empty());
    EXPECT_NE(verifyError("127.0.0.1", 2222, "strict", file).find(" is unknown: "), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(verifyError("127.0.0.1", 2222, "accept-new", file), "");
    EXPECT_EQ(log_test::readFile(file), "[127.0.0.1]:2222 " + keyText(hostKey()) + "\n");
}

struct UnreadableCase {
    const char* name;
    const char* policy;
    const char* kind; // "directory", "under_a_file", "no_permission"
    const char* reason;
    friend void PrintTo(const UnreadableCase& c, std::ostream* os) { *os << c.name; }
};

class KnownHostsUnreadable : public testing::TestWithParam<UnreadableCase> {};

// A file that exists but cannot be read refuses the key before anything is
// recorded, naming the file and why; the KEXINIT list is left as it is.
TEST_P(KnownHostsUnreadable, RefusesTheKeyNamingTheFileAndTheReason) {
    const auto& c = GetParam();
    log_test::TempDir dir;
    std::filesystem::path file = dir / "known_hosts";
    const std::string kind = c.kind;
    if (kind == "directory") {
        std::filesystem::create_directory(file);
    } else if (kind == "under_a_file") {
        log_test::writeFile(dir / "plain", "");
        file = dir / "plain" / "known_hosts";
    } else {
        if (::geteuid() == 0) GTEST_SKIP() << "root reads a file of mode 0000; the live row runs as the test user";
        log_test::writeFile(file, "[127.0.0.1]:2222 " + keyText(otherKey()) + "\n");
        std::filesystem::permissions(file, std::filesystem::perms::none);
    }
    const std::string fingerprint = common::ssh::SshKeyFingerprint::getFingerprint(*hostKey().getPublicKey());
    EXPECT_EQ(verifyError("127.0.0.1", 2222, c.policy, file),
              "The ssh-ed25519 host key " + fingerprint + " of 127.0.0.1:2222 cannot be checked: " + file.string() +
                  ": " + c.reason);

    testsupport::SettingsScope settings;
    settings.set(KnownHosts::FILE_SETTING, file.string()).set(KnownHosts::POLICY_SETTING, c.policy);
    const auto hosts = KnownHosts::fromSettings("127.0.0.1", 2222);
    EXPECT_EQ(hosts->getReadError(), file.string() + ": " + c.reason);
    const std::vector<std::string> offered{"ssh-rsa", "ssh-ed25519"};
    EXPECT_EQ(hosts->orderHostKeyAlgorithms("127.0.0.1", 2222, offered), offered);
    if (kind == "directory") {
        EXPECT_TRUE(std::filesystem::is_empty(file));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, KnownHostsUnreadable,
    testing::Values(UnreadableCase{"directory_accept_new", "accept-new", "directory", "Is a directory"},
                    UnreadableCase{"directory_strict", "strict", "directory", "Is a directory"},
                    UnreadableCase{"under_a_file_accept_new", "accept-new", "under_a_file", "Not a directory"},
                    UnreadableCase{"no_permission_accept_new", "accept-new", "no_permission", "Permission denied"},
                    UnreadableCase{"no_permission_strict", "strict", "no_permission", "Permission denied"}),
    [](const auto& info) { return std::string(info.param.name); });

// "off" reads nothing and accepts with its warning, whatever is in the file's place.
TEST(KnownHostsFileTest, OffReadsNothing) {
    log_test::TempDir dir;
    std::filesystem::create_directory(dir / "known_hosts");
    testing::internal::CaptureStderr();
    EXPECT_EQ(verifyError("127.0.0.1", 2222, "off", dir / "known_hosts"), "");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Host key checking is off"), std::string::npos);
}

// ---- Hosts no line can name ---------------------------------------------------

struct HostCase {
    const char* name;
    std::string host;
    friend void PrintTo(const HostCase& c, std::ostream* os) { *os << c.name; }
};

class KnownHostsUnrecordable : public testing::TestWithParam<HostCase> {};

// Refused under both policies before the file is read or written; the writer
// itself refuses too.
TEST_P(KnownHostsUnrecordable, IsRefusedAndNeverWritten) {
    const auto& host = GetParam().host;
    log_test::TempDir dir;
    const auto file = dir / "known_hosts";
    log_test::writeFile(file, "* " + keyText(hostKey()) + "\n");
    EXPECT_FALSE(KnownHosts::recordable(host));
    for (const char* policy : {"accept-new", "strict"}) {
        const auto error = verifyError(host, 2222, policy, file);
        EXPECT_NE(error.find(" cannot be checked: no known_hosts line can name a host that holds a NUL, a blank, a "
                             "control character, a comma, a wildcard or a bracket"),
                  std::string::npos)
            << policy << ": " << error;
        EXPECT_EQ(error.find('\0'), std::string::npos);
    }
    EXPECT_THROW(KnownHosts::record(file, host, 2222, *hostKey().getPublicKey()), std::invalid_argument);
    EXPECT_THROW(KnownHosts::record(file, host, 22, *hostKey().getPublicKey()), std::invalid_argument);
    EXPECT_EQ(log_test::readFile(file), "* " + keyText(hostKey()) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Rows, KnownHostsUnrecordable,
                         testing::Values(HostCase{"nul", std::string("127.0.0.1\0x", 11)},
                                         HostCase{"space", "127.0.0.1 x"}, HostCase{"tab", "127.0.0.1\tx"},
                                         HostCase{"line_feed", "127.0.0.1\nx"}, HostCase{"control", "a\x01" "b"},
                                         HostCase{"delete", "a\x7f" "b"}, HostCase{"comma", "a,127.0.0.1"},
                                         HostCase{"star", "*"}, HostCase{"question_mark", "127.0.0.?"},
                                         HostCase{"brackets", "[evil]:2222"}, HostCase{"negation", "!a"},
                                         HostCase{"comment", "#a"}, HostCase{"marker", "@revoked"},
                                         HostCase{"hashed", "|1|AAAA|AAAA"}, HostCase{"empty", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KnownHostsFileTest, NamesAndAddressesAreRecordable) {
    for (const char* host : {"127.0.0.1", "::1", "fe80::1%eth0", "host.example", "Host-1_a.example.", "xn--bcher-kva"})
        EXPECT_TRUE(KnownHosts::recordable(host)) << host;
}

// ---- The record under the lock --------------------------------------------------

struct RereadCase {
    const char* name;
    const char* meanwhile; // the line another writer adds after the object read the file
    const char* error;     // part of the check's refusal, "" when accepted
    friend void PrintTo(const RereadCase& c, std::ostream* os) { *os << c.name; }
};

class KnownHostsReread : public testing::TestWithParam<RereadCase> {};

// Between the connect's reading and its record another writer adds a line for
// the host: the record reads the file again under the lock and is judged by it.
TEST_P(KnownHostsReread, ALineAddedMeanwhileIsNotDuplicated) {
    const auto& c = GetParam();
    log_test::TempDir dir;
    const auto file = dir / "known_hosts";
    log_test::writeFile(file, "10.0.0.1 " + keyText(otherKey()) + "\n");
    testsupport::SettingsScope settings;
    settings.set(KnownHosts::FILE_SETTING, file.string()).set(KnownHosts::POLICY_SETTING, "accept-new");
    const auto hosts = KnownHosts::fromSettings("127.0.0.1", 2222);

    std::string added = c.meanwhile;
    for (const auto& [word, pair] : {std::pair{"KEY", &hostKey()}, {"OTHER", &otherKey()}})
        if (const auto at = added.find(word); at != std::string::npos) added.replace(at, std::strlen(word), keyText(*pair));
    if (const auto at = added.find("|1|HASHED"); at != std::string::npos)
        added.replace(at, std::strlen("|1|HASHED"), hashed("[127.0.0.1]:2222", 3));
    const std::string before = log_test::readFile(file) + added;
    log_test::writeFile(file, before);
    try {
        hosts->verify("127.0.0.1", 2222, *hostKey().getPublicKey());
        EXPECT_STREQ(c.error, "");
    } catch (const common::ssh::SshException& e) {
        EXPECT_NE(std::string(c.error), "");
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
    EXPECT_EQ(log_test::readFile(file), before);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, KnownHostsReread,
    testing::Values(RereadCase{"same_key", "[127.0.0.1]:2222 KEY\n", ""},
                    RereadCase{"same_key_hashed_among_others", "[127.0.0.1]:2223 OTHER\n|1|HASHED KEY\n", ""},
                    RereadCase{"another_key", "[127.0.0.1]:2222 OTHER\n", "is changed"},
                    RereadCase{"revoked", "@revoked * KEY\n", "is revoked"}),
    [](const auto& info) { return std::string(info.param.name); });

// Threads of one process recording the same hosts add each once.
TEST(KnownHostsFileTest, ThreadsRecordingAtOnceAddEachHostOnce) {
    log_test::TempDir dir;
    const auto file = dir / "known_hosts";
    std::vector<std::thread> threads;
    std::atomic<int> added{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 16; ++i)
                if (KnownHosts::record(file, "host-" + std::to_string(i) + ".example", 2222, *hostKey().getPublicKey())
                        .verdict == Verdict::UNKNOWN)
                    ++added;
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(added.load(), 16);
    EXPECT_EQ(linesOf(log_test::readFile(file)).size(), 16u);
}

// Eight processes connecting to the same 64 new hosts with the same key at
// once, each as a connect does (the file read, the key exchange's pause, the
// check that records), leave one whole line per host. Each process is the
// recorder program, started at once by the close of the pipe that is their
// standard input; each takes the hosts in an order of its own, so that they
// meet at the same hosts at random.
TEST(KnownHostsFileTest, ProcessesRecordingAtOnceAddEachHostOnce) {
    constexpr int PROCESSES = 8, HOSTS = 64;
    log_test::TempDir dir;
    const auto file = dir / ".ssh" / "known_hosts";
    const std::string key = base64(hostKey().getPublicKey()->getEncoded());
    // Lines of other hosts, so that each reading takes a while.
    std::filesystem::create_directory(file.parent_path());
    std::string others;
    for (int i = 0; i < 2000; ++i) others += "other-" + std::to_string(i) + ".example " + keyText(otherKey()) + "\n";
    log_test::writeFile(file, others);
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < PROCESSES; ++p) {
        const std::string seed = std::to_string(p + 1), count = std::to_string(HOSTS);
        const char* argv[] = {KNOWN_HOSTS_RECORDER, file.c_str(), key.c_str(), count.c_str(), seed.c_str(), nullptr};
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0) << std::strerror(errno);
        if (pid == 0) {
            ::dup2(start[0], STDIN_FILENO);
            ::close(start[0]);
            ::close(start[1]);
            ::execv(KNOWN_HOSTS_RECORDER, const_cast<char* const*>(argv));
            ::_exit(203);
        }
        children.push_back(pid);
    }
    ::close(start[0]);
    ::close(start[1]);
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the recorder failed: " << status;
    }
    const std::string text = log_test::readFile(file);
    ASSERT_EQ(text.substr(0, others.size()), others);
    std::multiset<std::string> lines;
    for (const auto& line : linesOf(text.substr(others.size()))) lines.insert(line);
    std::multiset<std::string> expected;
    for (int i = 0; i < HOSTS; ++i)
        expected.insert("[host-" + std::to_string(i) + ".example]:" + std::to_string(2000 + i) + " " +
                        keyText(hostKey()));
    EXPECT_EQ(lines, expected);
}

} // namespace
