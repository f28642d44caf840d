// The known_hosts reader, the name matcher and the decision, in memory: keys
// and host certificates made here, the certificates written field by field and
// signed with the test authority's SshKeyPair (also the ones ssh-keygen will
// not make, such as a host certificate with a critical option).
#include "client/KnownHosts.hpp"

#include "common/logger/Log.hpp"
#include "common/publickey/OpenSshCertificate.hpp"
#include "common/publickey/SshKeyPairGenerator.hpp"
#include "common/publickey/SshPublicKeyFileFactory.hpp"
#include "common/ssh/SshException.hpp"
#include "common/ssh/components/SshKeyPair.hpp"
#include "common/ssh/components/SshPublicKey.hpp"
#include "common/util/Base64.hpp"
#include "common/util/ByteArrayReader.hpp"
#include "common/util/ByteArrayWriter.hpp"
#include "common/util/HomeDirectory.hpp"

#include "HostCertificateSupport.hpp"
#include "../common/logger/LogTestSupport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using client::KnownHosts;
using common::ssh::components::SshKeyPair;
using common::ssh::components::SshPublicKey;
using Bytes = std::vector<uint8_t>;
using Verdict = KnownHosts::Verdict;
using Clock = std::chrono::system_clock;
using host_certificate_test::Draft;
using host_certificate_test::certify;

// A hashed name made by HMAC-SHA1 with the salt 01..14 (20 bytes), as ssh-keygen -H writes it.
constexpr const char* HASHED_HOST_EXAMPLE = "|1|AQIDBAUGBwgJCgsMDQ4PEBESExQ=|+Kxybr0kJ+rMzIsCxMEK6bqvHKY=";
// The salt is the one above, but the hashed text is the name with its port, "[host.example]:2222",
// so the digest differs. The rows "hashed_port" and "hashed_needs_port" rest on that difference.
constexpr const char* HASHED_HOST_EXAMPLE_2222 = "|1|AQIDBAUGBwgJCgsMDQ4PEBESExQ=|xRBvnIKSEVMDo84jSNxzE6Gdbgs=";

// Gives the key field of a known_hosts line. Test files and expected lines are built with the same
// call, so they can be compared as text.
std::string base64(const Bytes& blob) { return common::util::Base64::encodeBytes(blob, true); }

// Makes a new random pair at each call. A test that needs the same key twice has to keep the
// result, and two calls serve as two different keys.
SshKeyPair ed25519() { return common::publickey::SshKeyPairGenerator::generateKeyPair("ed25519", 0); }

// Records what this thread logs.
class ThreadLog {
public:
    // DEBUG as the level keeps low-level messages in the recording as well. The context is shared
    // with the logger, so log_ can still be read here while the logger writes to it.
    ThreadLog() : log_(std::make_shared<log_test::RecordingContext>(common::logger::LogLevel::DEBUG)) {
        common::logger::Log::setupCurrentContext(log_);
    }
    // Takes the recording away from this thread again, so that later tests on it do not log into
    // it. The object must therefore be destroyed on the thread that made it.
    ~ThreadLog() { common::logger::Log::clearCurrentContext(); }
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& e : log_->entries()) out.push_back(e.message);
        return out;
    }

private:
    std::shared_ptr<log_test::RecordingContext> log_;
};

// ---- Reader ------------------------------------------------------------------

