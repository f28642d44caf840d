// Certificate sign-in through ssh_connect against a private sshd that trusts
// the fake service's SSH CA: the certificate is offered first, a failure of
// any step goes to standard error and the next authenticator signs in.
#include "mcp/TorvaneCertificateAuthenticator.hpp"

#include "EnrolmentTestSupport.hpp"
#include "McpSshdSupport.hpp"
#include "client/UserKeySupport.hpp"
#include "mcp/McpToolset.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

namespace {

using enrolment_test::EnrolmentTest;
using enrolment_test::errorText;
using enrolment_test::requestsTo;
using mcp::McpToolset;
using mcp::TorvaneCertificateAuthenticator;
using Json = McpToolset::Json;
namespace fs = std::filesystem;

std::string readText(const fs::path& file) {
    const auto bytes = testsupport::readFile(file);
    return {bytes.begin(), bytes.end()};
}

// Standard error of this process, into a file, for one scope.
class CapturedStderr {
public:
    // The real stream is duplicated in the initialiser list, before the body puts the file in its
    // place. Once dup2 has copied fd onto descriptor 2, fd itself is no longer needed.
    explicit CapturedStderr(fs::path file) : file_(std::move(file)), saved_(::dup(2)) {
        const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~CapturedStderr() { restore(); }
    // Puts the real stream back before reading, so later output no longer lands in the file.
    std::string text() {
        restore();
        return readText(file_);
    }

private:
    // Runs from text() and again from the destructor. The -1 makes the second run do nothing;
    // without it a descriptor number that may have been reused since would be copied onto 2 and
    // closed.
    void restore() {
        if (saved_ < 0) return;
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }
    fs::path file_;
    int saved_;
};

TEST(TorvaneCertificateAuthenticatorTypeTest, TypesAreTrimmedUpperCasedAndLimitedToTwo) {
    // An absent or blank type falls back to ED25519. Other values are trimmed and upper-cased
    // before they are compared as a whole, so " rsa " gives RSA while RSA2 below is refused.
    const struct {
        std::optional<std::string> given;
        const char* normal;
    } cases[] = {{std::nullopt, "ED25519"}, {" \t", "ED25519"}, {"ed25519", "ED25519"}, {" rsa ", "RSA"}, {"Rsa", "RSA"}};
    for (const auto& c : cases) EXPECT_EQ(TorvaneCertificateAuthenticator::normalizeCertificateType(c.given), c.normal);
    for (const char* bad : {"ecdsa", "dsa", "ed448", "RSA2"})
        EXPECT_EQ(errorText([&] { TorvaneCertificateAuthenticator::normalizeCertificateType(std::string(bad)); }),
                  "torvaneCertificateType must be ED25519 or RSA");
    EXPECT_EQ(errorText([] { TorvaneCertificateAuthenticator::resolveServerFingerprint(nullptr); }),
              "No remote host key available from SSH transport.");
}

// Gives the sshd two ways in: a certificate signed by the fake's CA, trusted through
// TrustedUserCAKeys, and the id_fallback key. A test that passes no privateKeyPath relies on the
// certificate; the others name the key file as well.
class CertificateSignInTest : public EnrolmentTest {
protected:
    static void SetUpTestSuite() {
        EnrolmentTest::SetUpTestSuite();
        McpToolset::setFlags(false, true);
    }
    void SetUp() override {
        EnrolmentTest::SetUp();
        // GTEST_SKIP leaves SetUp at once, yet TearDown still runs; sshd_ is then null and
        // resetting it does nothing.
        if (!mcp_ssh_test::haveTestUser()) GTEST_SKIP() << "no user " << mcp_ssh_test::USER;
        keys_ = std::make_unique<testsupport::ScratchDirectory>();
        keyFile_ = user_key_test::makeKey(keys_->path(), "id_fallback", "ed25519");
        caFile_ = keys_->path() / "ssh-ca.pub";
        testsupport::writeFile(caFile_, pki_->sshCaPublicKey());
        // Replaces the mode with 0755, so other accounts can enter and read but not write; the
        // sshd is given the CA file by its path in here.
        fs::permissions(keys_->path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec |
                                           fs::perms::group_read | fs::perms::group_exec);
        sshd_ = std::make_unique<mcp_ssh_test::PrivateSshd>(readText(keyFile_.string() + ".pub"),
                                                            "TrustedUserCAKeys " + caFile_.string() + "\n");
        ASSERT_EQ(sshd_->start(), "");
    }
    void TearDown() override {
        // The registry is closed first, while the server that its connections lead to still
        // exists.
        registry_.close();
        sshd_.reset();
    }

    McpToolset::CallToolResult connect(Json more = Json::object()) {
        more["host"] = "127.0.0.1";
        more["port"] = sshd_->port();
        more["username"] = mcp_ssh_test::USER;
        more["connectTimeoutMs"] = 20000;
        // The this-> is needed: the new variable hides the member function of the same name in its
        // own initialiser.
        auto service = this->service();
        return McpToolset::sshConnect(more, registry_, service);
    }

