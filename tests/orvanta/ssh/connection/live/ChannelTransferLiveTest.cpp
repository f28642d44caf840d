// Channels against real servers on loopback, through a test-only "session"
// channel that runs one command with "exec": 20 MB read through cat in small
// reads with pauses, so that the window closes and reopens, and 10 MB written
// to sha256sum and ended by closing the output stream; with a small window,
// and with re-keys from both sides in the middle of the transfer.
#include "client/SshClient.hpp"

#include "client/KnownHosts.hpp"
#include "client/UserKeySupport.hpp"
#include "common/ssh/ChannelRequestFuture.hpp"
#include "common/util/ByteArrayWriter.hpp"
#include "common/util/Eventually.hpp"
#include "common/util/CommandSupport.hpp"
#include "common/util/SettingsScope.hpp"
#include "orvanta/ssh/ChannelNG.hpp"
#include "orvanta/ssh/ChannelOutputStream.hpp"
#include "orvanta/ssh/Connection.hpp"
#include "orvanta/ssh/ConnectionProtocol.hpp"
#include "orvanta/ssh/live/PeerTransportSupport.hpp"
#include "peers/LivePeers.hpp"
#include "peers/TamperRelay.hpp"
#include "peers/TestUserPassword.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using client::SshClient;
using common::util::UnsignedInteger32;
using testsupport::Server;

// At 20971520 bytes the download is 640 times the 32768 byte window of the small rows and about 20
// times the 1024000 byte one, so no row can finish without the window being opened again many
// times.
constexpr std::size_t DOWNLOAD = 20 * 1024 * 1024;
constexpr std::size_t UPLOAD = 10 * 1024 * 1024;

// The effective user is the one sshd has to let in with the key. getpwuid returns storage it
// reuses, so the name is copied into a string at once; a uid without a passwd entry falls back to
// root.
std::string localUser() {
    const passwd* entry = ::getpwuid(::geteuid());
    return entry ? entry->pw_name : "root";
}

// A session channel that runs one command; what the command prints is read
// from the channel's input stream.
class ExecChannel final : public orvanta::ssh::ChannelNG {
public:
    // The window is passed twice and a quarter of it last, by integer division: 32768 gives 8192
    // and 1024000 gives 256000.
    ExecChannel(uint32_t window, int32_t packet)
        : ChannelNG("session", packet, UnsignedInteger32(window), UnsignedInteger32(window),
                    UnsignedInteger32(window / 4)) {}

    // Needs an open channel, which run() waits for first. The command travels as an SSH string in
    // the request data, and the true asks the server for a reply, so the future can tell
    // acceptance from refusal. A refusal and 20 seconds without an answer both come back as false.
    bool exec(const std::string& command) {
        common::util::ByteArrayWriter data;
        data.writeString(command);
        const auto future = std::make_shared<common::ssh::ChannelRequestFuture>();
        sendChannelRequest("exec", true, data.toByteArray(), future);
        future->waitFor(20000ms);
        return future->isSuccess();
    }
};

// The size is also the seed, and the standard fixes the output of mt19937_64, so the same size
// gives the same bytes on every call. The tests can therefore build the expected content anew
// instead of keeping it.
std::vector<uint8_t> knownBytes(std::size_t size) {
    std::mt19937_64 random(size);
    std::vector<uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; i += 8) {
        const uint64_t word = random();
        // Each word is laid down lowest byte first. The second bound cuts the last word short: for
        // a size of 10, the word at i = 8 fills only bytes 8 and 9.
        for (std::size_t b = 0; b < 8 && i + b < size; ++b) bytes[i + b] = static_cast<uint8_t>(word >> (8 * b));
    }
    return bytes;
}

// sha256sum prints 64 hex digits before the file name, and only those are kept. If the command
// gives nothing the result is empty, which cannot equal the 64 characters the upload test compares
// it with, so that test fails rather than passes.
std::string sha256Of(const std::filesystem::path& file) {
    const auto out = testsupport::runCommand("/usr/bin/sha256sum " + file.string());
    return out ? out->substr(0, 64) : "";
}

