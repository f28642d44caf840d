/*
 * Drives the connection's global requests against a fake transport, checking the bytes that go out
 * and the effect of replies fed in by hand. Waiting for a reply blocks the sender, so the tests
 * send on a second thread, wait until the message is posted and only then process the reply on
 * their own thread. Replies carry no name or number and are matched to requests by order alone, so
 * the order of the calls decides each outcome. The keep-alive tests at the end build on the same
 * exchange, with a ping as the request.
 */
#include "orvanta/ssh/connection/ConnectionTestSupport.hpp"

#include "common/ssh/GlobalRequest.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace connection_test {
namespace {

using common::logger::LogLevel;
using common::ssh::GlobalRequest;

std::vector<uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

class GlobalRequestTest : public ConnectionFixture {
protected:
    // Without data the request carries none at all, which is not the same as empty data. The tests
    // keep the shared pointer, since the outcome is read from the request itself.
    std::shared_ptr<GlobalRequest> request(const std::string& name,
                                           std::optional<std::vector<uint8_t>> data = std::nullopt) {
        return std::make_shared<GlobalRequest>(name, connection, std::move(data));
    }
    // Counts all messages since the start of the test, not since the last call, so a loop has to
    // add the number it began with.
    bool postedCount(std::size_t count) {
        return eventually([&] { return transport->posted().size() >= count; });
    }
};

TEST_F(GlobalRequestTest, OutgoingWireForms) {
    protocol->sendGlobalRequest(request("no-more-sessions@openssh.com"));
    // The length 5 is given because the text holds zero bytes, at which a plain literal would end.
    // The bytes are a length of 1 in four bytes and then the "*".
    protocol->sendGlobalRequest(request("tcpip-forward", bytes(std::string("\0\0\0\1*", 5))));
    protocol->sendGlobalRequestSuccess("ping@zentrope.dev", {});
    protocol->sendGlobalRequestSuccess("with-data", bytes("xy"));
    protocol->sendGlobalRequestFailure("tcpip-forward");
    const auto out = sent();
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out[0], std::vector<uint8_t>(Payload(80).str("no-more-sessions@openssh.com").byte(0)));
    // The order on the wire is the message number, the name, the want-reply byte and then the
    // data, with no length before the data.
    EXPECT_EQ(out[1], std::vector<uint8_t>(Payload(80).str("tcpip-forward").byte(0).raw(std::string("\0\0\0\1*", 5))));
    EXPECT_EQ(out[2], std::vector<uint8_t>{81});
    EXPECT_EQ(out[3], (std::vector<uint8_t>{81, 'x', 'y'}));
    EXPECT_EQ(out[4], std::vector<uint8_t>{82});
    EXPECT_TRUE(logged(LogLevel::DEBUG, "Sending SSH_MSG_GLOBAL_REQUEST request=tcpip-forward wantReply=false"));
    // The DEBUG lines of the messages come once they have gone out.
    EXPECT_FALSE(logged(LogLevel::DEBUG, "Sent SSH_MSG_GLOBAL_REQUEST request=tcpip-forward wantReply=false"));
    // Reports each posted message as sent, which is what sets off the "Sent" lines checked next.
    for (std::size_t i = 0; i < out.size(); ++i) transport->fireMessageSent(i, i);
    EXPECT_TRUE(logged(LogLevel::DEBUG, "Sent SSH_MSG_GLOBAL_REQUEST request=tcpip-forward wantReply=false"));
    EXPECT_TRUE(logged(LogLevel::DEBUG, "Sent SSH_MSG_GLOBAL_REQUEST_SUCCESS request=ping@zentrope.dev"));
    EXPECT_TRUE(logged(LogLevel::DEBUG, "Sent SSH_MSG_GLOBAL_REQUEST_FAILURE request=tcpip-forward"));
    // Without want-reply nothing is recorded: a reply finds no request.
    EXPECT_TRUE(protocol->processMessage({81}));
    EXPECT_TRUE(logged(LogLevel::WARN, "Received SSH_MSG_GLOBAL_REQUEST_SUCCESS but there was no request object "
                                       "waiting. Did the request timeout?"));
}

