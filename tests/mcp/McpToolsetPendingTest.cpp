// The handlers whose subsystems are not built yet: what they read, in which
// order, what they answer themselves and where their caught regions begin.
#include "mcp/McpToolset.hpp"

#include "McpSftpSupport.hpp"
#include "McpSshdSupport.hpp"
#include "client/sftp/SftpChannel.hpp"
#include "common/forwarding/ForwardingHandle.hpp"
#include "common/util/Errors.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace mcp {
namespace {

using Json = McpToolset::Json;
using Result = McpToolset::CallToolResult;
using Handler = Result (*)(const Json&, HandleRegistry&);
using ServiceHandler = Result (*)(const Json&, TorvaneService&);
using common::util::IllegalArgumentException;
using common::util::IllegalStateException;
using common::util::NumberFormatException;

void expectError(const Result& result, const std::string& text) {
    EXPECT_TRUE(result.isError);
    ASSERT_EQ(result.content.size(), 1u);
    EXPECT_EQ(result.content[0]["type"], "text");
    EXPECT_EQ(result.content[0]["text"], text);
    EXPECT_TRUE(result.structuredContent.is_null());
}

// The call leaves with E; with a message given, exactly that one.
template <class E, class Call>
void expectThrow(const Call& call, const char* message) {
    EXPECT_THROW(
        {
            try {
                call();
            } catch (const E& e) {
                if (message) {
                    EXPECT_EQ(std::string(e.what()), message);
                }
                throw;
            }
        },
        E);
}

// The private sshd of the suite, behind every row's "ssh" handle and, signed
// in with its key, the "sftp" and "sftpfile" handles.
mcp_sftp_test::SftpSshd& suiteSftpSshd() {
    static mcp_sftp_test::SftpSshd sshd;
    static const std::string problem = sshd.start();
    if (!problem.empty()) throw std::runtime_error(problem);
    return sshd;
}

const mcp_ssh_test::PrivateSshd& suiteSshd() { return suiteSftpSshd().sshd(); }

// An SFTP session over the signed-in client, with one of the sshd's files open
// for reading on it.
std::shared_ptr<HandleRegistry::Sftp> openSftp(const client::SshClient& signedIn, HandleRegistry& registry,
                                                std::string& fileId) {
    auto builder = HandleRegistry::Sftp::SftpClientBuilder::create();
    builder.withClient(signedIn).withRemotePath("/");
    std::shared_ptr<HandleRegistry::Sftp> sftp = builder.build();
    fileId = registry.registerSftpFile(
        sftp->openFile((suiteSshd().dir() / "authorized_keys").string(), client::sftp::SftpChannel::OPEN_READ));
    return sftp;
}

// A tunnel handle that listens nowhere; the tunnel tools have live tests of their own.
class PlaceholderTunnel final : public common::forwarding::ForwardingHandle {
public:
    std::string toString() const override { return "{LOCAL} : placeholder"; }
    std::optional<std::string> boundPath() const override { return std::nullopt; }
    std::optional<int32_t> boundPort() const override { return std::nullopt; }
    void close(bool) override {}
    const std::shared_ptr<const common::forwarding::ForwardingRequest>& request() const override { return request_; }
    common::forwarding::ForwardingRequest::ForwardingType type() const override {
        return common::forwarding::ForwardingRequest::ForwardingType::LOCAL;
    }

private:
    std::shared_ptr<const common::forwarding::ForwardingRequest> request_;
};

class McpToolsetPendingTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { McpToolset::setFlags(false, true); }

    // Placeholder objects stand in for live handles, so a tool gets past its look-up;
    // the ssh handle is a real client, connected without authenticators to a
    // private sshd; the sftp handle is a real session over another, signed-in
    // client, with a file open under the sftpfile handle; the sockets are real
    // but unconnected (the socket tools have their own tests).
    McpToolsetPendingTest()
        : ids{{"ssh", registry.registerSsh(suiteSshd().connectUnauthenticated())},
              {"shell", registry.registerShell(std::make_shared<HandleRegistry::Shell>(
                            32768, common::util::UnsignedInteger32(65536), common::util::UnsignedInteger32(65536),
                            common::util::UnsignedInteger32(8192), nullptr, false))},
              {"sftp", registry.registerSftp(openSftp(*signedIn, registry, sftpFileId))},
              {"sftpfile", sftpFileId},
              {"tunnel", registry.registerTunnel(std::make_shared<PlaceholderTunnel>())},
              {"socket", registry.registerSocket(std::make_shared<HandleRegistry::Socket>())},
              {"socketlistener",
               registry.registerSocketListener(std::make_shared<HandleRegistry::SocketListener>())}} {}

