// The SCP client against a hostile or broken remote scp: sshd's ForceCommand
// runs scp_peer.py, which records the command it was given and plays one
// scenario per channel. Names that climb out, links planted in the target,
// unasked-for names, malformed lines, nesting past the bound, data cut short,
// time lines, empty streams, peers that fall silent and calls cancelled while
// they wait; and as the sink of uploads: the commands, "-d", "--", the bytes
// sent, refusals at the start and sinks that stop answering.
#include "ScpLiveSupport.hpp"

#include "client/SshClientContext.hpp"
#include "common/util/Cancellation.hpp"

#include <sys/stat.h>

#include <thread>

namespace {

using namespace scp_live;
using client::scp::ScpClient;
using Json = nlohmann::json;

Json send(const std::string& text) { return Json::array({"send", text}); }
Json readBytes(std::size_t n) { return Json::array({"read", n}); }
Json line() { return Json::array({"line"}); }
Json drain() { return Json::array({"drain"}); }
Json toStderr(const std::string& text) { return Json::array({"stderr", text}); }
Json exitWith(int status) { return Json::array({"exit", status}); }
Json pause(double seconds) { return Json::array({"sleep", seconds}); }
Json data(std::size_t n) { return Json::array({"data", n}); }
// Silent from here on; the client's EOF ends it (the seconds only bound a client that never gives up).
Json stall() { return Json::array({"stall", 60}); }
const std::string OK(1, '\0');

// A source that sends one file of the given text after the client's start.
Json sourceOf(const std::string& name, const std::string& text) {
    return Json::array({readBytes(1), send("C0644 " + std::to_string(text.size()) + " " + name + "\n"), readBytes(1),
                        send(text + OK), readBytes(1)});
}

// A copy that failed with the message, as a channel failure; an empty message: one that went through.
void expectOutcome(const std::optional<Failure>& failure, const std::string& expected) {
    if (expected.empty()) {
        EXPECT_FALSE(failure) << failure->message;
        return;
    }
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message, expected);
    EXPECT_EQ(failure->reason, common::ssh::SshException::CHANNEL_FAILURE);
}

class ScpScriptedPeer : public testing::Test {
protected:
    static void SetUpTestSuite() {
        peers_ = new Peers();
        problem_ = peers_->start();
    }
    static void TearDownTestSuite() {
        delete peers_;
        peers_ = nullptr;
    }
    void SetUp() override {
        if (!problem_.empty()) GTEST_SKIP() << problem_;
        settings_.set(client::KnownHosts::FILE_SETTING, peers_->knownHostsFile().string());
        settings_.set(client::KnownHosts::POLICY_SETTING, "strict");
        client_ = peers_->connect(peers_->scripted().port(), localUser());
        ASSERT_TRUE(client_->isAuthenticated()) << peers_->scripted().log();
        files_ = common::files::direct::NioFileFactory::NioFileFactoryBuilder::create().withHome(home_.path()).build();
    }
    void TearDown() override {
        if (client_) {
            client_->getConnection()->setDisconnectWait(10s);
            client_->close();
        }
    }
    ScpClient scp() const { return ScpClient(client_, files_); }

    static Peers* peers_;
    static std::string problem_;
    testsupport::SettingsScope settings_;
    testsupport::ScratchDirectory home_;
    std::shared_ptr<common::files::direct::NioFileFactory> files_;
    std::shared_ptr<client::SshClient> client_;
};

Peers* ScpScriptedPeer::peers_ = nullptr;
std::string ScpScriptedPeer::problem_;

struct SinkRow {
    const char* name;
    Json steps;
    std::string expected;      // the message; empty: the copy succeeds
    std::string sentAfterStart; // what the client sent after its first OK; null: not checked
    bool recursive = false;
    std::string remotePath = "x.txt";
    std::string local = "t"; // an existing directory "t", or a path below it
    bool peerEnds = false;   // the scenario's end is the peer's EOF: it reads nothing more
};

