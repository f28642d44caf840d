// A re-key that never completes: the server starts one after the sign-in and
// then answers nothing of it (rekey-stall), or holds its reply to one we
// start (held-kex-reply), each also while sending IGNOREs. Every call waiting
// on the connection meanwhile (shell writes of 100 B and 300 kB, an SFTP read
// and write, a channel open) fails once ReplyTimeout has passed since our
// last key-exchange message, naming the key exchange, and the server reads
// our DISCONNECT 2 with the same words. With ReplyTimeout 0 the idle time-out
// is the bound.
#include "HostilePeerSuite.hpp"
#include "client/sftp/SftpChannel.hpp"
#include "client/sftp/SftpHandle.hpp"
#include "common/util/Eventually.hpp"
#include "orvanta/ssh/TransportProtocol.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <iostream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using client::SshClient;
using client::sftp::SftpChannel;
using orvanta::ssh::TransportProtocol;
using orvanta::ssh::TransportState;
using Clock = std::chrono::steady_clock;

// What a call threw, and when it returned.
struct Outcome {
    std::string what;
    std::string text = "<no error>";
    Clock::time_point ended{};
};

std::shared_ptr<TransportProtocol> transportOf(SshClient& client) {
    return std::dynamic_pointer_cast<TransportProtocol>(client.getConnection()->getTransport());
}

class HostileRekeyStallTest : public hostile_test::HostilePeerSuite {
protected:
    struct Row {
        const char* name;
        const char* scenario;
        bool weStart;              // the client starts the re-key (held-kex-reply)
        int32_t replySeconds;      // ReplyTimeout
        int32_t idleSeconds;       // IdleConnectionTimeout
        int64_t boundMs;           // the bound the text names
    };