TEST(KnownHostsTest, ReadsTheLinesAndSkipsTheRestByNumberOnly) {
    // One key serves all the well-formed lines, so a single search for this text shows whether the
    // log leaks a key.
    const std::string a = base64(ed25519().getPublicKey()->getEncoded());
    // A blob of the right name whose key is cut short.
    common::util::ByteArrayWriter cut;
    cut.writeString("ssh-ed25519");
    // Seven bytes stand where an Ed25519 key has 32. The base64 and the type name are sound, so
    // the line can be refused for its key alone.
    cut.writeBinaryString(Bytes(7, 1));
    const std::string text = "# a comment line\n"                                                    // 1
                             "\n"                                                                    // 2
                             "   \t  \n"                                                             // 3
                             "127.0.0.1,[127.0.0.1]:2222 ssh-ed25519 " + a + " alice@example\n"      // 4
                             + HASHED_HOST_EXAMPLE + " ssh-ed25519 " + a + "\n"                       // 5
                             "secret-host-five ssh-ed25519\n"                                        // 6
                             "@secret-marker 127.0.0.1 ssh-ed25519 " + a + "\n"                      // 7
                             "secret-host-seven ssh-ed25519 not*base64\n"                            // 8
                             "secret-host-eight ssh-ed25519 " + base64(cut.toByteArray()) + "\n"     // 9
                             "secret-host-nine ssh-rsa " + a + "\n"                                  // 10
                             "|1|c2VjcmV0|short secret-host-ten ssh-ed25519 " + a + "\n"             // 11
                             "@revoked * ssh-ed25519 " + a + "\n"                                    // 12
                             "  @cert-authority *.example ssh-ed25519 " + a + " \r\n"                // 13
                             "    # an indented comment\n"                                           // 14
                             "last ssh-ed25519 " + a;                                                // 15, no LF
    // Must be in place before parse runs, since messages logged earlier would not be recorded.
    ThreadLog log;
    const auto entries = KnownHosts::parse(text, "test-file");

    std::vector<std::size_t> lines;
    for (const auto& e : entries) lines.push_back(e.line);
    EXPECT_EQ(lines, (std::vector<std::size_t>{4, 5, 12, 13, 15}));
    // Stops the test here on a wrong count, because the checks below index up to entries[4].
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0].marker, KnownHosts::Marker::NONE);
    EXPECT_EQ(entries[0].patterns.size(), 2u);
    EXPECT_TRUE(entries[1].patterns.at(0).hashed);
    EXPECT_EQ(entries[2].marker, KnownHosts::Marker::REVOKED);
    EXPECT_EQ(entries[3].marker, KnownHosts::Marker::CERT_AUTHORITY);
    // The last line has no LF and must still be read to its final character.
    EXPECT_EQ(base64(entries[4].blob), a);

    std::vector<std::string> skipped;
    for (const auto& m : log.messages()) {
        // A skipped line may hold a host name or key that should not be in a log, so the message
        // may give its number but not its content.
        EXPECT_EQ(m.find("secret"), std::string::npos) << m;
        EXPECT_EQ(m.find(a), std::string::npos) << m;
        if (m.rfind("Skipping line ", 0) == 0) skipped.push_back(m.substr(0, m.find(" of ")));
    }
    EXPECT_EQ(skipped, (std::vector<std::string>{"Skipping line 6", "Skipping line 7", "Skipping line 8",
                                                 "Skipping line 9", "Skipping line 10", "Skipping line 11"}));
}

// ---- Matcher -----------------------------------------------------------------

struct MatchCase {
    // Becomes part of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores, as googletest demands.
    const char* name;
    const char* patterns;
    const char* host;
    int32_t port;
    bool expected;
    // googletest finds this by argument lookup and prints the row's name in failures instead of
    // the raw bytes of the struct.
    friend void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.name; }
};

const MatchCase MATCHES[] = {
    {"plain", "127.0.0.1", "127.0.0.1", 22, true},
    {"one_of_a_list", "other,127.0.0.1,more", "127.0.0.1", 22, true},
    {"star", "127.0.0.*", "127.0.0.1", 22, true},
    {"question_mark", "127.0.0.?", "127.0.0.12", 22, false},
    {"question_mark_one", "127.0.0.?", "127.0.0.7", 22, true},
    {"negation_wins", "127.0.0.*,!127.0.0.1", "127.0.0.1", 22, false},
    {"negation_of_another", "127.0.0.*,!127.0.0.1", "127.0.0.2", 22, true},
    {"negation_alone", "!127.0.0.1", "127.0.0.2", 22, false},
    {"port_form", "[127.0.0.1]:2222", "127.0.0.1", 2222, true},
    {"bare_name_other_port", "127.0.0.1", "127.0.0.1", 2222, false},
    {"port_form_on_22", "[127.0.0.1]:2222", "127.0.0.1", 22, false},
    {"port_form_other_port", "[127.0.0.1]:2222", "127.0.0.1", 2223, false},
    {"star_in_port_form", "[127.0.0.*]:2222", "127.0.0.1", 2222, true},
    {"case", "Host.EXAMPLE", "HOST.example", 22, true},
    {"star_all", "*", "::1", 2222, true},
    {"stars_backtrack", "a*b*c", "axxbyybzc", 22, true},
    {"stars_no_end", "a*b*c", "axxbyyb", 22, false},
    {"hashed", HASHED_HOST_EXAMPLE, "host.example", 22, true},
    {"hashed_case", HASHED_HOST_EXAMPLE, "Host.Example", 22, true},
    {"hashed_other", HASHED_HOST_EXAMPLE, "host.exampl", 22, false},
    {"hashed_port", HASHED_HOST_EXAMPLE_2222, "host.example", 2222, true},
    {"hashed_needs_port", HASHED_HOST_EXAMPLE, "host.example", 2222, false},
    {"hashed_and_plain", "|1|AQIDBAUGBwgJCgsMDQ4PEBESExQ=|+Kxybr0kJ+rMzIsCxMEK6bqvHKY=,other", "other", 22, true},
};