    // The row's arguments with the placeholder of kind (if any) under key.
    Json withHandle(const char* argsText, const char* key, const char* kind) const {
        Json args = Json::parse(argsText);
        if (kind) args[key] = ids.at(kind);
        return args;
    }

    ~McpToolsetPendingTest() override { registry.close(); }

    HandleRegistry registry;
    std::shared_ptr<client::SshClient> signedIn = suiteSftpSshd().connect(); // under the sftp handle
    std::string sftpFileId;                                                   // set while ids is made
    TorvaneService service{TorvaneDeviceStore(std::filesystem::path("/nonexistent/torvane-mcp-test"))};
    std::map<std::string, std::string> ids; // kind -> placeholder handle id
};

// Every tool that names a handle of a subsystem not built yet, with arguments
// that pass all of its own checks. The socket tools are tested over real
// connections in McpToolsetSocketTest.
struct HandleTool {
    const char* name;
    Handler handler;
    const char* key;
    const char* kind;    // of the handle it looks up
    const char* args;    // the other arguments
    const char* pending; // its answer once past the look-up; null: a real answer (tested on its own)
};

const HandleTool HANDLE_TOOLS[] = {
    {"ssh_status", &McpToolset::sshStatus, "sshHandle", "ssh", "{}", nullptr},
    // The suite's ssh handle is not authenticated: no connection protocol to open on.
    {"shell_open", &McpToolset::shellOpen, "sshHandle", "ssh", R"({"command":"uptime"})",
     "shell_open failed: Not connected."},
    // The shell placeholder is a session channel never opened; the live tests read and write real ones.
    {"shell_write", &McpToolset::shellWrite, "shellHandle", "shell", R"({"data":"ls"})", nullptr},
    {"shell_read", &McpToolset::shellRead, "shellHandle", "shell", "{}", nullptr},
    // The SFTP tools past the look-up answer for real: McpToolsetSftpTest and the e2e tests.
    {"sftp_open", &McpToolset::sftpOpen, "sshHandle", "ssh", "{}", nullptr},
    {"sftp_pwd", &McpToolset::sftpPwd, "sftpHandle", "sftp", "{}", nullptr},
    {"sftp_cd", &McpToolset::sftpCd, "sftpHandle", "sftp", R"({"path":"/tmp"})", nullptr},
    {"sftp_ls", &McpToolset::sftpLs, "sftpHandle", "sftp", R"({"filter":"*.txt","maximumFiles":3})", nullptr},
    {"sftp_stat", &McpToolset::sftpStat, "sftpHandle", "sftp", R"({"path":"a"})", nullptr},
    {"sftp_mkdir", &McpToolset::sftpMkdir, "sftpHandle", "sftp", R"({"path":"a","parents":true})", nullptr},
    {"sftp_rmdir", &McpToolset::sftpRmdir, "sftpHandle", "sftp", R"({"path":"a"})", nullptr},
    {"sftp_rm", &McpToolset::sftpRm, "sftpHandle", "sftp", R"({"path":"a","force":true})", nullptr},
    {"sftp_rename", &McpToolset::sftpRename, "sftpHandle", "sftp", R"({"oldPath":"a","newPath":"b"})", nullptr},
    {"sftp_symlink", &McpToolset::sftpSymlink, "sftpHandle", "sftp", R"({"target":"a","linkPath":"b"})", nullptr},
    {"sftp_chmod", &McpToolset::sftpChmod, "sftpHandle", "sftp", R"({"path":"a","permissions":"rwxr-x---"})", nullptr},
    {"sftp_chown", &McpToolset::sftpChown, "sftpHandle", "sftp", R"({"path":"a","owner":"root"})", nullptr},
    {"sftp_file_open", &McpToolset::sftpFileOpen, "sftpHandle", "sftp", R"({"path":"a"})", nullptr},
    {"sftp_file_read", &McpToolset::sftpFileRead, "sftpFileHandle", "sftpfile", R"({"offset":0,"length":16})", nullptr},
    {"sftp_file_write", &McpToolset::sftpFileWrite, "sftpFileHandle", "sftpfile", R"({"offset":0,"data":"aGk="})", nullptr},
    // The tunnel tools answer from the forwarding layer; their live tests cover it.
    {"tunnel_open_local", &McpToolset::tunnelOpenLocal, "sshHandle", "ssh",
     R"({"bindAddress":"","bindPort":0,"destinationAddress":"localhost","destinationPort":80})", nullptr},
    {"tunnel_open_remote", &McpToolset::tunnelOpenRemote, "sshHandle", "ssh",
     R"({"protocol":"unix","bindPath":"/tmp/a.sock","destinationPath":"/tmp/b.sock"})", nullptr},
    // The local checks come before any channel: a pattern that matches nothing fails there.
    {"scp_copy_to", &McpToolset::scpCopyTo, "sshHandle", "ssh",
     R"({"localPath":"/zentrope-absent-*.txt","remotePath":"."})",
     "scp_copy_to failed: /zentrope-absent-*.txt: No file matches/File does not exist"},
    {"scp_copy_from", &McpToolset::scpCopyFrom, "sshHandle", "ssh", R"({"remotePath":"a.txt","localPath":"/"})",
     "scp_copy_from failed: Not connected."},
};