TEST_F(ScpScriptedPeer, DownloadsRefuseWhatTheyDidNotAskFor) {
    std::string longLine = "C0644 1 " + std::string(33000, 'a') + "\n";
    // All at once: the client's answers wait in the channel meanwhile.
    std::string lines;
    for (int i = 0; i <= ScpClient::MAXIMUM_DEPTH; ++i) lines += "D0755 0 d\n";
    const Json nested = Json::array({readBytes(1), send(lines)});
    const std::string t = (home_ / "t").string();
    const SinkRow rows[] = {
        {"DotDot", Json::array({readBytes(1), send("C0644 3 ..\n")}),
         "Unexpected path that is outside of the target directory " + t + "/..", ""},
        {"Climbing", Json::array({readBytes(1), send("C0644 3 a/../../x\n")}),
         "Unexpected path that is outside of the target directory " + t + "/a/../../x", ""},
        {"Absolute", Json::array({readBytes(1), send("C0644 3 /etc/passwd\n")}),
         "Unexpected path that is outside of the target directory " + t + "//etc/passwd", ""},
        {"NotTheNameAskedFor", sourceOf(".bashrc", "abc"), "Unexpected name .bashrc received for x.txt", ""},
        {"PlantedLinkAsDirectory", Json::array({readBytes(1), send("D0755 0 sub\n")}),
         "Invalid target sub, must be a directory", "\x01Invalid target sub, must be a directory\n", true, "sub"},
        {"DirectoryWithoutRecursion", Json::array({readBytes(1), send("D0755 0 x.txt\n")}),
         "Unexpected 'D' directive received from remote during file request", ""},
        {"NestedPastTheBound", nested, "SCP directory nesting deeper than 1024 levels", std::string(1024, '\0'), true,
         "d"},
        {"EmptyLine", Json::array({readBytes(1), send("\n")}), "Unexpected <NL>", ""},
        {"OneSpace", Json::array({readBytes(1), send("C0644 5\n")}), "Syntax error in cmd", "\x01Syntax error in cmd\n"},
        {"SizeNotANumber", Json::array({readBytes(1), send("C0644 12x x.txt\n")}), "Invalid size in cmd",
         "\x01Invalid size in cmd\n"},
        {"NegativeSize", Json::array({readBytes(1), send("C0644 -1 x.txt\n")}), "Invalid size in cmd",
         "\x01Invalid size in cmd\n"},
        {"SizeBeyond63Bits", Json::array({readBytes(1), send("C0644 9223372036854775808 x.txt\n")}),
         "Invalid size in cmd", "\x01Invalid size in cmd\n"},
        {"EofInsideTheData", Json::array({readBytes(1), send("C0644 10 x.txt\n"), readBytes(1), send("new")}),
         "SCP received an unexpected EOF", OK, false, "x.txt", "t", true},
        {"LineOverTheBuffer", Json::array({readBytes(1), send(longLine)}), "SCP line too long", ""},
        {"TimeLineAnswered", [] {
             auto steps = sourceOf("x.txt", "abc");
             steps.insert(steps.begin() + 1, send("T1 0 1 0\n"));
             steps.insert(steps.begin() + 2, readBytes(1));
             return steps;
         }(),
         "", OK + OK + OK},
        {"TwoFilesIntoAFile", [] {
             auto steps = sourceOf("x.txt", "one");
             steps.push_back(send("C0644 3 x.txt\n"));
             return steps;
         }(),
         "Invalid target out.txt, must be a directory", OK + OK + "\x01Invalid target out.txt, must be a directory\n",
         false, "x.txt", "t/out.txt"},
        {"ErrorLine", Json::array({readBytes(1), send("\x01scp: x.txt: No such file or directory\n")}),
         "SCP returned an unexpected error: scp: x.txt: No such file or directory", ""},
        {"FatalLine", Json::array({readBytes(1), send("\x02scp: fatal\n")}), "scp: fatal", ""},
        {"UnknownCommand", Json::array({readBytes(1), send("Xyz\n")}), "SCP unexpected cmd: Xyz",
         "\x01Unexpected cmd: Xyz\n"},
        {"EndsBeforeAnyLine", Json::array({readBytes(1)}), "SCP received no file for x.txt", "", false, "x.txt", "t",
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(home_ / "t");
        fs::remove_all(home_ / "outside");
        fs::create_directories(home_ / "t");
        fs::create_directories(home_ / "outside");
        testsupport::writeFile(home_ / "outside/victim", std::string("victim"));
        fs::create_directory_symlink(home_ / "outside", home_ / "t/sub");
        testsupport::writeFile(home_ / "t/x.txt", std::string("old"));
        auto steps = row.steps;
        if (!row.expected.empty() && !row.peerEnds) steps.push_back(drain()); // what the client says before it closes
        peers_->script(Json::array({steps}).dump());

        const auto failure = failureOf([&] { scp().get(row.local, row.remotePath, row.recursive); });
        expectOutcome(failure, row.expected);
        EXPECT_EQ(peers_->received(), OK + row.sentAfterStart);
        // Nothing outside the target; no temporary file left in it.
        EXPECT_EQ(tree(home_ / "outside"), std::vector<std::string>{"victim"});
        EXPECT_EQ(testsupport::readFile(home_ / "outside/victim").size(), 6u);
        for (const auto& name : tree(home_.path()))
            EXPECT_TRUE(name == "outside" || name == "outside/victim" || name == "t" || name.starts_with("t/")) << name;
        for (const auto& name : tree(home_ / "t")) EXPECT_EQ(name.find(".scp-"), std::string::npos) << name;
        EXPECT_TRUE(fs::is_symlink(home_ / "t/sub"));
    }
    // The old file survives a copy cut short, and a completed one replaces it.
    EXPECT_EQ(testsupport::readFile(home_ / "t/x.txt").size(), 3u);
}

TEST_F(ScpScriptedPeer, CompletedDownloadsLandWhereAsked) {
    const struct {
        const char* name;
        std::string local;
        std::string remote;
        Json steps;
        fs::path written;
        std::string text;
    } rows[] = {
        {"IntoTheDirectory", "t", "/srv/x.txt", sourceOf("x.txt", "abc"), "t/x.txt", "abc"},
        {"ToANewName", "t/new.txt", "x.txt", sourceOf("x.txt", "new"), "t/new.txt", "new"},
        {"ReplacingAPlantedLink", "t", "x.txt", sourceOf("x.txt", "mine"), "t/link.txt", ""},
        {"WildcardName", "t", "dir/*.txt", sourceOf("w.txt", "wild"), "t/w.txt", "wild"},
        {"EmptyFile", "t", "e", sourceOf("e", ""), "t/e", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(home_ / "t");
        fs::remove_all(home_ / "outside");
        fs::create_directories(home_ / "t");
        fs::create_directories(home_ / "outside");
        testsupport::writeFile(home_ / "outside/victim", std::string("victim"));
        fs::create_symlink(home_ / "outside/victim", home_ / "t/x.txt.link");
        peers_->script(Json::array({row.steps}).dump());
        const auto failure = failureOf([&] { scp().get(row.local, row.remote, false); });
        ASSERT_FALSE(failure) << failure->message;
        EXPECT_EQ(peers_->commands(), std::vector<std::string>{"scp -f " + ScpClient::quoteRemotePath(row.remote, true)});
        EXPECT_EQ(testsupport::readFile(home_ / "outside/victim").size(), 6u);
        if (!row.text.empty()) {
            const auto bytes = testsupport::readFile(home_ / row.written);
            EXPECT_EQ(std::string(bytes.begin(), bytes.end()), row.text);
        }
    }
    // A link where the file is to go is replaced, never written through.
    fs::remove_all(home_ / "t");
    fs::create_directories(home_ / "t");
    fs::create_symlink(home_ / "outside/victim", home_ / "t/x.txt");
    peers_->script(Json::array({sourceOf("x.txt", "mine")}).dump());
    scp().get("t", "x.txt", false);
    EXPECT_FALSE(fs::is_symlink(home_ / "t/x.txt"));
    EXPECT_EQ(testsupport::readFile(home_ / "t/x.txt").size(), 4u);
    EXPECT_EQ(testsupport::readFile(home_ / "outside/victim").size(), 6u);
}

// A sink that takes one file: ready, the C line, OK, the bytes and their status, OK.
Json sinkOf(std::size_t size) {
    return Json::array({send(OK), line(), send(OK), readBytes(size + 1), send(OK), drain()});
}

TEST_F(ScpScriptedPeer, UploadsSendTheCommandsAndBytesOfThePart) {
    testsupport::writeFile(home_ / "a.txt", std::string("hello"));
    testsupport::writeFile(home_ / "empty", std::string());
    peers_->script(Json::array({sinkOf(5)}).dump());
    scp().putFile("a.txt", "dir", false);
    EXPECT_EQ(peers_->commands(), std::vector<std::string>{"scp -t dir"});
    EXPECT_EQ(peers_->received(), "C0644 5 a.txt\nhello" + OK);

    peers_->script(Json::array({sinkOf(0)}).dump());
    scp().putFile("empty", "-odd", false);
    EXPECT_EQ(peers_->commands(), std::vector<std::string>{"scp -t -- -odd"});
    EXPECT_EQ(peers_->received(), "C0644 0 empty\n" + OK);

    peers_->script(Json::array({sourceOf("-odd", "x")}).dump());
    scp().get("", "-odd", false);
    EXPECT_EQ(peers_->commands(), std::vector<std::string>{"scp -f -- -odd"});

    fs::create_directories(home_ / "tree/sub");
    testsupport::writeFile(home_ / "tree/sub/f", std::string("ff"));
    peers_->script(Json::array({Json::array({send(OK), line(), send(OK), line(), send(OK), line(), send(OK),
                                             readBytes(3), send(OK), line(), send(OK), line(), send(OK), drain()})})
                       .dump());
    scp().put("tree", "up", true);
    EXPECT_EQ(peers_->commands(), std::vector<std::string>{"scp -t -r up"});
    EXPECT_EQ(peers_->received(), "D0755 0 tree\nD0755 0 sub\nC0644 2 f\nff" + OK + "E\nE\n");
}

// The steps of the parts, one after the other.
Json steps(std::initializer_list<Json> parts) {
    Json out = Json::array();
    for (const auto& part : parts)
        for (const auto& step : part) out.push_back(step);
    return out;
}

TEST_F(ScpScriptedPeer, CopiesEndWhereTheStreamAndTheRemoteStatusSay) {
    // The pieces of a source: its start (our OK), a directory, a file, an end line.
    const Json start = Json::array({readBytes(1)});
    const auto dir = [](const std::string& name) { return Json::array({send("D0755 0 " + name + "\n"), readBytes(1)}); };
    const Json file = Json::array({send("C0644 5 a\n"), readBytes(1), send("hello" + OK), readBytes(1)});
    const Json end = Json::array({send("E\n"), readBytes(1)});
    const Json tree = steps({start, dir("dir"), file, end});
    const std::string eof = "SCP received an unexpected EOF";
    const struct {
        const char* name;
        Json steps;
        std::string expected; // empty: the copy succeeds
        bool upload = false;
    } rows[] = {
        {"HonestTreeExit0", steps({tree, Json::array({exitWith(0)})}), ""},
        {"EndsBeforeAnyLine", start, "SCP received no file for dir"},
        {"MissingEndAtDepth1", steps({start, dir("dir"), file}), eof},
        {"MissingEndAtDepth2", steps({start, dir("dir"), dir("sub"), file, end}), eof},
        {"MissingEndAndStatus1", steps({start, dir("dir"), file, Json::array({toStderr("scp: cut\n"), exitWith(1)})}),
         eof},
        {"CompleteStreamStatus1WithStderr",
         steps({tree, Json::array({toStderr("scp: dir/b: Permission denied\nscp: more\n"), exitWith(1)})}),
         "Remote scp exited with status 1: scp: dir/b: Permission denied"},
        {"CompleteStreamStatus1Silent", steps({tree, Json::array({exitWith(1)})}), "Remote scp exited with status 1"},
        {"NoScpThere", Json::array({toStderr("sh: 1: scp: not found\n"), exitWith(127)}),
         "Remote scp exited with status 127: sh: 1: scp: not found"},
        {"UploadExit0", steps({sinkOf(5), Json::array({exitWith(0)})}), "", true},
        {"UploadRemoteExits1", steps({sinkOf(5), Json::array({toStderr("scp: up: close failed\n"), exitWith(1)})}),
         "Remote scp exited with status 1: scp: up: close failed", true},
    };
    testsupport::writeFile(home_ / "a.txt", std::string("hello"));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(home_ / "t");
        fs::create_directories(home_ / "t");
        peers_->script(Json::array({row.steps}).dump());
        const auto failure = failureOf([&] {
            if (row.upload) scp().putFile("a.txt", "up", false);
            else scp().get("t", "dir", true);
        });
        expectOutcome(failure, row.expected);
        if (row.upload) {
            EXPECT_EQ(peers_->received(), "C0644 5 a.txt\nhello" + OK);
        }
    }
    // The honest tree landed whole.
    peers_->script(Json::array({steps({tree, Json::array({exitWith(0)})})}).dump());
    fs::remove_all(home_ / "t");
    scp().get("t", "dir", true);
    const auto bytes = testsupport::readFile(home_ / "t/a");
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "hello");
}