class KnownHostsMatch : public testing::TestWithParam<MatchCase> {};

TEST_P(KnownHostsMatch, MatchesTheNameOfHostAndPort) {
    const auto& c = GetParam();
    // The patterns go through the parser as part of a whole line, so splitting at commas and
    // recognising the hashed form are tested along with the matching. The key has no bearing on
    // the result.
    const std::string line = std::string(c.patterns) + " ssh-ed25519 " + base64(ed25519().getPublicKey()->getEncoded());
    const auto entries = KnownHosts::parse(line);
    // A pattern list the parser refused would give no entry. It fails here, rather than passing
    // for a row that expects no match.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(KnownHosts::matches(entries[0].patterns, KnownHosts::hostName(c.host, c.port)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, KnownHostsMatch, testing::ValuesIn(MATCHES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KnownHostsTest, NamesTheHostWithItsPortUnless22) {
    // The name is lowered in case as it is built, and port 22 adds neither brackets nor number.
    EXPECT_EQ(KnownHosts::hostName("Example.COM", 22), "example.com");
    EXPECT_EQ(KnownHosts::hostName("127.0.0.1", 2222), "[127.0.0.1]:2222");
    // The brackets keep the colons of an IPv6 address apart from the one before the port.
    EXPECT_EQ(KnownHosts::hostName("::1", 2222), "[::1]:2222");
}

// ---- Decision ----------------------------------------------------------------

struct DecisionCase {
    // Subject to the same limits as the names in the matcher's table, since it also becomes a test
    // name.
    const char* name;
    // H: the host's key, O: another key, C: the authority, D: another authority.
    const char* file;
    const char* presented; // "H", "O", or "CERT" for a certificate of H
    // What the certificate has different from the default draft. It plays no part unless presented
    // is "CERT".
    Draft draft;
    const char* signer; // of the certificate: "C" or "D"
    int32_t port;
    Verdict expected;
    // An empty text is found in every string, so such a row leaves the reason unchecked.
    const char* detail; // part of the refusal's reason, or ""
    friend void PrintTo(const DecisionCase& c, std::ostream* os) { *os << c.name; }
};

// An empty list gives a certificate that names no host at all. The row for it expects a refusal,
// so a missing list does not mean "valid for all hosts".
Draft withPrincipals(std::vector<std::string> p) {
    Draft d;
    d.principals = std::move(p);
    return d;
}
// The bounds count from the present: the rows pass -7200 and -3600 for a certificate that has
// expired, and 3600 and 7200 for one that is not valid yet.
Draft validFor(int64_t after, int64_t before) {
    Draft d;
    d.validAfter = after;
    d.validBefore = before;
    return d;
}
Draft ofType(uint32_t type) {
    Draft d;
    d.type = type;
    return d;
}
// The option's value is the same for all callers, since the refusal is expected to name the
// critical option and not its content.
Draft withOption(std::string name) {
    Draft d;
    d.options.emplace_back(std::move(name), "127.0.0.1/32");
    return d;
}