TEST_F(McpToolsetPendingTest, UnknownHandleAnswersItsKeyAndId) {
    for (const auto& t : HANDLE_TOOLS) {
        SCOPED_TRACE(t.name);
        Json args = Json::parse(t.args);
        args[t.key] = std::string(t.kind) + "-never-issued";
        expectError(t.handler(args, registry), std::string("Unknown ") + t.key + ": " + t.kind + "-never-issued");
    }
}

TEST_F(McpToolsetPendingTest, HandleOfAnotherKindIsUnknown) {
    for (const auto& t : HANDLE_TOOLS) {
        for (const auto& [kind, id] : ids) {
            if (kind == t.kind) continue;
            SCOPED_TRACE(std::string(t.name) + " given a " + kind + " handle");
            Json args = Json::parse(t.args);
            args[t.key] = id;
            expectError(t.handler(args, registry), std::string("Unknown ") + t.key + ": " + id);
        }
    }
}

TEST_F(McpToolsetPendingTest, BlankOrMissingHandleLeavesTheHandler) {
    for (const auto& t : HANDLE_TOOLS) {
        SCOPED_TRACE(t.name);
        Json args = Json::parse(t.args);
        args[t.key] = " \t ";
        expectThrow<IllegalArgumentException>([&] { t.handler(args, registry); },
                                              (std::string("Blank argument: ") + t.key).c_str());
        args.erase(t.key);
        expectThrow<IllegalArgumentException>([&] { t.handler(args, registry); },
                                              (std::string("Missing required argument: ") + t.key).c_str());
    }
}

// Past the look-up, a tool of a missing subsystem never answers success: it
// fails inside its caught region. Nothing is registered.
TEST_F(McpToolsetPendingTest, PastTheLookupTheMissingSubsystemFails) {
    const Json before = registry.snapshot();
    for (const auto& t : HANDLE_TOOLS) {
        if (!t.pending) continue;
        SCOPED_TRACE(t.name);
        expectError(t.handler(withHandle(t.args, t.key, t.kind), registry), t.pending);
    }
    EXPECT_EQ(registry.snapshot(), before);
}

// ssh_status past the look-up reads the real client: six keys in order, at this moment.
TEST_F(McpToolsetPendingTest, SshStatusReadsTheClient) {
    const Json args = withHandle("{}", "sshHandle", "ssh");
    const Result result = McpToolset::sshStatus(args, registry);
    ASSERT_FALSE(result.isError) << result.content[0]["text"];
    const Json& status = result.structuredContent;
    std::vector<std::string> keys;
    for (const auto& item : status.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"sshHandle", "connected", "authenticated", "host", "port",
                                              "remoteIdentification"}));
    EXPECT_EQ(status["sshHandle"], ids.at("ssh"));
    EXPECT_EQ(status["connected"], true);
    EXPECT_EQ(status["authenticated"], false);
    EXPECT_EQ(status["host"], "127.0.0.1");
    EXPECT_EQ(status["port"], suiteSshd().port());
    const std::string identification = status["remoteIdentification"];
    EXPECT_EQ(identification.rfind("SSH-2.0-OpenSSH_", 0), 0u) << identification;
    EXPECT_EQ(identification.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(registry.snapshot()["ssh"][0]["connected"], true);
}