// One server and channel setup; both transfer tests run once for each row.
struct Row {
    const char* name;
    Server server;
    uint32_t window;
    int32_t packet;
    // Turns on a low re-key limit in the server's config and in the client's settings, and the log
    // in which the exchanges are counted.
    bool rekey;
};

// SetUp leaves a logged-in client and the download file behind; a test then starts its command
// with run(), moves the data, and finishes with closeAndWait() and expectRekeys(). The channels
// share the one connection in client_.
class ChannelTransferLive : public testing::TestWithParam<Row> {
protected:
    // The steps depend on each other: the server must run before its keys can be scanned, and the
    // scan and settings must be in place before the client connects. A skip or a failed ASSERT
    // here keeps the test body from running, but TearDown still runs.
    void SetUp() override {
        const auto& row = GetParam();
        // The dropbear rows log in as the test user with a password set for the run, so they need
        // that account and the right to change its password.
        if (row.server == Server::DROPBEAR) {
            if (!testsupport::haveTestUser()) GTEST_SKIP() << "no user sshtest (scripts/install-deps test makes it)";
            if (::geteuid() != 0) GTEST_SKIP() << "setting the test user's password needs root";
        }
        // The files are read by the server's user: a directory anyone may enter.
        std::filesystem::permissions(files_.path(), std::filesystem::perms::owner_all |
                                                        std::filesystem::perms::group_read |
                                                        std::filesystem::perms::group_exec |
                                                        std::filesystem::perms::others_read |
                                                        std::filesystem::perms::others_exec);
        download_ = files_.path() / "download.bin";
        const auto bytes = knownBytes(DOWNLOAD);
        testsupport::writeFile(download_, std::string(bytes.begin(), bytes.end()));
        // Made read-only only after the content is written; read permission for others lets cat
        // open it when the server runs the command as the test user.
        std::filesystem::permissions(download_, std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                                                    std::filesystem::perms::others_read);
        key_ = user_key_test::makeKey(keys_.path(), "id_ed25519", "ed25519");
        // The public half of the new key becomes the whole authorized keys file, so the sshd rows
        // log in without touching the user's own files.
        std::filesystem::copy_file(key_.string() + ".pub", keys_.path() / "authorized_keys");
        std::string config = "AuthorizedKeysFile " + (keys_.path() / "authorized_keys").string() + "\n";
        // sshd's limit of 1M is 1048576 bytes and the client's is 1024000, so 20 MB down or 10 MB
        // up passes either limit several times. The client's setting has to be made before build()
        // below.
        if (row.rekey) {
            config += "RekeyLimit 1M\n";
            settings_.set("zentrope.MaxNumBytesBeforeRekey", "1024000");
            log_ = std::make_unique<peer_test::ProcessLogFile>(files_.path() / "process.log");
        }
        server_ = std::make_unique<testsupport::LiveServer>(row.server, config);
        // start() gives an empty string on success and otherwise the reason, which turns into a
        // skip: a server that cannot run here is not counted as a failure.
        if (const auto problem = server_->start(); !problem.empty()) GTEST_SKIP() << problem;
        // The keys are taken from the running server, since the strict policy set below needs them
        // in known_hosts. An empty scan stops the setup here, where the cause is plain, and not
        // later as a failed login.
        const auto out = testsupport::runCommand("/usr/bin/ssh-keyscan -p " + std::to_string(server_->port()) +
                                                 " 127.0.0.1 2>/dev/null");
        ASSERT_TRUE(out && !out->empty());
        testsupport::writeFile(keys_.path() / "known_hosts", *out);
        settings_.set(client::KnownHosts::FILE_SETTING, (keys_.path() / "known_hosts").string());
        settings_.set(client::KnownHosts::POLICY_SETTING, "strict");
        auto builder = SshClient::SshClientBuilder::create().withTarget("127.0.0.1", server_->port()).withConnectTimeout(20s);
        if (row.server == Server::DROPBEAR) {
            // Held in a member and not a local, so that it lasts until the fixture is destroyed.
            password_ = std::make_unique<testsupport::TestUserPassword>();
            builder.withUsername(testsupport::TEST_USER).withPassword(password_->get());
        } else {
            builder.withUsername(localUser()).withPrivateKeyFile(key_);
        }
        client_ = builder.build();
        ASSERT_TRUE(client_->isAuthenticated()) << server_->log();
    }
    // With re-keys, more than the first exchange happened during the transfer.
    void expectRekeys() const {
        // log_ is null in the rows without re-keys, which makes this a no-op there, so both tests
        // can call it without asking for the row.
        if (log_) {
            // The first exchange accounts for one line, so three means at least two re-keys.
            EXPECT_GE(log_->count("Sent SSH_MSG_NEWKEYS"), 3);
        }
    }
    // Also runs after a skipped or failed SetUp, when client_ may still be null. The wait is set
    // before close() so that it applies to it.
    void TearDown() override {
        if (client_) {
            client_->getConnection()->setDisconnectWait(10s);
            client_->close();
        }
    }