// CHANGED means that some line matches the host but none vouches for what was presented; UNKNOWN
// means that no line matches. A matching @revoked line wins over both plain and authority lines,
// though it stands after them in the file. Without a matching authority line a certificate counts
// as its plain key, so its dates and signer no longer matter: "certificate_as_its_plain_key" is
// accepted although expired and signed by D.
const DecisionCase DECISIONS[] = {
    {"plain_key", "127.0.0.1 ssh-ed25519 H\n", "H", {}, "C", 22, Verdict::ACCEPTED, ""},
    {"one_of_two_keys", "127.0.0.1 ssh-ed25519 O\n127.0.0.1 ssh-ed25519 H\n", "H", {}, "C", 22, Verdict::ACCEPTED, ""},
    {"changed", "127.0.0.1 ssh-ed25519 O\n", "H", {}, "C", 22, Verdict::CHANGED, ""},
    {"unknown", "10.0.0.1 ssh-ed25519 H\n", "H", {}, "C", 22, Verdict::UNKNOWN, ""},
    {"empty_file", "", "H", {}, "C", 22, Verdict::UNKNOWN, ""},
    {"port_form", "[127.0.0.1]:2222 ssh-ed25519 H\n", "H", {}, "C", 2222, Verdict::ACCEPTED, ""},
    {"bare_name_other_port", "127.0.0.1 ssh-ed25519 H\n", "H", {}, "C", 2222, Verdict::UNKNOWN, ""},
    {"revoked_despite_plain_line", "127.0.0.1 ssh-ed25519 H\n@revoked * ssh-ed25519 H\n", "H", {}, "C", 22,
     Verdict::REVOKED, ""},
    {"revoked_for_another_host", "127.0.0.1 ssh-ed25519 H\n@revoked 10.0.0.1 ssh-ed25519 H\n", "H", {}, "C", 22,
     Verdict::ACCEPTED, ""},
    {"plain_key_known_by_authority_only", "@cert-authority 127.0.0.1 ssh-ed25519 C\n", "H", {}, "C", 22,
     Verdict::CHANGED, ""},
    {"certificate", "@cert-authority 127.0.0.1 ssh-ed25519 C\n", "CERT", {}, "C", 22, Verdict::ACCEPTED, ""},
    {"certificate_port_form", "@cert-authority [127.0.0.1]:2222 ssh-ed25519 C\n", "CERT", {}, "C", 2222,
     Verdict::ACCEPTED, ""},
    {"certificate_wrong_principal", "@cert-authority 127.0.0.1 ssh-ed25519 C\n", "CERT",
     withPrincipals({"localhost", "127.0.0.10"}), "C", 22, Verdict::CHANGED, "principals"},
    {"certificate_no_principals", "@cert-authority 127.0.0.1 ssh-ed25519 C\n", "CERT", withPrincipals({}), "C", 22,
     Verdict::CHANGED, "principals"},
    {"certificate_expired", "@cert-authority 127.0.0.1 ssh-ed25519 C\n", "CERT", validFor(-7200, -3600), "C", 22,
     Verdict::CHANGED, "expired"},
    {"certificate_not_yet_valid", "@cert-authority 127.0.0.1 ssh-ed25519 C\n", "CERT", validFor(3600, 7200), "C", 22,
     Verdict::CHANGED, "not valid yet"},
    {"certificate_user_type", "@cert-authority 127.0.0.1 ssh-ed25519 C\n", "CERT",
     ofType(common::publickey::OpenSshCertificate::SSH_CERT_TYPE_USER), "C", 22, Verdict::CHANGED, "host certificate"},
    {"certificate_critical_option", "@cert-authority 127.0.0.1 ssh-ed25519 C\n", "CERT", withOption("source-address"),
     "C", 22, Verdict::CHANGED, "critical option"},
    {"certificate_other_authority", "@cert-authority 127.0.0.1 ssh-ed25519 C\n", "CERT", {}, "D", 22,
     Verdict::CHANGED, "authority"},
    // With a matching authority line the certificate is judged by it alone.
    {"certificate_judged_by_authority_alone", "@cert-authority 127.0.0.1 ssh-ed25519 C\n127.0.0.1 ssh-ed25519 H\n",
     "CERT", validFor(-7200, -3600), "C", 22, Verdict::CHANGED, "expired"},
    {"certificate_authority_of_another_host", "@cert-authority 10.0.0.1 ssh-ed25519 C\n", "CERT", {}, "C", 22,
     Verdict::UNKNOWN, ""},
    {"certificate_as_its_plain_key", "127.0.0.1 ssh-ed25519 H\n", "CERT", validFor(-7200, -3600), "D", 22,
     Verdict::ACCEPTED, ""},
    {"certificate_as_a_changed_plain_key", "127.0.0.1 ssh-ed25519 O\n", "CERT", {}, "C", 22, Verdict::CHANGED, ""},
    {"certificate_authority_revoked", "@cert-authority 127.0.0.1 ssh-ed25519 C\n@revoked * ssh-ed25519 C\n", "CERT",
     {}, "C", 22, Verdict::REVOKED, ""},
    {"certificate_key_revoked", "@cert-authority 127.0.0.1 ssh-ed25519 C\n@revoked * ssh-ed25519 H\n", "CERT", {},
     "C", 22, Verdict::REVOKED, ""},
};