    // Counts over the whole log so far, so a caller that wants one sign-in compares with an
    // earlier count. The text and the pattern are named variables because the regex iterators
    // refer to them while they run.
    int countMatches(const std::string& pattern) const {
        const std::string text = sshd_->log();
        const std::regex re(pattern);
        return static_cast<int>(std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
    }

    std::unique_ptr<testsupport::ScratchDirectory> keys_;
    fs::path keyFile_, caFile_;
    std::unique_ptr<mcp_ssh_test::PrivateSshd> sshd_;
    mcp::HandleRegistry registry_;
};

TEST_F(CertificateSignInTest, TheCertificateSignsInFirstWithAFreshKeyEachTime) {
    auto& cert = fake();
    enrol(cert);
    // The third row repeats the first, so a key kept and reused for its type would be found by the
    // comparison with keysSent.
    const struct {
        const char* type; // null: not given
        const char* sent;
        const char* logged;
    } cases[] = {{nullptr, "ED25519", "ED25519-CERT"}, {" rsa ", "RSA", "RSA-CERT"}, {nullptr, "ED25519", "ED25519-CERT"}};
    std::vector<std::string> keysSent;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type ? c.type : "default");
        // The pattern spells out the user name, whereas connect() takes it from
        // mcp_ssh_test::USER; the two must stay the same.
        const int before = countMatches(std::string("Accepted publickey for sshtest .*") + c.logged);
        Json args = Json::object();
        if (c.type) args["torvaneCertificateType"] = c.type;
        const auto result = connect(args);
        ASSERT_FALSE(result.isError) << result.content[0]["text"];
        EXPECT_EQ(result.structuredContent["authenticated"], true);
        EXPECT_EQ(result.structuredContent["torvaneCertAttempted"], true);
        EXPECT_EQ(countMatches(std::string("Accepted publickey for sshtest .*") + c.logged), before + 1)
            << sshd_->log();
        const auto signs = requestsTo(cert, "sign");
        // One sign request is allowed per connection: in the second row one key has been noted, so
        // two requests are expected.
        ASSERT_EQ(signs.size(), keysSent.size() + 1);
        const auto body = nlohmann::json::parse(signs.back()["body"].get<std::string>());
        EXPECT_EQ(body["certificate_type"], c.sent);
        EXPECT_EQ(body["principal"], mcp_ssh_test::USER);
        EXPECT_EQ(body["server_fingerprint"], sshd_->fingerprint());
        const std::string key = body["public_key"];
        EXPECT_EQ(std::count(key.begin(), key.end(), ' '), 1) << key; // no comment, no trailing space
        EXPECT_EQ(std::find(keysSent.begin(), keysSent.end(), key), keysSent.end());
        keysSent.push_back(key);
    }
    // The log is expected to hold two such lines for each sign-in, so six after the three rows.
    EXPECT_EQ(countMatches("Accepted certificate ID \"fake-cert-service\""), static_cast<int>(2 * keysSent.size()));
    EXPECT_EQ(keysSent[1].rfind("ssh-rsa ", 0), 0u);
}

TEST_F(CertificateSignInTest, FailuresGoToStandardErrorAndTheNextAuthenticatorSignsIn) {
    auto& cert = fake();
    enrol(cert);
    const std::string accessToken = *store().loadCredentials(cert.url())->accessToken();
    const struct {
        const char* name;
        const char* type;
        bool stopService;
        const char* message;
    } cases[] = {
        {"ecdsa asks nothing", "ecdsa", false, "torvaneCertificateType must be ED25519 or RSA"},
        {"dsa neither", "dsa", false, "torvaneCertificateType must be ED25519 or RSA"},
        {"service stopped", nullptr, true, "Certificate sign-in: no certificate to offer"}, // the last row
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto requestsBefore = c.stopService ? 0 : cert.requests().size();
        Json args{{"privateKeyPath", keyFile_.string()}};
        if (c.type) args["torvaneCertificateType"] = c.type;
        // Destroys the fake, so cert refers to nothing from here on. That is why this row is last
        // and its request count is not compared below.
        if (c.stopService) fakes_.back().reset();
        // The file is truncated for each row; otherwise the message of the first row, which the
        // second shares, could satisfy the second row too.
        CapturedStderr err(dir_ / "stderr.txt");
        const auto result = connect(args);
        const std::string stderrText = err.text();
        ASSERT_FALSE(result.isError) << result.content[0]["text"];
        EXPECT_EQ(result.structuredContent["authenticated"], true);
        EXPECT_EQ(result.structuredContent["torvaneCertAttempted"], true);
        EXPECT_NE(stderrText.find(c.message), std::string::npos) << stderrText;
        if (!c.stopService) {
            EXPECT_EQ(cert.requests().size(), requestsBefore); // no key made, nothing sent
        }
        EXPECT_EQ(stderrText.find(accessToken), std::string::npos); // nothing secret in what was written
    }
}

TEST_F(CertificateSignInTest, NotEnrolledOrDisabledAddsNoCertificate) {
    // Has to run before enrol() below. Enabled without an enrolment still reports
    // torvaneAttempted, but no certificate is tried. After the enrolment, torvaneEnabled=false
    // alone must keep the service from being asked to sign.
    for (const bool enabled : {true, false}) {
        const auto result = connect(Json{{"privateKeyPath", keyFile_.string()}, {"torvaneEnabled", enabled}});
        ASSERT_FALSE(result.isError) << result.content[0]["text"];
        EXPECT_EQ(result.structuredContent["torvaneAttempted"], enabled);
        EXPECT_EQ(result.structuredContent["torvaneCertAttempted"], false);
    }
    auto& cert = fake();
    enrol(cert);
    const auto off = connect(Json{{"privateKeyPath", keyFile_.string()}, {"torvaneEnabled", false}});
    EXPECT_EQ(off.structuredContent["torvaneCertAttempted"], false);
    EXPECT_TRUE(requestsTo(cert, "sign").empty());
}

} // namespace