TEST_F(ScpScriptedPeer, PatternUploadsOpenAChannelPerMatchInOrder) {
    for (const char* name : {"p1.txt", "p2.txt", "p3.txt"}) testsupport::writeFile(home_ / name, std::string("pp"));
    testsupport::writeFile(home_ / "q.txt", std::string("q"));
    // One match: a plain target, no "-d".
    peers_->script(Json::array({sinkOf(1)}).dump());
    scp().put("q*", "one", false);
    EXPECT_EQ(peers_->commands(), std::vector<std::string>{"scp -t one"});

    // Three matches: "-d" on each; the second refuses its file, the third is never tried.
    std::vector<std::string> order;
    for (const auto& entry : fs::directory_iterator(home_.path()))
        if (entry.path().filename().string().starts_with("p")) order.push_back(entry.path().filename().string());
    const Json refuse = Json::array({send(OK), line(), send("\x01scp: disk full\n"), drain()});
    peers_->script(Json::array({sinkOf(2), refuse, sinkOf(2)}).dump());
    const auto failure = failureOf([&] { scp().put("p?.txt", "many", false); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message, "SCP returned an unexpected error: scp: disk full");
    EXPECT_EQ(peers_->commands(), (std::vector<std::string>{"scp -d -t many", "scp -d -t many"}));
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(peers_->received(), "C0644 2 " + order[0] + "\npp" + OK + "C0644 2 " + order[1] + "\n");
}

TEST_F(ScpScriptedPeer, RemoteSinkComplaintAndLocalBounds) {
    testsupport::writeFile(home_ / "a.txt", std::string("hello"));
    peers_->script(Json::array({Json::array({send("\x01scp: /nope: Permission denied\n"), drain()})}).dump());
    const auto refused = failureOf([&] { scp().putFile("a.txt", "/nope", false); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->message,
              "localfile=a.txt remotefile=/nope: SCP returned an unexpected error: scp: /nope: Permission denied");
    EXPECT_EQ(refused->cause, "SCP returned an unexpected error: scp: /nope: Permission denied");
    EXPECT_EQ(peers_->received(), "");

    // A local tree deeper than the bound, and a link loop, end the walk.
    fs::path deep = home_ / "deep";
    ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0);
    for (int i = 0; i <= ScpClient::MAXIMUM_DEPTH; ++i) {
        deep /= "d"; // one level at a time: create_directories gives up on such a depth
        ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0);
    }
    fs::create_directories(home_ / "loop");
    fs::create_directory_symlink(home_ / "loop", home_ / "loop/self");
    Json sink = Json::array({send(OK)});
    for (int i = 0; i < 1100; ++i) {
        sink.push_back(line());
        sink.push_back(send(OK));
    }
    for (const char* local : {"deep", "loop"}) {
        SCOPED_TRACE(local);
        peers_->script(Json::array({sink}).dump());
        const auto failure = failureOf([&] { scp().putFile(local, "up", true); });
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->reason, common::ssh::SshException::CHANNEL_FAILURE);
        if (std::string(local) == "deep") {
            EXPECT_EQ(failure->message.rfind("Local directory tree deeper than 1024 levels at ", 0), 0u)
                << failure->message;
        }
    }
}