// Cases where the look-up comes before a check that would otherwise answer.
struct LookupFirst {
    const char* name;
    Handler handler;
    const char* args; // the handle id is never issued
    const char* expected;
};

const LookupFirst LOOKUP_FIRST[] = {
    {"socket_read maxBytes 0", &McpToolset::socketRead, R"({"socketHandle":"s-1","maxBytes":0})",
     "Unknown socketHandle: s-1"},
    {"sftp_chown group only", &McpToolset::sftpChown, R"({"sftpHandle":"f-1","path":"a","group":"staff"})",
     "Unknown sftpHandle: f-1"},
    {"sftp_file_open no flag", &McpToolset::sftpFileOpen, R"({"sftpHandle":"f-1","path":"a","read":false})",
     "Unknown sftpHandle: f-1"},
    {"sftp_file_read negative", &McpToolset::sftpFileRead, R"({"sftpFileHandle":"g-1","offset":-1,"length":-1})",
     "Unknown sftpFileHandle: g-1"},
    {"shell_open bad cols", &McpToolset::shellOpen, R"({"sshHandle":"h-1","cols":"wide"})", "Unknown sshHandle: h-1"},
    {"scp_copy_to blank paths", &McpToolset::scpCopyTo, R"({"sshHandle":"h-1","localPath":" ","remotePath":""})",
     "Unknown sshHandle: h-1"},
    {"scp_copy_from blank paths", &McpToolset::scpCopyFrom, R"({"sshHandle":"h-1","remotePath":"","localPath":" "})",
     "Unknown sshHandle: h-1"},
    {"tunnel unix without paths", &McpToolset::tunnelOpenLocal, R"({"sshHandle":"h-1","protocol":"unix"})",
     "Unknown sshHandle: h-1"},
};

TEST_F(McpToolsetPendingTest, LookupComesBeforeLaterChecks) {
    for (const auto& c : LOOKUP_FIRST) {
        SCOPED_TRACE(c.name);
        expectError(c.handler(Json::parse(c.args), registry), c.expected);
    }
}

// The tools' own answers, with the handle (if any) found.
struct OwnCheck {
    const char* name;
    Handler handler;
    const char* key;
    const char* kind; // null: the tool takes no handle
    const char* args;
    const char* expected;
};

const OwnCheck OWN_CHECKS[] = {
    {"socket_open port -1", &McpToolset::socketOpen, nullptr, nullptr, R"({"host":"localhost","port":-1})",
     "socket_open requires port in range 0..65535"},
    {"socket_open port 65536", &McpToolset::socketOpen, nullptr, nullptr, R"({"host":"localhost","port":65536})",
     "socket_open requires port in range 0..65535"},
    // Ports in range go on to connect; McpToolsetSocketTest covers that.
    {"socket_listen_open bindPort -1", &McpToolset::socketListenOpen, nullptr, nullptr, R"({"bindPort":-1})",
     "socket_listen_open requires bindPort in range 0..65535"},
    {"socket_listen_open bindPort 65536", &McpToolset::socketListenOpen, nullptr, nullptr,
     R"({"bindAddress":"::1","bindPort":65536,"backlog":0})", "socket_listen_open requires bindPort in range 0..65535"},
    {"socket_read maxBytes 0", &McpToolset::socketRead, "socketHandle", "socket", R"({"maxBytes":0})",
     "socket_read requires maxBytes > 0"},
    {"socket_read maxBytes negative", &McpToolset::socketRead, "socketHandle", "socket", R"({"maxBytes":-5})",
     "socket_read requires maxBytes > 0"},
    {"sftp_chown group only", &McpToolset::sftpChown, "sftpHandle", "sftp", R"({"path":"a","group":"staff"})",
     "sftp_chown requires owner or both owner and group"},
    // Past the owner check the client answers: at version 3 only numbers go out.
    {"sftp_chown blank owner counts", &McpToolset::sftpChown, "sftpHandle", "sftp",
     R"({"path":"/nonexistent/a","owner":"  "})",
     "sftp_chown failed: The operation is unsupported: SFTP version 3 takes numeric user and group ids only, not   "},
    {"sftp_file_open no flag", &McpToolset::sftpFileOpen, "sftpHandle", "sftp", R"({"path":"a","read":"no"})",
     "sftp_file_open requires at least one of read/write/create/truncate/append"},
    {"sftp_file_open append only", &McpToolset::sftpFileOpen, "sftpHandle", "sftp",
     R"({"path":"/nonexistent/a","read":false,"append":true})", "sftp_file_open failed: No such file"},
    {"sftp_file_read negative offset", &McpToolset::sftpFileRead, "sftpFileHandle", "sftpfile",
     R"({"offset":-5,"length":16})", "sftp_file_read failed: Negative offset: -5"},
    {"sftp_file_read negative length", &McpToolset::sftpFileRead, "sftpFileHandle", "sftpfile",
     R"({"offset":0,"length":-1})", "sftp_file_read failed: Negative length: -1"},
    {"sftp_file_write negative offset", &McpToolset::sftpFileWrite, "sftpFileHandle", "sftpfile",
     R"({"offset":-1,"data":"aGk="})", "sftp_file_write failed: Negative offset: -1"},
};