TEST_F(GlobalRequestTest, ReplyCompletesTheWaiterWithItsData) {
    const struct {
        const char* name;
        std::vector<uint8_t> reply;
        bool success;
        std::optional<std::vector<uint8_t>> data;
    } rows[] = {
        {"SuccessWithPort", {81, 0, 0, 0x1f, 0x90}, true, std::vector<uint8_t>{0, 0, 0x1f, 0x90}},
        {"SuccessAlone", {81}, true, std::vector<uint8_t>{}},
        {"Failure", {82}, false, bytes("body")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::size_t before = transport->posted().size();
        auto r = request("tcpip-forward", bytes("body"));
        std::thread waiter = logging([&] { protocol->sendGlobalRequestAndWait(r, 10s); });
        // Replying before the request is posted would drop the reply and leave the sender waiting
        // for its full 10 seconds.
        ASSERT_TRUE(postedCount(before + 1));
        EXPECT_EQ(transport->writeMessage(before),
                  std::vector<uint8_t>(Payload(80).str("tcpip-forward").byte(1).raw("body")));
        EXPECT_TRUE(protocol->processMessage(row.reply));
        waiter.join();
        EXPECT_TRUE(r->isDone());
        EXPECT_EQ(r->isSuccess(), row.success);
        EXPECT_EQ(r->getData(), row.data);
    }
    EXPECT_TRUE(logged(LogLevel::DEBUG, "Sending SSH_MSG_GLOBAL_REQUEST request=tcpip-forward wantReply=true"));
    EXPECT_TRUE(logged(LogLevel::DEBUG, "Received SSH_MSG_GLOBAL_REQUEST_SUCCESS for tcpip-forward"));
    EXPECT_TRUE(logged(LogLevel::DEBUG, "Received SSH_MSG_GLOBAL_REQUEST_FAILURE for tcpip-forward"));
}

TEST_F(GlobalRequestTest, ALateReplyIsMatchedToTheRequestThatGaveUpNotToTheNextOne) {
    // Replies come in the order of the requests: the one that gave up keeps its
    // place, so its late reply cannot answer the request sent after it.
    auto late = request("streamlocal-forward@openssh.com");
    // Nobody answers, so this returns after 20 ms without an exception. The caller learns of the
    // time-out only from isDone() being false.
    protocol->sendGlobalRequestAndWait(late, 20ms);
    EXPECT_FALSE(late->isDone());
    auto next = request("tcpip-forward");
    std::thread waiter = logging([&] { protocol->sendGlobalRequestAndWait(next, 10s); });
    ASSERT_TRUE(postedCount(2));
    EXPECT_TRUE(protocol->processMessage({82})); // the late one's
    EXPECT_TRUE(late->isDone());
    // If the reply had been given to the newest request, this one would now be finished with the
    // other's refusal.
    EXPECT_FALSE(next->isDone());
    EXPECT_TRUE(protocol->processMessage({81, 1, 2})); // the next one's
    waiter.join();
    EXPECT_TRUE(next->isSuccess());
    EXPECT_EQ(next->getData(), std::vector<uint8_t>({1, 2}));
    // With nobody waiting, a reply is dropped with a warning.
    EXPECT_TRUE(protocol->processMessage({81}));
    EXPECT_TRUE(logged(LogLevel::WARN, "Received SSH_MSG_GLOBAL_REQUEST_SUCCESS but there was no request object "
                                       "waiting. Did the request timeout?"));
    EXPECT_TRUE(protocol->processMessage({82}));
    EXPECT_TRUE(logged(LogLevel::WARN, "Received SSH_MSG_GLOBAL_REQUEST_FAILURE but there was no request object "
                                       "waiting. Did the request timeout?"));
}

// A sender that gave up (its time-out here) leaves an undo for a late
// success: it runs once, with the reply's data, where the reply is handled.
// A late refusal, or a reply that came before the sender gave up, runs none.
TEST_F(GlobalRequestTest, ALateSuccessRunsTheUndoOfTheRequestThatGaveUp) {
    std::vector<std::vector<uint8_t>> undone;
    const auto withUndo = [&](const std::string& name) {
        auto r = request(name, bytes("body"));
        // Each run adds the reply's data to the list, so the list shows how often the undo ran as
        // well as what it was given.
        r->setLateSuccess([&](const std::vector<uint8_t>& data) { undone.push_back(data); });
        return r;
    };
    const struct {
        const char* name;
        bool answeredFirst; // the reply comes before the sender gives up
        std::vector<uint8_t> reply;
        std::vector<std::vector<uint8_t>> undone;
    } rows[] = {
        {"LateSuccessWithPort", false, {81, 0, 0, 0x98, 0x5f}, {{0, 0, 0x98, 0x5f}}},
        {"LateSuccessAlone", false, {81}, {{}}},
        {"LateFailure", false, {82}, {}},
        {"SuccessBeforeGivingUp", true, {81}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        undone.clear();
        auto r = withUndo("tcpip-forward");
        if (row.answeredFirst) {
            std::thread waiter = logging([&] { protocol->sendGlobalRequestAndWait(r, 10s); });
            ASSERT_TRUE(eventually([&] { return !sent().empty() && transport->posted().size() > 0; }));
            // Messages from earlier rows already satisfy the wait above, so this request may not
            // be out yet. A reply that finds nothing waiting is dropped and still returns true, so
            // it is given again until the request is done.
            ASSERT_TRUE(eventually([&] { return protocol->processMessage(row.reply) && r->isDone(); }));
            waiter.join();
            EXPECT_FALSE(r->abandon()) << "the reply decided it";
            EXPECT_TRUE(r->isSuccess());
        } else {
            protocol->sendGlobalRequestAndWait(r, 20ms);
            EXPECT_FALSE(r->isDone());
            // A time-out alone leaves the request open; abandon() settles it. It answers true only
            // if no reply came first, and the request then counts as done without success.
            EXPECT_TRUE(r->abandon());
            EXPECT_TRUE(r->isDone());
            EXPECT_FALSE(r->isSuccess());
            EXPECT_TRUE(protocol->processMessage(row.reply));
            EXPECT_FALSE(r->isSuccess()) << "a late reply changes no outcome";
        }
        EXPECT_EQ(undone, row.undone);
        // Once only: a stray second success finds no request at all.
        EXPECT_TRUE(protocol->processMessage({81}));
        EXPECT_EQ(undone, row.undone);
    }
}

// Sending must not be held up while a reply is outstanding. If one request at a time were let
// through, the second would not be posted until the first one's 10 seconds were over.
TEST_F(GlobalRequestTest, AnUnansweredRequestHoldsNoOtherSender) {
    auto first = request("first");
    auto second = request("second");
    std::thread a([&] { protocol->sendGlobalRequestAndWait(first, 10s); });
    ASSERT_TRUE(postedCount(1));
    std::thread b([&] { protocol->sendGlobalRequestAndWait(second, 10s); });
    // The second goes out while the first still waits for its reply.
    ASSERT_TRUE(postedCount(2));
    EXPECT_EQ(transport->writeMessage(1), std::vector<uint8_t>(Payload(80).str("second").byte(1)));
    EXPECT_FALSE(first->isDone());
    // Replies go by position: the first reply is the first request's.
    EXPECT_TRUE(protocol->processMessage({82}));
    a.join();
    EXPECT_TRUE(first->isDone());
    EXPECT_FALSE(first->isSuccess());
    // One reply finishes one request, so the second must go on waiting after the first is refused.
    EXPECT_FALSE(second->isDone());
    EXPECT_TRUE(protocol->processMessage({81}));
    b.join();
    EXPECT_TRUE(second->isDone());
    EXPECT_TRUE(second->isSuccess());
}

TEST_F(GlobalRequestTest, StopFailsEveryWaitingRequestAtOnce) {
    auto one = request("tcpip-forward");
    auto two = request("streamlocal-forward@openssh.com");
    std::thread a = logging([&] { protocol->sendGlobalRequestAndWait(one, 60s); });
    std::thread b = logging([&] { protocol->sendGlobalRequestAndWait(two, 60s); });
    ASSERT_TRUE(postedCount(2));
    protocol->stop();
    // Neither request gets a reply, so only the stop can finish them before their 60 seconds are
    // up.
    ASSERT_TRUE(eventually([&] { return one->isDone() && two->isDone(); }));
    a.join();
    b.join();
    EXPECT_FALSE(one->isSuccess());
    EXPECT_FALSE(two->isSuccess());
}

TEST_F(GlobalRequestTest, StopFailsTheWaitingRequestAtOnce) {
    auto r = request("tcpip-forward");
    std::thread waiter = logging([&] { protocol->sendGlobalRequestAndWait(r, 60s); });
    ASSERT_TRUE(postedCount(1));
    protocol->stop();
    // Released long before its minute is up.
    ASSERT_TRUE(eventually([&] { return r->isDone(); }));
    waiter.join();
    EXPECT_FALSE(r->isSuccess());
    // Once stopped, a new request fails without being sent.
    auto after = request("cancel-tcpip-forward");
    protocol->sendGlobalRequestAndWait(after, 60s);
    EXPECT_TRUE(after->isDone());
    EXPECT_FALSE(after->isSuccess());
    // The count still stands at the one request sent before the stop.
    EXPECT_EQ(transport->posted().size(), 1u);
}

TEST_F(GlobalRequestTest, IncomingRequestsAreAnsweredByNameOnlyWhenAReplyIsWanted) {
    const struct {
        const char* name;
        std::vector<uint8_t> payload;
        std::optional<std::vector<uint8_t>> answer; // none: nothing sent
    } rows[] = {
        {"TcpipForward", Payload(80).str("tcpip-forward").byte(1).str("").u32(0), std::vector<uint8_t>{82}},
        {"TcpipForwardNoReply", Payload(80).str("tcpip-forward").byte(0).str("").u32(0), std::nullopt},
        {"CancelTcpipForward", Payload(80).str("cancel-tcpip-forward").byte(1), std::vector<uint8_t>{82}},
        {"StreamlocalForward", Payload(80).str("streamlocal-forward@openssh.com").byte(1), std::vector<uint8_t>{82}},
        {"CancelStreamlocalForward", Payload(80).str("cancel-streamlocal-forward@openssh.com").byte(1),
         std::vector<uint8_t>{82}},
        {"Ping", Payload(80).str("ping@zentrope.dev").byte(1), std::vector<uint8_t>{81}},
        {"PingEndsAfterName", Payload(80).str("ping@zentrope.dev"), std::vector<uint8_t>{81}},
        {"PingNoReply", Payload(80).str("ping@zentrope.dev").byte(0), std::nullopt},
        {"KeepaliveOpenSsh", Payload(80).str("keepalive@openssh.com").byte(1), std::vector<uint8_t>{82}},
        {"UnknownEndsAfterName", Payload(80).str("x@example.com"), std::vector<uint8_t>{82}},
        {"HostKeysNoReply", Payload(80).str("hostkeys-00@openssh.com").byte(0).u32(3).raw("key"), std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::size_t before = transport->posted().size();
        EXPECT_TRUE(protocol->processMessage(row.payload));
        const auto posted = transport->posted().size();
        if (row.answer) {
            // Exactly one message may be posted. The check ends the test on failure, as the next
            // line would otherwise read a message that does not exist.
            ASSERT_EQ(posted, before + 1);
            EXPECT_EQ(transport->writeMessage(before), *row.answer);
        } else {
            EXPECT_EQ(posted, before);
        }
    }
    EXPECT_TRUE(logged(LogLevel::DEBUG, "Received SSH_MSG_GLOBAL_REQUEST request=ping@zentrope.dev wantReply=true"));
    EXPECT_TRUE(
        logged(LogLevel::DEBUG, "Received SSH_MSG_GLOBAL_REQUEST request=hostkeys-00@openssh.com wantReply=false"));
}

// ---- Keep-alive -------------------------------------------------------------

class KeepAliveTest : public GlobalRequestTest {
protected:
    // An idle time-out of 0 is what turns the ping on, so these tests start from it. The one for a
    // non-zero time-out sets its own value afterwards.
    void SetUp() override {
        GlobalRequestTest::SetUp();
        context->setIdleConnectionTimeoutSeconds(0);
    }
    // The ping is an ordinary global request that wants a reply, so a reply of either kind settles
    // it.
    std::vector<uint8_t> pingPayload() const { return Payload(80).str("ping@zentrope.dev").byte(1); }
};

TEST_F(KeepAliveTest, AnyReplyMeansAlive) {
    testsupport::SettingGuard timeout("zentrope.PingTimeout", "10000");
    const struct {
        const char* name;
        std::vector<uint8_t> reply;
    } rows[] = {{"Success", {81}}, {"Failure", {82}}};
    std::size_t pings = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The success line of the first row would otherwise satisfy the check in the second row.
        capture->clear();
        // The call returns at once and the ping waits elsewhere, which leaves this thread free to
        // process the reply. A false result is expected whether a ping starts or not.
        EXPECT_FALSE(protocol->idle());
        ASSERT_TRUE(postedCount(++pings));
        EXPECT_EQ(transport->writeMessage(pings - 1), pingPayload());
        EXPECT_TRUE(protocol->processMessage(row.reply));
        EXPECT_TRUE(eventuallyLogged(LogLevel::DEBUG, "Remote node successfully responded to the ping."));
    }
    EXPECT_EQ(transport->kills(), 0);
}

TEST_F(KeepAliveTest, NoReplyKillsTheTransportWithoutADisconnect) {
    // The value is in milliseconds, as the error line shows, and short so that the time-out really
    // runs out here. The tests that answer the ping set 10000 instead, so a slow machine does not
    // kill the transport.
    testsupport::SettingGuard timeout("zentrope.PingTimeout", "200");
    EXPECT_FALSE(protocol->idle());
    ASSERT_TRUE(eventually([&] { return transport->kills() == 1; }));
    EXPECT_TRUE(logged(LogLevel::ERROR, "Remote node did not respond to the ping within the timeout period 200ms!"));
    EXPECT_TRUE(transport->disconnects().empty());
    // The one message is the ping itself: nothing further is sent to a peer that does not answer.
    EXPECT_EQ(transport->posted().size(), 1u);
}

TEST_F(KeepAliveTest, ATickDuringAPingQueuesTheNextBehindIt) {
    testsupport::SettingGuard timeout("zentrope.PingTimeout", "10000");
    EXPECT_FALSE(protocol->idle());
    ASSERT_TRUE(postedCount(1));
    EXPECT_FALSE(protocol->idle());
    // Gives a second ping time to go out if it did not wait its turn, since the absence of a
    // message can only be seen after a while.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(transport->posted().size(), 1u);
    // The refusal ends the first ping, and only that lets the queued one go.
    EXPECT_TRUE(protocol->processMessage({82}));
    ASSERT_TRUE(postedCount(2));
    EXPECT_EQ(transport->writeMessage(1), pingPayload());
    EXPECT_TRUE(protocol->processMessage({81}));
    EXPECT_TRUE(eventually([&] {
        const auto debug = lines(LogLevel::DEBUG);
        return std::count(debug.begin(), debug.end(), "Remote node successfully responded to the ping.") == 2;
    }));
    EXPECT_EQ(transport->kills(), 0);
}

TEST_F(KeepAliveTest, NoPingUnlessTheIdleTimeoutIsZero) {
    context->setIdleConnectionTimeoutSeconds(600);
    EXPECT_FALSE(protocol->idle());
    // No task was queued at all, so the next check does not just come too early to see a ping.
    EXPECT_FALSE(protocol->isQueueRunning(common::ssh::ExecutorOperationSupport::EXECUTOR_OPERATION_SUPPORT_CALLBACKS));
    EXPECT_TRUE(transport->posted().empty());
}

TEST_F(KeepAliveTest, StopEndsAWaitingPingQuietly) {
    testsupport::SettingGuard timeout("zentrope.PingTimeout", "60000");
    EXPECT_FALSE(protocol->idle());
    ASSERT_TRUE(postedCount(1));
    protocol->stop();
    // The queue must be idle before the next checks, or they could pass simply because the ping
    // had not yet come to its end. A stop is neither a time-out nor an answer, so it causes no
    // kill and no success line.
    EXPECT_TRUE(eventually(
        [&] { return !protocol->isQueueRunning(common::ssh::ExecutorOperationSupport::EXECUTOR_OPERATION_SUPPORT_CALLBACKS); }));
    EXPECT_EQ(transport->kills(), 0);
    EXPECT_FALSE(logged(LogLevel::DEBUG, "Remote node successfully responded to the ping."));
}

} // namespace
} // namespace connection_test