// The bound on a server's silence: short here, so that a stalled copy fails quickly, but
// well above the start of the remote command on a loaded machine, which it also covers.
// Rows that do not test silence keep the default bound.
constexpr int32_t REPLY_TIMEOUT_S = 5;
const std::string SILENT_STREAM = "The server did not answer within 5000 ms: SCP stream";
const std::string SILENT_SINK = "The server did not answer within 5000 ms: SCP acknowledgement";

// How long the body took, and how it failed.
template <class Body>
std::pair<std::optional<Failure>, std::chrono::milliseconds> timedFailureOf(const Body& body) {
    const auto start = std::chrono::steady_clock::now();
    auto failure = failureOf(body);
    return {std::move(failure),
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)};
}

// Ended by the bound: not before it, and long before the peer's own 60 s or the default 30 s.
// The slack is wide because a loaded machine starts the remote command slowly.
void expectWithinTheBound(std::chrono::milliseconds elapsed) {
    EXPECT_GE(elapsed, std::chrono::seconds(REPLY_TIMEOUT_S));
    EXPECT_LT(elapsed, std::chrono::seconds(REPLY_TIMEOUT_S) + 10s);
}

TEST_F(ScpScriptedPeer, DownloadsEndOnSilenceAndNeedSomethingToArrive) {
    const auto context = client_->getContext();
    const int32_t defaultBound = context->getReplyTimeoutSeconds();
    const Json start = Json::array({readBytes(1)});
    const Json fileLine = Json::array({send("C0644 10 x.txt\n"), readBytes(1)});
    const Json timeLine = Json::array({send("T1700000000 0 1700000000 0\n"), readBytes(1)});
    const struct {
        const char* name;
        Json steps;
        std::string expected; // empty: the copy succeeds
        std::string after;    // t/x.txt afterwards
        std::string sent;     // what the peer read from the client
        bool silent = false;  // the failure is the bound running out
    } rows[] = {
        {"StallBeforeTheFirstRecord", steps({start, Json::array({stall()})}), SILENT_STREAM, "old", OK, true},
        {"StallInsideTheFile", steps({start, fileLine, Json::array({send("abc"), stall()})}), SILENT_STREAM, "old",
         OK + OK, true},
        {"StallBeforeTheStatus", steps({start, fileLine, Json::array({send("0123456789"), stall()})}), SILENT_STREAM,
         "old", OK + OK, true},
        {"TimeLineAwaitingItsAnswer", steps({start, timeLine, Json::array({send("C0644 3 x.txt\n"), readBytes(1),
                                                                            send("new" + OK), readBytes(1)})}),
         "", "new", OK + OK + OK + OK},
        {"TimeLineThenNothing", steps({start, timeLine, Json::array({exitWith(0)})}),
         "SCP received no file for x.txt", "old", OK + OK},
        {"EmptyStreamExit0", steps({start, Json::array({exitWith(0)})}), "SCP received no file for x.txt", "old", OK},
        {"EmptyStreamExit1", steps({start, Json::array({toStderr("scp: x.txt: gone\n"), exitWith(1)})}),
         "Remote scp exited with status 1: scp: x.txt: gone", "old", OK},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(home_ / "t");
        fs::create_directories(home_ / "t");
        testsupport::writeFile(home_ / "t/x.txt", std::string("old"));
        peers_->script(Json::array({row.steps}).dump());
        context->setReplyTimeoutSeconds(row.silent ? REPLY_TIMEOUT_S : defaultBound);

        const auto [failure, elapsed] = timedFailureOf([&] { scp().get("t", "x.txt", false); });
        expectOutcome(failure, row.expected);
        if (row.silent) expectWithinTheBound(elapsed);
        const auto bytes = testsupport::readFile(home_ / "t/x.txt");
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), row.after);
        // The partial file went with the failed copy.
        EXPECT_EQ(tree(home_ / "t"), std::vector<std::string>{"x.txt"});
        EXPECT_EQ(peers_->received(), row.sent);
    }
    // The connection outlives a copy that timed out.
    context->setReplyTimeoutSeconds(defaultBound);
    peers_->script(Json::array({sourceOf("x.txt", "fine")}).dump());
    scp().get("t", "x.txt", false);
    EXPECT_EQ(testsupport::readFile(home_ / "t/x.txt").size(), 4u);
}