TEST_F(McpToolsetPendingTest, OwnChecksAnswerTheirTexts) {
    for (const auto& c : OWN_CHECKS) {
        SCOPED_TRACE(c.name);
        expectError(c.handler(withHandle(c.args, c.key, c.kind), registry), c.expected);
    }
}

// Reader failures outside the caught region leave the handler, whatever follows.
struct LeavesHandler {
    const char* name;
    Handler handler;
    const char* key;
    const char* kind; // null: a handle id that was never issued
    const char* args;
    const char* message; // null: a number-format failure, whose text is the reader's
};

const LeavesHandler LEAVES_HANDLER[] = {
    {"sftp_cd blank path before lookup", &McpToolset::sftpCd, nullptr, nullptr, R"({"sftpHandle":"x","path":"  "})",
     "Blank argument: path"},
    {"sftp_rename blank newPath", &McpToolset::sftpRename, nullptr, nullptr,
     R"({"sftpHandle":"x","oldPath":"a","newPath":""})", "Blank argument: newPath"},
    {"sftp_ls bad maximumFiles", &McpToolset::sftpLs, nullptr, nullptr, R"({"sftpHandle":"x","maximumFiles":"many"})",
     nullptr},
    {"sftp_file_read offset out of range", &McpToolset::sftpFileRead, nullptr, nullptr,
     R"({"sftpFileHandle":"x","offset":"9223372036854775808"})", nullptr},
    {"sftp_file_read length beyond 32 bits", &McpToolset::sftpFileRead, nullptr, nullptr,
     R"({"sftpFileHandle":"x","length":4294967318})", nullptr},
    {"sftp_file_write blank data", &McpToolset::sftpFileWrite, nullptr, nullptr,
     R"({"sftpFileHandle":"x","data":"   "})",
     "Blank argument: data"},
    {"socket_write empty data", &McpToolset::socketWrite, nullptr, nullptr, R"({"socketHandle":"x","data":""})",
     "Blank argument: data"},
    {"socket_read bad waitMs", &McpToolset::socketRead, nullptr, nullptr, R"({"socketHandle":"x","waitMs":"soon"})",
     nullptr},
    {"socket_listen_accept bad timeoutMs", &McpToolset::socketListenAccept, nullptr, nullptr,
     R"({"socketListenerHandle":"x","timeoutMs":"1 s"})", nullptr},
    {"shell_write blank data", &McpToolset::shellWrite, nullptr, nullptr, R"({"shellHandle":"x","data":" "})",
     "Blank argument: data"},
    {"shell_open bad rows", &McpToolset::shellOpen, "sshHandle", "ssh", R"({"rows":"tall"})", nullptr},
    {"scp_copy_to blank localPath", &McpToolset::scpCopyTo, "sshHandle", "ssh", R"({"localPath":" ","remotePath":"."})",
     "Blank argument: localPath"},
    {"scp_copy_from blank localPath", &McpToolset::scpCopyFrom, "sshHandle", "ssh",
     R"({"remotePath":"a.txt","localPath":""})", "Blank argument: localPath"},
    // The tunnels' caught region lets reader failures through.
    {"tunnel blank destinationAddress", &McpToolset::tunnelOpenLocal, "sshHandle", "ssh",
     R"({"bindAddress":"","bindPort":0,"destinationAddress":" ","destinationPort":80})",
     "Blank argument: destinationAddress"},
    {"tunnel bad bindPort", &McpToolset::tunnelOpenRemote, "sshHandle", "ssh",
     R"({"bindAddress":"","bindPort":"any","destinationAddress":"localhost","destinationPort":80})", nullptr},
    {"tunnel unix without bindPath", &McpToolset::tunnelOpenRemote, "sshHandle", "ssh",
     R"({"protocol":"unix","bindAddress":"","bindPort":0,"destinationAddress":"localhost","destinationPort":80})",
     "Missing required argument: bindPath"},
    {"tunnel UNIX in any case, blank destinationPath", &McpToolset::tunnelOpenLocal, "sshHandle", "ssh",
     R"({"protocol":"UNIX","bindPath":"/tmp/a.sock","destinationPath":" ","destinationAddress":" "})",
     "Blank argument: destinationPath"},
};