    // Opening and exec each wait up to 20 seconds, so a silent server holds this for about 40.
    // Null stands for either step failing; the callers assert on it and print the server's log.
    std::shared_ptr<ExecChannel> run(const std::string& command) {
        auto channel = std::make_shared<ExecChannel>(GetParam().window, GetParam().packet);
        client_->getConnection()->openChannel(channel);
        channel->getOpenFuture()->waitFor(20000ms);
        if (!channel->getOpenFuture()->isSuccess()) return nullptr;
        return channel->exec(command) ? channel : nullptr;
    }
    // Everything the command prints, read in pieces of `piece` bytes with a
    // pause after every `pauseEvery` bytes.
    static std::vector<uint8_t> readAll(orvanta::ssh::ChannelNG& channel, std::size_t piece, std::size_t pauseEvery) {
        std::vector<uint8_t> out;
        std::vector<uint8_t> buffer(piece);
        const auto stream = channel.getInputStream();
        std::size_t sincePause = 0;
        while (true) {
            const auto n = stream->read(buffer, 0, buffer.size());
            // Only a negative count ends the loop; a count of zero adds nothing and reads again.
            if (n < 0) break;
            out.insert(out.end(), buffer.begin(), buffer.begin() + n);
            sincePause += static_cast<std::size_t>(n);
            // While the reader sleeps, arriving data is not consumed and the window can run out.
            // With 4096 byte reads and a limit of 1 MB, full reads pause after every 256th, about
            // 20 times in the download. A limit of 0 means no pauses.
            if (pauseEvery && sincePause >= pauseEvery) {
                sincePause = 0;
                std::this_thread::sleep_for(20ms);
            }
        }
        return out;
    }
    // Uses EXPECT, so a close that does not finish within 20 seconds is reported and the caller
    // still goes on to its re-key check.
    static void closeAndWait(orvanta::ssh::ChannelNG& channel) {
        channel.close();
        channel.getCloseFuture()->waitFor(20000ms);
        EXPECT_TRUE(channel.getCloseFuture()->isSuccess());
    }

    // Members are destroyed in reverse order: the client goes first, then the log, password and
    // server, then the settings, and the directories holding keys and files last. Keep the
    // directories at the top, as the others use files in them.
    testsupport::ScratchDirectory files_, keys_;
    testsupport::SettingsScope settings_;
    std::filesystem::path download_, key_;
    std::unique_ptr<testsupport::LiveServer> server_;
    std::unique_ptr<testsupport::TestUserPassword> password_;
    std::unique_ptr<peer_test::ProcessLogFile> log_; // with re-keys: they are counted in it
    std::shared_ptr<SshClient> client_;
};