TEST_F(ScpScriptedPeer, UploadsEndOnSilenceAndKeepTheSinksRefusal) {
    const auto context = client_->getContext();
    const int32_t defaultBound = context->getReplyTimeoutSeconds();
    testsupport::writeFile(home_ / "a.txt", std::string("hello"));
    const struct {
        const char* name;
        Json steps;
        std::string expected;
        std::string sent; // what the peer read from the client
        bool silent = false;
    } rows[] = {
        {"NeverReady", Json::array({stall()}), SILENT_SINK, "", true},
        {"SilentAfterTheFileLine", Json::array({send(OK), line(), stall()}), SILENT_SINK, "C0644 5 a.txt\n", true},
        {"SilentAfterTheData", Json::array({send(OK), line(), send(OK), readBytes(6), stall()}), SILENT_SINK,
         "C0644 5 a.txt\nhello" + OK, true},
        {"RefusedAtTheStart", Json::array({send("\x01scp: up: Permission denied\n"), drain()}),
         "localfile=a.txt remotefile=up: SCP returned an unexpected error: scp: up: Permission denied", ""},
        {"RefusedAtTheStartFatally", Json::array({send("\x02scp: up: Read-only file system\n"), drain()}),
         "localfile=a.txt remotefile=up: scp: up: Read-only file system", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        peers_->script(Json::array({row.steps}).dump());
        context->setReplyTimeoutSeconds(row.silent ? REPLY_TIMEOUT_S : defaultBound);
        const auto [failure, elapsed] = timedFailureOf([&] { scp().putFile("a.txt", "up", false); });
        expectOutcome(failure, row.expected);
        if (row.silent) expectWithinTheBound(elapsed);
        EXPECT_EQ(peers_->received(), row.sent);
    }
    context->setReplyTimeoutSeconds(defaultBound);
    peers_->script(Json::array({sinkOf(5)}).dump());
    scp().putFile("a.txt", "up", false);
    EXPECT_EQ(peers_->received(), "C0644 5 a.txt\nhello" + OK);
}

// The bound is the longest silence, not a limit on a copy: a peer that pauses
// often, but never for the whole bound, outlasts it many times and goes through.
TEST_F(ScpScriptedPeer, SteadyCopiesOutlastTheReplyBound) {
    client_->getContext()->setReplyTimeoutSeconds(REPLY_TIMEOUT_S);
    constexpr int PIECES = 6;
    constexpr double GAP_S = 1.0; // a fifth of the bound
    const auto atLeast = std::chrono::milliseconds(static_cast<int>(PIECES * GAP_S * 1000));

    // A source that sends its file a little at a time.
    Json trickle = Json::array({readBytes(1), send("C0644 " + std::to_string(PIECES * 1000) + " x.txt\n"),
                                readBytes(1)});
    for (int i = 0; i < PIECES; ++i) {
        trickle.push_back(pause(GAP_S));
        trickle.push_back(data(1000));
    }
    trickle.push_back(send(OK));
    trickle.push_back(readBytes(1));
    fs::create_directories(home_ / "t");
    peers_->script(Json::array({trickle}).dump());
    auto [failure, elapsed] = timedFailureOf([&] { scp().get("t", "x.txt", false); });
    expectOutcome(failure, "");
    EXPECT_GE(elapsed, atLeast);
    EXPECT_EQ(testsupport::readFile(home_ / "t/x.txt").size(), static_cast<std::size_t>(PIECES * 1000));

    // A sink that reads slowly: the upload waits for window space again and again,
    // each wait shorter than the bound. The last MiBs, those in the window when the
    // client waits for the answer, it reads at once, as a sink writing to a disk would.
    constexpr std::size_t CHUNK = 512 * 1024;
    constexpr int FAST_CHUNKS = 8;
    const std::size_t size = (PIECES + FAST_CHUNKS) * CHUNK;
    testsupport::writeFile(home_ / "big.bin", std::string(size, 'z'));
    Json slowSink = Json::array({send(OK), line(), send(OK)});
    for (int i = 0; i < PIECES; ++i) {
        slowSink.push_back(readBytes(CHUNK));
        slowSink.push_back(pause(GAP_S));
    }
    slowSink.push_back(readBytes(FAST_CHUNKS * CHUNK + 1));
    slowSink.push_back(send(OK));
    peers_->script(Json::array({slowSink}).dump());
    std::tie(failure, elapsed) = timedFailureOf([&] { scp().putFile("big.bin", "up", false); });
    expectOutcome(failure, "");
    EXPECT_GE(elapsed, atLeast);
    EXPECT_EQ(peers_->received(), "C0644 " + std::to_string(size) + " big.bin\n" + std::string(size, 'z') + OK);
}

TEST_F(ScpScriptedPeer, CancellationEndsAStalledCopy) {
    // A bound far off: only the cancellation can end these waits in time.
    client_->getContext()->setReplyTimeoutSeconds(30);
    testsupport::writeFile(home_ / "a.txt", std::string("hello"));
    fs::create_directories(home_ / "t");
    const struct {
        const char* name;
        Json steps;
        bool upload;
    } rows[] = {
        {"DownloadInsideTheFile",
         Json::array({readBytes(1), send("C0644 10 x.txt\n"), readBytes(1), send("abc"), stall()}), false},
        {"UploadAwaitingItsAnswer", Json::array({send(OK), line(), stall()}), true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        peers_->script(Json::array({row.steps}).dump());
        const auto cancellation = std::make_shared<common::util::Cancellation>();
        std::thread canceller([&] {
            std::this_thread::sleep_for(500ms);
            cancellation->cancel();
        });
        const auto [failure, elapsed] = timedFailureOf([&] {
            common::util::Cancellation::Scope scope(cancellation);
            if (row.upload) scp().putFile("a.txt", "up", false);
            else scp().get("t", "x.txt", false);
        });
        canceller.join();
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->message, "Cancelled by the client");
        EXPECT_LT(elapsed, 10s);
        EXPECT_EQ(tree(home_ / "t"), std::vector<std::string>{});
    }
}

} // namespace