class KnownHostsDecision : public testing::TestWithParam<DecisionCase> {
protected:
    // Runs once before the first row, so all rows share four key pairs instead of making new ones.
    // The rows only read them.
    static void SetUpTestSuite() {
        keys_ = new Keys{ed25519(), ed25519(), ed25519(), ed25519()};
    }
    static void TearDownTestSuite() {
        delete keys_;
        keys_ = nullptr;
    }
    // The order of the members is the order of the braces in SetUpTestSuite and must stay in step
    // with it.
    struct Keys {
        SshKeyPair host, other, authority, otherAuthority;
    };
    // Static because the suite's set-up is static, and a pointer because the pairs do not exist
    // before it has run.
    static inline Keys* keys_ = nullptr;
};

TEST_P(KnownHostsDecision, DecidesAsTheFileSays) {
    const auto& c = GetParam();
    std::string file = c.file;
    // The words are looked up with the space before and the LF after them, so a letter inside a
    // host name or key is left alone. A row must therefore put its key last on the line and end
    // the line with LF.
    const std::pair<const char*, const SshKeyPair*> names[] = {
        {" H", &keys_->host}, {" O", &keys_->other}, {" C", &keys_->authority}, {" D", &keys_->otherAuthority}};
    // Each pass replaces the space and the letter, two characters, and leaves the LF. The base64
    // put in has no space, so it cannot match again and the loop ends once no such word is left.
    for (const auto& [word, pair] : names)
        for (std::size_t at; (at = file.find(std::string(word) + "\n")) != std::string::npos;)
            file.replace(at, 2, " " + base64(pair->getPublicKey()->getEncoded()));
    const KnownHosts hosts(KnownHosts::Policy::STRICT, "known_hosts", KnownHosts::parse(file));

    // Declared outside the branch below because presented points into it and is still used by
    // decide.
    std::unique_ptr<SshPublicKey> certificate;
    // A row with "CERT" gets the host's plain key here at first; the branch below replaces it.
    const SshPublicKey* presented = std::string(c.presented) == "O" ? keys_->other.getPublicKey().get()
                                                                    : keys_->host.getPublicKey().get();
    if (std::string(c.presented) == "CERT") {
        certificate = certify(*keys_->host.getPublicKey(), std::string(c.signer) == "C" ? keys_->authority
                                                                                         : keys_->otherAuthority,
                              c.draft);
        // If the certificate came back as a plain key, rows such as "certificate_as_its_plain_key"
        // would pass without testing a certificate.
        ASSERT_NE(dynamic_cast<common::publickey::OpenSshCertificate*>(certificate.get()), nullptr);
        presented = certificate.get();
    }
    // The host is the same for all rows, so a row varies the file and the port instead. The time
    // is handed in, and the validity of a certificate is judged against it.
    const auto decision = hosts.decide("127.0.0.1", c.port, *presented, Clock::now());
    EXPECT_EQ(decision.verdict, c.expected) << decision.detail;
    EXPECT_NE(decision.detail.find(c.detail), std::string::npos) << decision.detail;
}