TEST_P(ChannelTransferLive, ReadsThroughCatWithTheWindowClosingAndReopening) {
    const auto channel = run("cat " + download_.string());
    ASSERT_NE(channel, nullptr) << server_->log();
    const auto received = readAll(*channel, 4096, 1024 * 1024);
    EXPECT_EQ(received.size(), DOWNLOAD);
    // Compared inside EXPECT_TRUE so that a mismatch prints the short message and not the contents
    // of two 20 MB vectors. The size check before it tells a cut-off transfer from altered bytes.
    EXPECT_TRUE(received == knownBytes(DOWNLOAD)) << "the bytes differ";
    closeAndWait(*channel);
    expectRekeys();
}

TEST_P(ChannelTransferLive, WritesToSha256sumEndedByClosingTheOutputStream) {
    // Without a file argument sha256sum reads its standard input, which is the channel's output
    // stream, and prints only after the end of input. Writing everything before reading is
    // therefore fine: no output piles up meanwhile.
    const auto channel = run("sha256sum");
    ASSERT_NE(channel, nullptr) << server_->log();
    const auto data = knownBytes(UPLOAD);
    const auto local = files_.path() / "upload.bin";
    // The same bytes go to a local file, so the expected digest comes from the local sha256sum and
    // not from the channel.
    testsupport::writeFile(local, std::string(data.begin(), data.end()));
    const auto out = channel->getOutputStream();
    // 10485760 bytes make 104 writes of 100000 and a last one of 85760, which std::min works out.
    for (std::size_t at = 0; at < data.size(); at += 100000)
        out->write(data, at, std::min<std::size_t>(100000, data.size() - at));
    // This gives the command its end of input. Without it sha256sum would go on waiting, and
    // readAll() below would wait with it.
    out->close();
    const auto printed = readAll(*channel, 4096, 0);
    // An ASSERT, because the next line takes 64 bytes from the start and would run past the end of
    // a shorter reply. The remote line goes on with a dash for standard input, so only the digest
    // is compared.
    ASSERT_GE(printed.size(), 64u);
    EXPECT_EQ(std::string(printed.begin(), printed.begin() + 64), sha256Of(local));
    closeAndWait(*channel);
    expectRekeys();
}