TEST_F(McpToolsetPendingTest, ReaderFailuresOutsideTheCaughtRegionLeaveTheHandler) {
    for (const auto& c : LEAVES_HANDLER) {
        SCOPED_TRACE(c.name);
        const Json args = withHandle(c.args, c.key, c.kind);
        if (c.message) {
            expectThrow<IllegalArgumentException>([&] { c.handler(args, registry); }, c.message);
        } else {
            expectThrow<NumberFormatException>([&] { c.handler(args, registry); }, nullptr);
        }
    }
}

// Failures inside a caught region, reader failures included, become the tool's failure text.
const OwnCheck CAUGHT[] = {
    {"socket_open blank host", &McpToolset::socketOpen, nullptr, nullptr, R"({"host":" ","port":22})",
     "socket_open failed: Blank argument: host"},
    {"socket_open options before the port check", &McpToolset::socketOpen, nullptr, nullptr,
     R"({"host":"localhost","port":-1,"options":"fast"})", "socket_open failed: Argument must be an object: options"},
    {"socket_listen_open options not an object", &McpToolset::socketListenOpen, nullptr, nullptr,
     R"({"bindPort":0,"options":[1]})", "socket_listen_open failed: Argument must be an object: options"},
    {"socket_set_options options not an object", &McpToolset::socketSetOptions, "socketHandle", "socket",
     R"({"options":true})", "socket_set_options failed: Argument must be an object: options"},
    // The accepted socket's options are read after the accept, which fails first
    // here: the placeholder listener was never bound.
    {"socket_listen_accept options not read yet", &McpToolset::socketListenAccept, "socketListenerHandle",
     "socketlistener", R"({"timeoutMs":0,"options":"x"})", "socket_listen_accept failed: Socket is not bound yet"},
};

TEST_F(McpToolsetPendingTest, CaughtRegionsAnswerTheToolsFailureText) {
    for (const auto& c : CAUGHT) {
        SCOPED_TRACE(c.name);
        expectError(c.handler(withHandle(c.args, c.key, c.kind), registry), c.expected);
    }
}

TEST_F(McpToolsetPendingTest, OutOfRangeIntegerIsAFailureNotAWrappedPort) {
    // 2^32 + 22 would be port 22 if it wrapped.
    const Result result = McpToolset::socketOpen(Json::parse(R"({"host":"localhost","port":4294967318})"), registry);
    EXPECT_TRUE(result.isError);
    const std::string text = result.content[0]["text"];
    EXPECT_EQ(text.rfind("socket_open failed: ", 0), 0u) << text;
    EXPECT_NE(text.find("4294967318"), std::string::npos) << "the number-format failure names the value: " << text;
}