INSTANTIATE_TEST_SUITE_P(Rows, KnownHostsDecision, testing::ValuesIn(DECISIONS),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Settings and the recorded line -------------------------------------------

TEST(KnownHostsTest, ReadsThePolicyWordsAndRefusesOthersNamingTheSetting) {
    EXPECT_EQ(KnownHosts::policyOf("accept-new"), KnownHosts::Policy::ACCEPT_NEW);
    EXPECT_EQ(KnownHosts::policyOf("strict"), KnownHosts::Policy::STRICT);
    EXPECT_EQ(KnownHosts::policyOf("off"), KnownHosts::Policy::OFF);
    // Each of these is close to a valid word, by case, by an underscore or by a leading space, so
    // the comparison has to be exact, with no trimming.
    for (const char* word : {"Off", "no", "accept_new", " strict"}) {
        try {
            // A return without an exception goes on to the next line, which reports the word as
            // wrongly accepted.
            KnownHosts::policyOf(word);
            ADD_FAILURE() << word;
        } catch (const std::invalid_argument& e) {
            // The message has to name the setting, so that a user can tell which one to correct.
            EXPECT_NE(std::string(e.what()).find("zentrope.hostKeyPolicy"), std::string::npos) << e.what();
        }
    }
}

// The default file is ~/.ssh/known_hosts; the test main has pointed HOME at a scratch directory.
TEST(KnownHostsTest, TheDefaultFileIsUnderTheHomeDirectory) {
    testsupport::SettingsScope settings;
    // The file setting is removed, not set to an empty text, so that the default is what gets
    // used.
    settings.remove(KnownHosts::FILE_SETTING).set(KnownHosts::POLICY_SETTING, "strict");
    const auto hosts = KnownHosts::fromSettings("127.0.0.1", 22);
    EXPECT_EQ(hosts->getFile(), common::util::homeDirectory() / ".ssh" / "known_hosts");
    EXPECT_EQ(hosts->getPolicy(), KnownHosts::Policy::STRICT);
    // Only a leading "~/" stands for the home directory. In "/a/~/b" the tilde is an ordinary name
    // and the path stays as it is.
    EXPECT_EQ(KnownHosts::expandHome("~/x/y"), common::util::homeDirectory() / "x" / "y");
    EXPECT_EQ(KnownHosts::expandHome("/a/~/b"), std::filesystem::path("/a/~/b"));
}

// A certificate is recorded as its plain key; a last line without its LF is
// ended before the new line is added; a key already recorded is not added again.
TEST(KnownHostsTest, RecordsWholePlainLinesOnce) {
    log_test::TempDir dir;
    const auto file = dir / "known_hosts";
    // The existing line has no LF and its key "AAAA" is no valid Ed25519 key. It must be kept as
    // it is all the same, byte for byte.
    log_test::writeFile(file, "10.0.0.1 ssh-ed25519 AAAA");
    const auto host = ed25519();
    // The authority is made for this one call and appears in no line, since recording does not ask
    // who signed.
    const auto certificate = certify(*host.getPublicKey(), ed25519(), Draft{});
    // The verdict returned is the one found before the line was written, hence UNKNOWN although
    // the host is now recorded.
    EXPECT_EQ(KnownHosts::record(file, "127.0.0.1", 2222, *certificate).verdict, Verdict::UNKNOWN);
    const std::string line = "[127.0.0.1]:2222 ssh-ed25519 " + base64(host.getPublicKey()->getEncoded()) + "\n";
    // Compares the whole file, so a missing LF between the two lines, or an extra one, would fail
    // here.
    EXPECT_EQ(log_test::readFile(file), "10.0.0.1 ssh-ed25519 AAAA\n" + line);
    // The plain key is found through the line that was written from the certificate, so the
    // verdict is ACCEPTED and nothing is added.
    EXPECT_EQ(KnownHosts::record(file, "127.0.0.1", 2222, *host.getPublicKey()).verdict, Verdict::ACCEPTED);
    EXPECT_EQ(log_test::readFile(file), "10.0.0.1 ssh-ed25519 AAAA\n" + line);
}

} // namespace