// The small rows have a window of just two packets, 32768 to 16384, so the sender soon has to stop
// for more window; the large ones hold about 31 packets. The names become part of the test names,
// where gtest takes only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Peers, ChannelTransferLive,
                         testing::Values(Row{"sshd", Server::SSHD, 1024000, 32768, false},
                                         Row{"sshd_window_32k", Server::SSHD, 32768, 16384, false},
                                         Row{"sshd_rekey", Server::SSHD, 1024000, 32768, true},
                                         Row{"dropbear", Server::DROPBEAR, 1024000, 32768, false},
                                         Row{"dropbear_window_32k", Server::DROPBEAR, 32768, 16384, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Every one of our 100 ids goes to an open that sshd (taking 200 sessions)
// answers while the relay holds its bytes back, so the waits time out and the
// channels are closed before their confirmation. Once the relay lets the bytes
// through, each late confirmation is answered with CLOSE, each close completes
// on sshd's CLOSE, the table ends empty and a new channel takes id 0.
TEST(ChannelLimitLive, OpensTimedOutBehindAHeldRelayAreClosedWhenTheirConfirmationsArrive) {
    testsupport::ScratchDirectory keys;
    const auto key = user_key_test::makeKey(keys.path(), "id_ed25519", "ed25519");
    std::filesystem::copy_file(key.string() + ".pub", keys.path() / "authorized_keys");
    // sshd's own default limit is far below 100 sessions, so it has to be raised for the opens to
    // be confirmed and not refused.
    testsupport::LiveServer server(Server::SSHD, "MaxSessions 200\nAuthorizedKeysFile " +
                                                     (keys.path() / "authorized_keys").string() + "\n");
    if (const auto problem = server.start(); !problem.empty()) GTEST_SKIP() << problem;
    testsupport::TamperRelay relay(server.port(), testsupport::TamperRelay::Tamper::NONE);
    ASSERT_EQ(relay.start(), "");
    // Scanned from the server directly; the lines are then rewritten for the relay's port.
    auto scanned = testsupport::runCommand("/usr/bin/ssh-keyscan -p " + std::to_string(server.port()) +
                                           " 127.0.0.1 2>/dev/null");
    ASSERT_TRUE(scanned && !scanned->empty());
    // The client reaches the server's key through the relay's port.
    const std::string from = "[127.0.0.1]:" + std::to_string(server.port());
    const std::string to = "[127.0.0.1]:" + std::to_string(relay.port());
    // The search resumes behind the inserted text. If the ports were 4000 and 40001, the new text
    // would begin with the old, and searching from the same place would find it again without end.
    for (auto at = scanned->find(from); at != std::string::npos; at = scanned->find(from, at + to.size()))
        scanned->replace(at, from.size(), to);
    testsupport::writeFile(keys.path() / "known_hosts", *scanned);
    testsupport::SettingsScope settings;
    settings.set(client::KnownHosts::FILE_SETTING, (keys.path() / "known_hosts").string());
    settings.set(client::KnownHosts::POLICY_SETTING, "strict");
    auto client = SshClient::SshClientBuilder::create()
                      .withTarget("127.0.0.1", relay.port())
                      .withUsername(localUser())
                      .withConnectTimeout(20s)
                      .withPrivateKeyFile(key)
                      .build();
    ASSERT_TRUE(client->isAuthenticated()) << server.log() << relay.log();
    const auto protocol =
        std::dynamic_pointer_cast<orvanta::ssh::ConnectionProtocol>(client->getConnection()->getConnectionProtocol());
    ASSERT_NE(protocol, nullptr);

    // Has to come after the login, which needs the server's answers.
    relay.stallServer();
    // The relay looks for the stall before passing on our opens, so no answer gets through.
    std::vector<std::shared_ptr<ExecChannel>> channels;
    for (int i = 0; i < 100; ++i) {
        channels.push_back(std::make_shared<ExecChannel>(32768, 16384));
        client->getConnection()->openChannel(channels.back());
    }
    for (const auto& channel : channels) {
        // A wait that times out leaves the future unsettled, which is the state the closes below
        // need. At 20 ms each, the 100 waits take about two seconds.
        channel->getOpenFuture()->waitFor(20ms);
        ASSERT_FALSE(channel->getOpenFuture()->isDone()) << channel->getLocalId();
        ASSERT_GE(channel->getLocalId(), 0);
    }
    auto full = std::make_shared<ExecChannel>(32768, 16384);
    client->getConnection()->openChannel(full);
    // The relay still holds back the server, so this result can only have been decided on our
    // side.
    EXPECT_TRUE(full->getOpenFuture()->isDone()); // every id is taken
    EXPECT_FALSE(full->getOpenFuture()->isSuccess());
    for (const auto& channel : channels) channel->close();
    // A separate loop, so that all 100 closes have been asked for before any is checked. The
    // channels still count as open in the log line below, because none has had its confirmation.
    for (const auto& channel : channels) EXPECT_FALSE(channel->getCloseFuture()->isDone());
    EXPECT_EQ(protocol->getIdleLog(), "100 channels currently open");

    relay.releaseServer();
    for (const auto& channel : channels) {
        channel->getCloseFuture()->waitFor(20000ms);
        EXPECT_TRUE(channel->getCloseFuture()->isSuccess()) << channel->getLocalId() << "\n" << server.log();
        EXPECT_TRUE(channel->isSentClose() && channel->isReceivedClose()) << channel->getLocalId();
        // The late confirmation completes the close but must not turn the abandoned open into a
        // success.
        EXPECT_FALSE(channel->getOpenFuture()->isSuccess()) << channel->getLocalId();
    }
    // Polled, because the table may be emptied a moment after the last close future is settled.
    EXPECT_TRUE(testsupport::eventually([&] { return protocol->getIdleLog() == "0 channels currently open"; }, 10s))
        << protocol->getIdleLog();
    auto again = std::make_shared<ExecChannel>(32768, 16384);
    client->getConnection()->openChannel(again);
    again->getOpenFuture()->waitFor(20000ms);
    EXPECT_TRUE(again->getOpenFuture()->isSuccess()) << server.log();
    EXPECT_EQ(again->getLocalId(), 0);
    client->getConnection()->setDisconnectWait(10s);
    client->close();

    const auto report = relay.finish();
    // The report's other fields mean something only if there is a report, so this check stops the
    // test first.
    ASSERT_TRUE(report.present) << relay.log();
    EXPECT_TRUE(report.stalled);
    EXPECT_TRUE(report.released);
    EXPECT_GT(report.heldBytes, 0u); // the confirmations were among them
    // The stall holds back one direction only: our opens still went through to sshd.
    EXPECT_GT(report.clientBytesAfterStall, 0u);
}

// sshd that takes 100 sessions, as many as our channel ids: the 101st open
// fails at once, without a message, and a freed id 0 is taken again.
TEST(ChannelLimitLive, HundredChannelsOpenAndTheNextFailsUntilOneIsFreed) {
    testsupport::ScratchDirectory keys;
    const auto key = user_key_test::makeKey(keys.path(), "id_ed25519", "ed25519");
    std::filesystem::copy_file(key.string() + ".pub", keys.path() / "authorized_keys");
    testsupport::LiveServer server(Server::SSHD, "MaxSessions 100\nAuthorizedKeysFile " +
                                                     (keys.path() / "authorized_keys").string() + "\n");
    if (const auto problem = server.start(); !problem.empty()) GTEST_SKIP() << problem;
    const auto out = testsupport::runCommand("/usr/bin/ssh-keyscan -p " + std::to_string(server.port()) +
                                             " 127.0.0.1 2>/dev/null");
    ASSERT_TRUE(out && !out->empty());
    testsupport::writeFile(keys.path() / "known_hosts", *out);
    testsupport::SettingsScope settings;
    settings.set(client::KnownHosts::FILE_SETTING, (keys.path() / "known_hosts").string());
    settings.set(client::KnownHosts::POLICY_SETTING, "strict");
    auto client = SshClient::SshClientBuilder::create()
                      .withTarget("127.0.0.1", server.port())
                      .withUsername(localUser())
                      .withConnectTimeout(20s)
                      .withPrivateKeyFile(key)
                      .build();
    ASSERT_TRUE(client->isAuthenticated()) << server.log();
    std::vector<std::shared_ptr<ExecChannel>> channels;
    // All opens are sent before the first wait, so the 100 channels are pending together and then
    // open together.
    for (int i = 0; i < 100; ++i) {
        channels.push_back(std::make_shared<ExecChannel>(32768, 16384));
        client->getConnection()->openChannel(channels.back());
    }
    for (const auto& channel : channels) {
        channel->getOpenFuture()->waitFor(20000ms);
        ASSERT_TRUE(channel->getOpenFuture()->isSuccess()) << channel->getLocalId() << "\n" << server.log();
    }
    auto extra = std::make_shared<ExecChannel>(32768, 16384);
    client->getConnection()->openChannel(extra);
    EXPECT_TRUE(extra->getOpenFuture()->isDone()); // at once: no id, nothing sent
    EXPECT_FALSE(extra->getOpenFuture()->isSuccess());
    // The id stays at -1 because the open failed before one was given out.
    EXPECT_EQ(extra->getLocalId(), -1);
    channels[0]->close();
    // The id is free only once the close has completed on both sides, so the new open has to wait
    // for this.
    channels[0]->getCloseFuture()->waitFor(20000ms);
    ASSERT_TRUE(channels[0]->getCloseFuture()->isSuccess());
    auto again = std::make_shared<ExecChannel>(32768, 16384);
    client->getConnection()->openChannel(again);
    again->getOpenFuture()->waitFor(20000ms);
    EXPECT_TRUE(again->getOpenFuture()->isSuccess());
    EXPECT_EQ(again->getLocalId(), 0);
    client->getConnection()->setDisconnectWait(10s);
    client->close();
}

} // namespace