TEST_F(McpToolsetPendingTest, SshConnectIsOneCaughtRegion) {
    const struct {
        const char* name;
        const char* args;
        const char* expected;
    } cases[] = {
        {"all arguments", R"({"host":"h","port":2222,"username":"u","password":"p","privateKeyPath":"/k",
           "privateKeyPassphrase":"q","keyboardInteractivePassword":true,"connectTimeoutMs":5,"torvaneEnabled":false,
           "torvaneServer":"https://t","torvaneIgnoreSslTrust":true,"torvaneCertificateType":"dsa",
           "torvaneTimezone":"UTC"})",
         "ssh_connect failed: Cannot open the key file /k: No such file or directory"},
        {"blank host", R"({"host":"  ","username":"u"})", "ssh_connect failed: Blank argument: host"},
        {"blank username", R"({"host":"h","username":""})", "ssh_connect failed: Blank argument: username"},
        {"missing username", R"({"host":"h"})", "ssh_connect failed: Missing required argument: username"},
    };
    const Json before = registry.snapshot();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectError(McpToolset::sshConnect(Json::parse(c.args), registry, service), c.expected);
    }
    EXPECT_EQ(registry.snapshot(), before);
}

TEST_F(McpToolsetPendingTest, EnrolmentToolsAreOneCaughtRegion) {
    // The store is a directory that does not exist: nothing is sent anywhere.
    const struct {
        const char* name;
        ServiceHandler handler;
        const char* args;
        const char* expected;
    } cases[] = {
        {"register bad scheme", &McpToolset::torvaneRegister,
         R"({"serverUrl":"ftp://t","clientId":"","waitForAuthorization":1})",
         "torvane_register failed: Server URL scheme must be http or https"},
        {"register blank serverUrl", &McpToolset::torvaneRegister, R"({"serverUrl":" "})",
         "torvane_register failed: Blank argument: serverUrl"},
        {"register bad pollIntervalSeconds", &McpToolset::torvaneRegister,
         R"({"serverUrl":"https://t","pollIntervalSeconds":"4294967296"})", nullptr},
        {"poll with a path", &McpToolset::torvaneRegisterPoll, R"({"serverUrl":"https://t/x","deviceCode":"d"})",
         "torvane_register_poll failed: Server URL must not include a path"},
        {"poll missing deviceCode", &McpToolset::torvaneRegisterPoll, R"({"serverUrl":"https://t"})",
         "torvane_register_poll failed: Missing required argument: deviceCode"},
        {"poll serverUrl read first", &McpToolset::torvaneRegisterPoll, R"({"serverUrl":"","deviceCode":""})",
         "torvane_register_poll failed: Blank argument: serverUrl"},
        {"revoke without serverUrl", &McpToolset::torvaneRevokeDevice, R"({"deviceId":"dev-1"})",
         "torvane_revoke_device failed: No server specified and no default server configured. "
         "Run 'torvane init <server>' first."},
        {"revoke blank deviceId", &McpToolset::torvaneRevokeDevice, R"({"serverUrl":"","deviceId":"\t"})",
         "torvane_revoke_device failed: Blank argument: deviceId"},
        {"revoke not enrolled", &McpToolset::torvaneRevokeDevice, R"({"serverUrl":"https://t","deviceId":"d"})",
         "torvane_revoke_device failed: DPoP key not found for https://t - run torvane_register first"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Result result = c.handler(Json::parse(c.args), service);
        if (c.expected) {
            expectError(result, c.expected);
        } else { // the number-format failure's text is the reader's
            EXPECT_TRUE(result.isError);
            EXPECT_EQ(result.content[0]["text"].get<std::string>().rfind("torvane_register failed: ", 0), 0u);
        }
    }
    EXPECT_FALSE(std::filesystem::exists("/nonexistent/torvane-mcp-test"));
}

TEST_F(McpToolsetPendingTest, EnrolmentStatusWithoutAStoreIsAnEmptyList) {
    const Result all = McpToolset::torvaneStatus(Json::parse("{}"), service);
    ASSERT_FALSE(all.isError) << all.content[0]["text"];
    EXPECT_EQ(all.structuredContent, Json::parse(R"({"registrations":[]})"));
    // A server named but not enrolled: one entry without the token keys, in canonical form.
    const Result one = McpToolset::torvaneStatus(Json::parse(R"({"serverUrl":"HTTPS://t:8443/"})"), service);
    ASSERT_FALSE(one.isError) << one.content[0]["text"];
    EXPECT_EQ(one.structuredContent.dump(),
              R"({"registrations":[{"server":"https://t:8443","default":false,"registered":false}]})");
}

} // namespace
} // namespace mcp