    // The connection of a row with its waits set up before the re-key, and
    // the calls that wait during it, each run on a thread of its own.
    void run(const Row& row) {
        SCOPED_TRACE(row.name);
        std::string tag = row.name; // a report of its own for each row
        for (char& c : tag)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
        const std::string user = row.weStart ? peer_->user(row.scenario, tag) : peer_->user(row.scenario, 3.0, tag);
        const std::shared_ptr<SshClient> client = builder(user).withPassword("any password").build();
        ASSERT_TRUE(client->isAuthenticated()) << peer_->log();
        client->getContext()->setReplyTimeoutSeconds(row.replySeconds);
        client->getContext()->setIdleConnectionTimeoutSeconds(row.idleSeconds);
        const auto transport = transportOf(*client);
        ASSERT_TRUE(transport);

        // Everything the calls need, before the re-key: the server starts its
        // own 3 s after the sign-in.
        const auto shell = [&] {
            const auto channel = client->openSessionChannel(20000);
            const auto started = channel->startShell();
            started->waitFor(20000ms);
            EXPECT_TRUE(started->isSuccess());
            return channel;
        };
        const auto small = shell();
        const auto large = shell();
        const auto sftp = std::make_shared<SftpChannel>(client->getConnection());
        const auto reading = sftp->openFile("/srv/read.bin", SftpChannel::OPEN_READ);
        const auto writing =
            sftp->openFile("/srv/write.bin", SftpChannel::OPEN_WRITE | SftpChannel::OPEN_CREATE);
        ASSERT_EQ(transport->getTransportState(), TransportState::STATE_CONNECTED)
            << "the set-up took longer than the server waits before its re-key";

        if (row.weStart) transport->testStartKeyExchange();
        ASSERT_TRUE(testsupport::eventually(
            [&] { return transport->getTransportState() == TransportState::STATE_KEY_EXCHANGE; }, 10s));
        // Our KEXINIT and method message go out as the state turns; the bound
        // counts from the later of them, a little after this.
        const auto rekeyed = Clock::now();
        // Later than our last key-exchange message, so each call's own reply
        // bound ends after the exchange's.
        std::this_thread::sleep_for(500ms);

        const std::vector<uint8_t> hundred(100, 'a');
        const std::vector<uint8_t> lots(300 * 1024, 'b');
        const std::vector<std::pair<std::string, std::function<void()>>> calls = {
            {"shell write 100 B", [&] { small->sendChannelDataAndBlock(hundred); }},
            {"shell write 300 kB", [&] { large->sendChannelDataAndBlock(lots); }},
            {"SFTP read",
             [&] {
                 std::vector<uint8_t> buffer(4096);
                 reading->read(0, buffer, 0, static_cast<int32_t>(buffer.size()));
             }},
            {"SFTP write", [&] { writing->write(0, hundred, 0, static_cast<int32_t>(hundred.size())); }},
            {"channel open", [&] { client->openSessionChannel(20000); }},
        };
        std::vector<std::future<Outcome>> running;
        for (const auto& [what, call] : calls)
            running.push_back(std::async(std::launch::async, [what, call] {
                Outcome out{what};
                try {
                    call();
                } catch (const std::exception& e) {
                    out.text = e.what();
                }
                out.ended = Clock::now();
                return out;
            }));

        const auto bound = std::chrono::milliseconds(row.boundMs);
        const std::string expected =
            "The connection was closed: The server did not answer within " + std::to_string(row.boundMs) +
            " ms: key exchange";
        for (auto& call : running) {
            ASSERT_EQ(call.wait_for(3 * bound + 5s), std::future_status::ready) << "a call still waits";
            const auto out = call.get();
            SCOPED_TRACE(out.what);
            EXPECT_EQ(out.text, expected);
            // Not before the bound (the state turned a moment before our
            // last message; polling adds a little more), and ended.
            EXPECT_GE(out.ended - rekeyed, bound - 100ms);
            std::cout << "[ measured ] " << row.name << ", " << out.what << ": ended "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(out.ended - rekeyed).count()
                      << " ms after the re-key began (bound " << row.boundMs << " ms)" << std::endl;
        }
        EXPECT_FALSE(client->isConnectionOpen());

        const auto report = peer_->report(user);
        ASSERT_TRUE(report) << peer_->log();
        ASSERT_TRUE((*report)["disconnect"].is_object()) << report->dump(1);
        EXPECT_EQ((*report)["disconnect"]["code"], 2);
        EXPECT_EQ((*report)["disconnect"]["text"],
                  "The server did not answer within " + std::to_string(row.boundMs) + " ms: key exchange");
        EXPECT_EQ((*report)["error"], nullptr) << report->dump(1);
        bool held = false;
        for (const auto& e : (*report)["events"]) held |= e["event"] == "KEX_ECDH_INIT of a re-key left unanswered";
        EXPECT_TRUE(held) << report->dump(1);
    }
};

TEST_F(HostileRekeyStallTest, EveryWaitFailsAtTheReplyBoundWhenTheServersReKeyStalls) {
    for (const Row& row : {Row{"server starts", "rekey-stall", false, 2, 600, 2000},
                           Row{"server starts, IGNOREs meanwhile", "rekey-stall-ignores", false, 2, 600, 2000}})
        run(row);
}

TEST_F(HostileRekeyStallTest, EveryWaitFailsAtTheReplyBoundWhenTheServerHoldsItsReplyToOurReKey) {
    for (const Row& row : {Row{"we start", "held-kex-reply", true, 2, 600, 2000},
                           Row{"we start, IGNOREs meanwhile", "held-kex-reply-ignores", true, 2, 600, 2000}})
        run(row);
}

// No reply bound: the idle time-out bounds the exchange, and IGNOREs, which
// count as traffic for it elsewhere, do not restart it here.
TEST_F(HostileRekeyStallTest, WithoutAReplyBoundTheIdleTimeOutEndsAStalledReKey) {
    run(Row{"no reply bound, IGNOREs meanwhile", "rekey-stall-ignores", false, 0, 3, 3000});
}

} // namespace
