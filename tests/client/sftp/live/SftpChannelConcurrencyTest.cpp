// Many threads on one SFTP channel: 16 threads, each sending a few hundred
// requests and waiting for each reply, against sshd and against the scripted
// peer answering whatever has arrived newest first. Every thread must get
// its own replies and the reply table must end empty. A lost wake-up shows
// as the bounded wait running out, which closes the channel to end the rest.
#include "client/sftp/SftpChannel.hpp"

#include "client/sftp/live/SftpRequestSupport.hpp"
#include "peers/ScriptedSftpPeer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace hx = testsupport::sftp_hex;
using client::sftp::SftpChannel;
using common::util::UnsignedInteger32;

constexpr int THREADS = 16;
constexpr int REQUESTS = 300;
constexpr auto LIMIT = std::chrono::minutes(3);

// Runs body(thread) on THREADS threads; the count of threads that failed, or
// that were still running when the limit passed.
int runThreads(SftpChannel& channel, const std::function<void(int)>& body) {
    std::mutex mutex;
    std::condition_variable finished;
    int done = 0, failed = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            bool ok = true;
            try {
                body(t);
            } catch (const std::exception& e) {
                ok = false;
                ADD_FAILURE() << "thread " << t << ": " << e.what();
            }
            std::scoped_lock lock(mutex);
            ++done;
            if (!ok) ++failed;
            finished.notify_all();
        });
    {
        std::unique_lock lock(mutex);
        if (!finished.wait_for(lock, LIMIT, [&] { return done == THREADS; })) {
            ADD_FAILURE() << (THREADS - done) << " threads still waiting after the limit";
            failed += THREADS - done;
            lock.unlock();
            channel.close(); // ends every wait
        }
    }
    for (auto& thread : threads) thread.join();
    return failed;
}

TEST(SftpChannelConcurrency, SixteenThreadsAgainstSshd) {
    testsupport::ScratchDirectory keys, files;
    testsupport::ClientLogin login;
    std::filesystem::copy_file(login.publicKey(), keys.path() / "authorized_keys");
    testsupport::LiveServer sshd(testsupport::Server::SSHD, "AuthorizedKeysFile " +
                                                                (keys.path() / "authorized_keys").string() +
                                                                "\nSubsystem sftp internal-sftp\n");
    if (const auto problem = sshd.start(); !problem.empty()) GTEST_SKIP() << problem;
    ASSERT_TRUE(login.trust(sshd.port()));
    const auto client = login.connect(sshd.port(), testsupport::localUserName());
    ASSERT_TRUE(client->isAuthenticated()) << sshd.log();
    auto channel = std::make_shared<SftpChannel>(client->getConnection());

    // Thread t asks for the size of its own file, t + 1 bytes long.
    for (int t = 0; t < THREADS; ++t)
        std::ofstream(files.path() / ("f" + std::to_string(t))) << std::string(t + 1, 'x');
    std::atomic<int> wrong{0};
    const int failed = runThreads(*channel, [&](int t) {
        const auto path = (files.path() / ("f" + std::to_string(t))).string();
        for (int i = 0; i < REQUESTS; ++i) {
            const auto id = sftptest::sendStat(*channel, path);
            auto reply = channel->getResponse(id);
            if (reply.getType() != SftpChannel::SSH_FXP_ATTRS || reply.getRequestId() != id ||
                sftptest::attrsSize(reply, 3) != t + 1)
                ++wrong;
        }
    });
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(channel->getPendingReplyCount(), 0u);
    channel.reset();
    testsupport::ClientLogin::close(client);
}

TEST(SftpChannelConcurrency, SixteenThreadsAgainstRepliesInReverseOrder) {
    testsupport::ScriptedSftpPeer peer(ZENTROPE_PEERS_DIR);
    if (const auto problem = peer.start(); !problem.empty()) GTEST_SKIP() << problem;
    // Each reply carries its request's id twice: as its id and as its message's bytes.
    const auto echo = hx::u8(101) + hx::ID + hx::u32(1) + hx::u32(4) + hx::ID + hx::str("");
    const auto record = peer.play(nlohmann::json::array(
        {{{"read", 1}}, {{"send", hx::version(3)}}, {{"serve", {{"order", "reverse"}, {"default", echo}}}}}));
    const auto client = peer.connect();
    ASSERT_TRUE(client->isAuthenticated()) << peer.log();
    auto channel = std::make_shared<SftpChannel>(client->getConnection());

    std::atomic<int> wrong{0};
    const int failed = runThreads(*channel, [&](int) {
        for (int i = 0; i < REQUESTS; ++i) {
            const auto id = sftptest::sendStat(*channel, "/echo");
            auto reply = channel->getResponse(id);
            const auto code = reply.readInt();
            const auto echoed = reply.readBinaryString();
            const std::vector<uint8_t> expected{
                static_cast<uint8_t>(id.longValue() >> 24), static_cast<uint8_t>(id.longValue() >> 16),
                static_cast<uint8_t>(id.longValue() >> 8), static_cast<uint8_t>(id.longValue())};
            if (reply.getType() != SftpChannel::SSH_FXP_STATUS || code != 1 || echoed != expected) ++wrong;
        }
    });
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(channel->getPendingReplyCount(), 0u);
    EXPECT_EQ(testsupport::ScriptedSftpPeer::received(record).size(), std::size_t{1 + THREADS * REQUESTS});
    channel.reset();
    testsupport::ClientLogin::close(client);
}

} // namespace
