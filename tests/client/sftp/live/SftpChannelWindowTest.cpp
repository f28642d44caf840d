// The SFTP channel against a server that opens its window only when the test
// asks it to (the hostile server's "sftp-window"): a send that a cancel or the
// reply bound ends part-way through its frame ends at once, the session lives
// on and the rest of the frame goes out when the window opens, or the session
// closes after ReplyTimeout of silence; a send cut between two frames keeps
// the session; and the CLOSE of a handle granted late waits for the window
// without holding up the reader or a caller that gave up.
#include "client/hostile/HostilePeerSuite.hpp"
#include "client/sftp/SftpChannel.hpp"
#include "client/sftp/SftpFile.hpp"
#include "client/sftp/SftpHandle.hpp"
#include "common/ssh/GlobalRequest.hpp"
#include "common/ssh/SshException.hpp"
#include "common/util/Cancellation.hpp"
#include "common/util/Errors.hpp"
#include "orvanta/ssh/ChannelDataWindow.hpp"
#include "orvanta/ssh/ConnectionProtocol.hpp"
#include "orvanta/ssh/SshContext.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using client::sftp::SftpChannel;
using Clock = std::chrono::steady_clock;

// What the server adds to the window when asked; it adjusts nothing before.
constexpr int64_t OPENED_WINDOW = 2 * 1024 * 1024;
// An extension the server refuses: a frame of any size whose reply comes at once.
constexpr const char* FILLER = "filler@zentrope.test";
constexpr std::size_t FILLER_OVERHEAD = 4 + 1 + 4 + 4 + 20; // length, type, id, the name

