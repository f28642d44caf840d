// The SCP tools' failure texts against a remote scp that lies: sshd's
// ForceCommand runs scp_peer.py as the test user, one scenario per channel.
// What the remote said, the reply bound and an empty download reach the
// tool's text whole.
#include "mcp/McpToolset.hpp"

#include "McpSshdSupport.hpp"
#include "client/SshClientContext.hpp"
#include "client/UserKeySupport.hpp"
#include "common/util/CommandSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace mcp {
namespace {

namespace fs = std::filesystem;
using Json = McpToolset::Json;

const std::string OK(1, '\0');

// A private sshd whose every exec runs scp_peer.py on a scenario directory the test user owns.
// The script runs from a copy in the scratch directory: the test user may not
// be able to reach the source tree (a clone in /root, say).
class ScriptedScpSshd {
public:
    ScriptedScpSshd()
        : key_(user_key_test::makeKey(keys_.path(), "id_ed25519", "ed25519")), script_(userDirectory()),
          peer_(readableCopy(ZENTROPE_PEERS_DIR "/scp_peer.py")),
          sshd_(publicKey(), "ForceCommand /usr/bin/python3 " + peer_.string() + " " + script_.string() + "\n") {}

    std::string start() { return sshd_.start(); }

    std::shared_ptr<client::SshClient> connect() const { return sshd_.connectWithKey(key_); }

    // The scenarios of the next channels, the records of the last ones emptied.
    void script(const Json& scenarios) const {
        std::error_code ec;
        fs::remove(script_ / "commands.log", ec);
        fs::remove(script_ / "received.bin", ec);
        testsupport::writeFile(script_ / "scenario.json", scenarios.dump());
        fs::permissions(script_ / "scenario.json", fs::perms(0644));
    }

private:
    fs::path userDirectory() {
        ::chmod(scratch_.path().c_str(), 0755);
        const passwd* user = ::getpwnam(mcp_ssh_test::USER);
        if (!user) throw std::runtime_error("no test user");
        const auto path = scratch_ / "script";
        fs::create_directories(path);
        if (::chown(path.c_str(), user->pw_uid, user->pw_gid) != 0) throw std::runtime_error("chown failed");
        return path;
    }
    fs::path readableCopy(const fs::path& source) {
        const auto copy = scratch_ / source.filename();
        fs::copy_file(source, copy, fs::copy_options::overwrite_existing);
        fs::permissions(copy, fs::perms(0644));
        return copy;
    }
    std::string publicKey() const {
        const auto bytes = testsupport::readFile(key_.string() + ".pub");
        return std::string(bytes.begin(), bytes.end());
    }

    testsupport::ScratchDirectory keys_, scratch_;
    fs::path key_;
    fs::path script_;
    fs::path peer_;
    mcp_ssh_test::PrivateSshd sshd_;
};

class McpToolsetScpTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        McpToolset::setFlags(false, true);
        if (!mcp_ssh_test::haveTestUser()) return;
        sshd_ = new ScriptedScpSshd();
        problem_ = sshd_->start();
    }
    static void TearDownTestSuite() {
        delete sshd_;
        sshd_ = nullptr;
    }
    void SetUp() override {
        if (!sshd_) GTEST_SKIP() << "no user sshtest (scripts/install-deps test makes it)";
        ASSERT_TRUE(problem_.empty()) << problem_;
        client_ = sshd_->connect();
        sshId_ = registry_.registerSsh(client_);
    }
    void TearDown() override { registry_.close(); }

    static ScriptedScpSshd* sshd_;
    static std::string problem_;
    testsupport::ScratchDirectory local_;
    HandleRegistry registry_;
    std::shared_ptr<client::SshClient> client_;
    std::string sshId_;
};

ScriptedScpSshd* McpToolsetScpTest::sshd_ = nullptr;
std::string McpToolsetScpTest::problem_;

TEST_F(McpToolsetScpTest, FailuresCarryWhatTheRemoteSaidOrLeftUnsaid) {
    testsupport::writeFile(local_ / "a.txt", std::string("hello"));
    const auto send = [](const std::string& text) { return Json::array({"send", text}); };
    const Json start = Json::array({"read", 1});
    // A silent peer fails quickly; the other rows keep the default bound, which also
    // covers the start of the remote command on a loaded machine.
    const int32_t defaultBound = client_->getContext()->getReplyTimeoutSeconds();
    const struct {
        const char* name;
        bool upload;
        Json steps;
        std::string expected;
        int32_t bound = 0; // the reply bound in seconds; 0: the default
    } rows[] = {
        {"UploadRefusedAtTheStart", true,
         Json::array({send("\x01scp: up: Permission denied\n"), Json::array({"drain"})}),
         "scp_copy_to failed: localfile=" + (local_ / "a.txt").string() +
             " remotefile=up: SCP returned an unexpected error: scp: up: Permission denied"},
        {"UploadSinkSilent", true, Json::array({send(OK), Json::array({"line"}), Json::array({"stall", 60})}),
         "scp_copy_to failed: The server did not answer within 2000 ms: SCP acknowledgement", 2},
        {"DownloadSourceSilent", false, Json::array({start, Json::array({"stall", 60})}),
         "scp_copy_from failed: The server did not answer within 2000 ms: SCP stream", 2},
        {"DownloadOfNothing", false, Json::array({start, Json::array({"exit", 0})}),
         "scp_copy_from failed: SCP received no file for x.txt"},
        {"DownloadAfterATimeLineOnly", false,
         Json::array({start, send("T1700000000 0 1700000000 0\n"), start, Json::array({"exit", 0})}),
         "scp_copy_from failed: SCP received no file for x.txt"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        sshd_->script(Json::array({row.steps}));
        client_->getContext()->setReplyTimeoutSeconds(row.bound != 0 ? row.bound : defaultBound);
        const auto result =
            row.upload
                ? McpToolset::scpCopyTo(
                      Json{{"sshHandle", sshId_}, {"localPath", (local_ / "a.txt").string()}, {"remotePath", "up"}},
                      registry_)
                : McpToolset::scpCopyFrom(
                      Json{{"sshHandle", sshId_}, {"remotePath", "x.txt"}, {"localPath", (local_ / "t").string()}},
                      registry_);
        ASSERT_TRUE(result.isError);
        EXPECT_EQ(result.content[0]["text"], row.expected);
        // Nothing written, no partial file left beside the target.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(local_.path())) names.push_back(entry.path().filename());
        EXPECT_EQ(names, std::vector<std::string>{"a.txt"});
    }
    // The handle outlives those failures.
    client_->getContext()->setReplyTimeoutSeconds(defaultBound);
    sshd_->script(Json::array({Json::array(
        {start, send("C0644 3 x.txt\n"), start, send("new" + OK), start, Json::array({"exit", 0})})}));
    const auto result = McpToolset::scpCopyFrom(
        Json{{"sshHandle", sshId_}, {"remotePath", "x.txt"}, {"localPath", (local_ / "t").string()}}, registry_);
    ASSERT_FALSE(result.isError) << result.content[0]["text"];
    EXPECT_EQ(testsupport::readFile(local_ / "t").size(), 3u);
}

} // namespace
} // namespace mcp