class SftpChannelWindow : public hostile_test::HostilePeerSuite {
protected:
    static std::shared_ptr<client::SshClient> connect(const std::string& user, int32_t replySeconds) {
        std::shared_ptr<client::SshClient> client = builder(user).withPassword("any password").build();
        client->getContext()->setReplyTimeoutSeconds(replySeconds);
        return client;
    }
    // A global request the server answers once it did what it names.
    static bool ask(client::SshClient& client, const std::string& name, const std::string& text = {}) {
        const auto connection = client.getConnection();
        const auto protocol =
            std::dynamic_pointer_cast<orvanta::ssh::ConnectionProtocol>(connection->getConnectionProtocol());
        if (!protocol) return false;
        std::optional<std::vector<uint8_t>> data;
        if (!text.empty()) {
            data.emplace();
            for (int shift = 24; shift >= 0; shift -= 8) data->push_back(static_cast<uint8_t>(text.size() >> shift));
            data->insert(data->end(), text.begin(), text.end());
        }
        const auto request = std::make_shared<common::ssh::GlobalRequest>(name, connection, data);
        protocol->sendGlobalRequestAndWait(request, 20s);
        return request->isDone() && request->isSuccess();
    }
    static int64_t space(SftpChannel& channel) {
        return channel.getSession()->getRemoteWindow()->getWindowSpace().longValue();
    }
    // One EXTENDED frame of exactly size bytes, length included, under a new id.
    static std::vector<uint8_t> filler(SftpChannel& channel, std::size_t size) {
        std::vector<uint8_t> frame;
        const auto put32 = [&frame](uint64_t v) {
            for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<uint8_t>(v >> shift));
        };
        put32(size - 4);
        frame.push_back(static_cast<uint8_t>(SftpChannel::SSH_FXP_EXTENDED));
        put32(static_cast<uint64_t>(channel.nextRequestId().longValue()));
        put32(20);
        frame.insert(frame.end(), FILLER, FILLER + 20);
        frame.resize(size, 0);
        return frame;
    }
    // Uses the window up to `left` bytes with a request whose reply is taken.
    static void padTo(SftpChannel& channel, int64_t left) {
        const int64_t size = space(channel) - left;
        ASSERT_GE(size, static_cast<int64_t>(FILLER_OVERHEAD)) << "too little window to pad";
        const auto id = channel.sendExtensionMessage(
            FILLER, std::vector<uint8_t>(static_cast<std::size_t>(size) - FILLER_OVERHEAD, 0));
        channel.getResponse(id);
        ASSERT_EQ(space(channel), left);
    }
    static bool waitFor(const std::function<bool()>& condition, Clock::duration limit = 20s) {
        const auto end = Clock::now() + limit;
        while (!condition()) {
            if (Clock::now() >= end) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
    static std::vector<nlohmann::json> packets(const nlohmann::json& report) {
        std::vector<nlohmann::json> out;
        if (report.contains("sftp_packets"))
            for (const auto& p : report["sftp_packets"]) out.push_back(p);
        return out;
    }
    static bool hasEvent(const nlohmann::json& report, const std::string& suffix) {
        for (const auto& e : report["events"]) {
            const auto text = e["event"].get<std::string>();
            if (text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0)
                return true;
        }
        return false;
    }
};

// A call on a thread of its own, under a cancellation of its own.
struct Call {
    std::shared_ptr<common::util::Cancellation> cancellation = std::make_shared<common::util::Cancellation>();
    std::string outcome; // "answered", or the error's text
    std::atomic<bool> ended{false};
    Clock::time_point endedAt;
    std::thread thread;

    void start(std::function<void()> body) {
        thread = std::thread([this, body = std::move(body)] {
            common::util::Cancellation::Scope scope(cancellation);
            try {
                body();
                outcome = "answered";
            } catch (const std::exception& e) {
                outcome = e.what();
            }
            endedAt = Clock::now();
            ended = true;
        });
    }
    ~Call() {
        cancellation->cancel();
        if (thread.joinable()) thread.join();
    }
};

TEST_F(SftpChannelWindow, ASendEndedPartWayFinishesItsFrameOrClosesTheSessionAfterTheBound) {
    constexpr int64_t POSTED = 100; // of the cut frame, before the window runs out
    constexpr std::size_t BATCH_FRAME = 300;
    const struct {
        const char* name;
        bool betweenFrames; // a batch of two frames, cut after the first
        bool cancel;        // else the reply bound ends the wait
        bool reopen;        // the window opens after the send ended
        int replySeconds;
    } rows[] = {
        {"CancelledMidFrameThenTheWindowOpens", false, true, true, 10},
        {"TimedOutMidFrameThenTheWindowOpens", false, false, true, 3},
        {"CancelledMidFrameAndTheWindowStaysShut", false, true, false, 2},
        {"CancelledBetweenTwoFramesThenTheWindowOpens", true, true, true, 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string user = peer_->user("sftp-window", row.name);
        const auto client = connect(user, 30); // the set-up's waits: not the ones under test
        ASSERT_TRUE(client->isAuthenticated()) << peer_->log();
        auto channel = std::make_shared<SftpChannel>(client->getConnection());
        auto handle = channel->openFile("/srv/w", SftpChannel::OPEN_WRITE | SftpChannel::OPEN_CREATE);
        const std::vector<uint8_t> data(1000, 'd');
        std::vector<uint8_t> batch;
        std::size_t frame = 4 + 1 + 4 + 4 + handle->getHandle().size() + 8 + 4 + data.size(); // the WRITE
        if (row.betweenFrames) {
            batch = filler(*channel, BATCH_FRAME);
            const auto second = filler(*channel, BATCH_FRAME);
            batch.insert(batch.end(), second.begin(), second.end());
            frame = BATCH_FRAME;
        }
        padTo(*channel, row.betweenFrames ? static_cast<int64_t>(BATCH_FRAME) : POSTED);
        client->getContext()->setReplyTimeoutSeconds(row.replySeconds);
        const auto channelId = channel->getSession()->getLocalId();

        Call send;
        send.start([&] {
            if (row.betweenFrames)
                channel->sendMessages(batch);
            else
                handle->write(0, data, 0, static_cast<int32_t>(data.size()));
        });
        ASSERT_TRUE(waitFor([&] { return space(*channel) == 0; })) << "the window did not run out";
        const auto cutAt = Clock::now();
        if (row.cancel) {
            std::this_thread::sleep_for(200ms); // well inside its wait for window
            send.cancellation->cancel();
        }
        const auto cancelledAt = Clock::now();
        send.thread.join();
        if (row.cancel) {
            EXPECT_EQ(send.outcome, "Cancelled by the client");
            EXPECT_LT(send.endedAt - cancelledAt, 2s) << "the cancelled send went on";
        } else {
            EXPECT_EQ(send.outcome, "The server did not answer within " + std::to_string(row.replySeconds * 1000) +
                                        " ms: window space on channel " + std::to_string(channelId));
            EXPECT_GE(send.endedAt - cutAt, std::chrono::seconds(row.replySeconds) - 250ms);
        }
        EXPECT_FALSE(channel->isClosed()) << "the session ended with the send";

        if (!row.reopen) {
            // The rest of the frame never finds window: the session closes after ReplyTimeout of silence.
            EXPECT_TRUE(waitFor([&] { return channel->isClosed(); }, std::chrono::seconds(row.replySeconds) + 20s));
            EXPECT_GE(Clock::now() - send.endedAt, std::chrono::seconds(row.replySeconds) - 250ms);
            EXPECT_THROW(channel->getAttributes("/srv/after", SftpChannel::SSH_FXP_STAT, "SSH_FXP_STAT"),
                         common::ssh::SshException);
            EXPECT_TRUE(client->isConnectionOpen()) << "only the session goes";
        } else {
            if (row.betweenFrames) {
                // No frame is left half-sent: nothing holds the session to a bound.
                std::this_thread::sleep_for(std::chrono::seconds(row.replySeconds) + 1s);
                EXPECT_FALSE(channel->isClosed());
            }
            ASSERT_TRUE(ask(*client, "window@zentrope.test"));
            // The rest of the cut frame goes out with no further request.
            const int64_t owed = row.betweenFrames ? 0 : static_cast<int64_t>(frame) - POSTED;
            EXPECT_TRUE(waitFor([&] { return space(*channel) == OPENED_WINDOW - owed; }))
                << space(*channel) << " bytes of window, not " << OPENED_WINDOW - owed;
            // And the session answers on: a stat, a listing.
            EXPECT_NO_THROW(channel->getAttributes("/srv/after", SftpChannel::SSH_FXP_STAT, "SSH_FXP_STAT"));
            const auto directory = channel->openDirectory("/");
            std::vector<client::sftp::SftpFile> entries;
            EXPECT_EQ(directory->listChildren(entries), -1);
            directory->close();
            EXPECT_FALSE(channel->isClosed());
            EXPECT_EQ(channel->getPendingReplyCount(), 0u);
        }
        handle.reset();
        channel.reset();
        close(*client);

        const auto report = peer_->report(user);
        ASSERT_TRUE(report) << peer_->log();
        EXPECT_TRUE((*report)["error"].is_null()) << report->dump(1);
        EXPECT_EQ((*report)["window_violations"], 0);
        const auto seen = packets(*report);
        // OPEN, the pad, then what the cut send got out.
        ASSERT_GE(seen.size(), 2u) << report->dump(1);
        EXPECT_EQ(seen[0]["type"], SftpChannel::SSH_FXP_OPEN);
        EXPECT_EQ(seen[1]["type"], SftpChannel::SSH_FXP_EXTENDED);
        const std::vector<nlohmann::json> after(seen.begin() + 2, seen.end());
        if (!row.reopen) {
            EXPECT_TRUE(after.empty()) << "the server saw more than the cut frame's first bytes\n" << report->dump(1);
            EXPECT_TRUE(hasEvent(*report, "closed by the client")) << report->dump(1);
            continue;
        }
        ASSERT_GE(after.size(), 2u) << report->dump(1);
        if (row.betweenFrames) {
            EXPECT_EQ(after[0]["type"], SftpChannel::SSH_FXP_EXTENDED);
            EXPECT_EQ(after[0]["length"], BATCH_FRAME - 4);
        } else {
            EXPECT_EQ(after[0]["type"], SftpChannel::SSH_FXP_WRITE);
            EXPECT_EQ(after[0]["length"], frame - 4);
            EXPECT_EQ(after[0]["data"], data.size());
        }
        // The stream stays framed: the next request is read as itself.
        EXPECT_EQ(after[1]["type"], SftpChannel::SSH_FXP_STAT) << report->dump(1);
        EXPECT_EQ(after[1].value("path", ""), "/srv/after");
    }
}

// A HANDLE comes after its OPEN was given up, while another caller holds the
// send gate waiting for window: the reader that reads it goes on at once, as
// does a reader that is then cancelled, and the CLOSE for the handle reaches
// the server once the window opens. With ReplyTimeout 10 s a CLOSE sent
// behind the waiting caller would hold the reader for 10 s or more.
TEST_F(SftpChannelWindow, ALateHandlesCloseHoldsUpNeitherTheReaderNorACancelledCaller) {
    const struct {
        const char* name;
        bool cancelReader; // else the reader's own reply comes after the HANDLE
    } rows[] = {{"TheReaderGoesOn", false}, {"ACancelledReaderEndsAtOnce", true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string user = peer_->user("sftp-window", row.name);
        const auto client = connect(user, 10);
        ASSERT_TRUE(client->isAuthenticated()) << peer_->log();
        auto channel = std::make_shared<SftpChannel>(client->getConnection());
        const auto stat = [&](const std::string& path) {
            channel->getAttributes(path, SftpChannel::SSH_FXP_STAT, "SSH_FXP_STAT");
        };
        {
            // An open given up on: the server holds its HANDLE.
            Call open;
            const auto before = space(*channel);
            open.start([&] { channel->openFile("/srv/held-d", SftpChannel::OPEN_READ); });
            ASSERT_TRUE(waitFor([&] { return space(*channel) < before; }));
            open.cancellation->cancel();
            open.thread.join();
            EXPECT_EQ(open.outcome, "Cancelled by the client");
        }
        // The reader: a stat the server holds too.
        Call reader;
        const auto before = space(*channel);
        reader.start([&] { stat("/srv/held-a"); });
        ASSERT_TRUE(waitFor([&] { return space(*channel) < before; }));
        padTo(*channel, 0);
        // The sender: holds the gate, waiting for window.
        Call sender;
        sender.start([&] { stat("/srv/b"); });
        std::this_thread::sleep_for(300ms);

        const auto released = Clock::now();
        ASSERT_TRUE(ask(*client, "release@zentrope.test", row.cancelReader ? "held-d" : "held-"));
        if (row.cancelReader) {
            std::this_thread::sleep_for(300ms); // the reader reads the HANDLE meanwhile
            const auto cancelledAt = Clock::now();
            reader.cancellation->cancel();
            ASSERT_TRUE(waitFor([&] { return reader.ended.load(); }));
            EXPECT_EQ(reader.outcome, "Cancelled by the client");
            EXPECT_LT(reader.endedAt - cancelledAt, 2s) << "the cancelled reader waited for the window";
        } else {
            ASSERT_TRUE(waitFor([&] { return reader.ended.load(); }));
            EXPECT_EQ(reader.outcome, "answered");
            EXPECT_LT(reader.endedAt - released, 2s) << "the reader waited for the window";
        }
        reader.thread.join();
        EXPECT_FALSE(sender.ended) << "the sender had window: " << sender.outcome;

        ASSERT_TRUE(ask(*client, "window@zentrope.test"));
        sender.thread.join();
        EXPECT_EQ(sender.outcome, "answered");
        // The CLOSE went out before this, and its answer is dropped.
        EXPECT_NO_THROW(stat("/srv/after"));
        EXPECT_EQ(channel->getPendingReplyCount(), 0u);
        EXPECT_FALSE(channel->isClosed());
        channel.reset();
        close(*client);

        const auto report = peer_->report(user);
        ASSERT_TRUE(report) << peer_->log();
        EXPECT_TRUE((*report)["error"].is_null()) << report->dump(1);
        EXPECT_EQ((*report)["window_violations"], 0);
        std::optional<int64_t> openId;
        int closes = 0;
        for (const auto& p : packets(*report)) {
            if (p["type"] == SftpChannel::SSH_FXP_OPEN && p.value("path", "") == "/srv/held-d")
                openId = p["id"].get<int64_t>();
            if (p["type"] == SftpChannel::SSH_FXP_CLOSE && openId &&
                p.value("handle", "") == "handle-" + std::to_string(*openId))
                ++closes;
        }
        ASSERT_TRUE(openId) << report->dump(1);
        EXPECT_EQ(closes, 1) << "the late handle was not closed once\n" << report->dump(1);
    }
}

} // namespace
