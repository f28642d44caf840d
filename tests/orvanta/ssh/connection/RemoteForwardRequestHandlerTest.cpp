// The remote-forward handlers over the fake transport: the four request
// bodies, the bound port from the reply or the request, the refusal texts, an
// unreadable reply, the handles and their cancel.
#include "client/DefaultRemoteForwardRequestHandler.hpp"
#include "client/UnixDomainSocketRemoteForwardRequestHandler.hpp"

#include "common/forwarding/ForwardingHandle.hpp"
#include "common/forwarding/ForwardingRequest.hpp"
#include "common/ssh/SshException.hpp"
#include "common/util/Errors.hpp"
#include "orvanta/ssh/connection/ConnectionTestSupport.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace connection_test {
namespace {

using common::forwarding::ForwardingHandle;
using common::forwarding::ForwardingRequest;
using common::logger::LogLevel;
using common::ssh::SshException;
using Type = ForwardingRequest::ForwardingType;
using Bytes = std::vector<uint8_t>;

std::shared_ptr<const ForwardingRequest> tcpAt(const std::string& address, int32_t port) {
    return ForwardingRequest::ForwardingRequestBuilder().withBindAddress(address).withBindPort(port).withDestination(
        "127.0.0.1", 8000).build();
}

// No protocol is set here: the two paths alone decide that the unix handler takes the request and
// the TCP handler does not.
std::shared_ptr<const ForwardingRequest> unixAt(const std::string& path) {
    return ForwardingRequest::ForwardingRequestBuilder().withBindPath(path).withDestinationPath("/run/app.sock").build();
}

// The fixture plays the server. A handler call blocks until its global request is answered, so
// exchange() runs it on a thread of its own while the test thread reads the posted message and
// feeds the reply into protocol.
class RemoteForwardRequestHandlerTest : public ConnectionFixture {
protected:
    // sent stays empty when the call posted nothing in time, and error stays null when the call
    // returned normally.
    struct Exchange {
        Bytes sent;                 // the GLOBAL_REQUEST payload
        std::exception_ptr error;   // what the call raised
    };

    // Runs the call on a thread, answers its request with the reply and waits for it.
    Exchange exchange(const std::function<void()>& call, const Bytes& reply) {
        Exchange out;
        // Counted before the thread starts, so that index before is the call's own message,
        // whatever earlier exchanges have posted. With three messages already there, the new
        // request is message 3.
        const std::size_t before = transport->posted().size();
        std::thread caller = logging([&] {
            try {
                call();
            } catch (...) {
                // An exception that leaves a thread function ends the process, so it is carried
                // out through out.error.
                out.error = std::current_exception();
            }
        });
        // When no request shows up, no reply is delivered either. An answer without a request to
        // match would prove nothing.
        if (eventually([&] { return transport->posted().size() > before; })) {
            // Read before the reply goes in, so the message is the request and not something the
            // reply set off.
            out.sent = transport->writeMessage(before);
            protocol->processMessage(reply);
        }
        // The join comes before out is returned: the thread writes out.error and the call refers
        // to locals of the test, so neither may still be in use afterwards.
        caller.join();
        return out;
    }
    static std::string message(const std::exception_ptr& error) { return common::util::messageOf(error).value_or(""); }
    // Gives the reason of an SshException, or -1 for an exception of another type, which then
    // fails the comparison in the test. The pointer must not be null, since rethrow_exception
    // needs an exception to throw.
    static int32_t reason(const std::exception_ptr& error) {
        try {
            std::rethrow_exception(error);
        } catch (const SshException& e) {
            return e.getReason();
        } catch (...) {
        }
        return -1;
    }

    std::shared_ptr<client::DefaultRemoteForwardRequestHandler> tcp =
        std::make_shared<client::DefaultRemoteForwardRequestHandler>();
    std::shared_ptr<client::UnixDomainSocketRemoteForwardRequestHandler> unix =
        std::make_shared<client::UnixDomainSocketRemoteForwardRequestHandler>();
};

// Each handler is asked about both kinds of request, so one that accepted everything would fail
// here as well as one that refused its own kind.
TEST_F(RemoteForwardRequestHandlerTest, EachHandlerTakesOnlyItsProtocol) {
    EXPECT_TRUE(tcp->isHandled(*tcpAt("127.0.0.1", 0), *protocol));
    EXPECT_FALSE(tcp->isHandled(*unixAt("/tmp/r.sock"), *protocol));
    EXPECT_TRUE(unix->isHandled(*unixAt("/tmp/r.sock"), *protocol));
    EXPECT_FALSE(unix->isHandled(*tcpAt("127.0.0.1", 0), *protocol));
}

TEST_F(RemoteForwardRequestHandlerTest, TcpForwardTakesTheBoundPortAndCancelsWithIt) {
    // Message 81 is the success reply. With a port in it that port is the bound one, so 0 asked
    // and 39007 replied gives 39007. Without one the asked port stands, so 0 stays 0 and 8080
    // stays 8080.
    const struct {
        const char* name;
        int32_t asked;
        Bytes reply;
        int32_t bound;
    } rows[] = {
        {"PortFromTheReply", 0, Payload(81).u32(39007), 39007},
        {"ReplyWithoutDataKeepsZero", 0, {81}, 0},
        {"ReplyWithoutDataKeepsTheAskedPort", 8080, {81}, 8080},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::shared_ptr<ForwardingHandle> handle;
        const auto request = tcpAt("127.0.0.1", row.asked);
        // The handle is assigned on the caller's thread and read only after exchange() has joined
        // it.
        const auto start = exchange([&] { handle = tcp->startRemoteForward(request, protocol, {}); }, row.reply);
        ASSERT_EQ(start.error, nullptr) << message(start.error);
        // The body is message 80, the request name, the want-reply byte set to 1, the bind address
        // and the asked port. In the first row that port is still 0, as the server has not chosen
        // one yet.
        EXPECT_EQ(start.sent, Bytes(Payload(80).str("tcpip-forward").byte(1).str("127.0.0.1").u32(row.asked)));
        EXPECT_EQ(handle->boundPort(), row.bound);
        EXPECT_EQ(handle->boundPath(), std::nullopt);
        EXPECT_EQ(handle->type(), Type::REMOTE);
        // Compares the pointers: the handle keeps the very request it was started with, not an
        // equal copy.
        EXPECT_EQ(handle->request(), request);
        // The request's text still has the asked port. The bound one is added at the end, so the
        // first row ends in "= 39007" although 0 was asked.
        EXPECT_EQ(handle->toString(), "{REMOTE} : " + request->toString() + " = " + std::to_string(row.bound));
        EXPECT_TRUE(logged(LogLevel::INFO, "Remote forwarding is now active on remote interface " + request->toString()));

        const auto stop = exchange([&] { handle->close(); }, {81});
        ASSERT_EQ(stop.error, nullptr) << message(stop.error);
        // The cancel names the bound port and not the asked one, because that is how the server
        // knows the forward. In the first row 0 was asked and 39007 is cancelled.
        EXPECT_EQ(stop.sent, Bytes(Payload(80).str("cancel-tcpip-forward").byte(1).str("127.0.0.1").u32(row.bound)));
        EXPECT_TRUE(logged(LogLevel::INFO,
                           "Remote forwarding cancelled on remote interface 127.0.0.1:" + std::to_string(row.bound)));
    }
}

TEST_F(RemoteForwardRequestHandlerTest, UnixForwardSendsItsPath) {
    std::shared_ptr<ForwardingHandle> handle;
    const auto request = unixAt("/tmp/r.sock");
    const auto start = exchange([&] { handle = unix->startRemoteForward(request, protocol, {}); }, {81});
    ASSERT_EQ(start.error, nullptr) << message(start.error);
    // A path is all that follows the want-reply byte. A port after it would make the payloads
    // differ.
    EXPECT_EQ(start.sent, Bytes(Payload(80).str("streamlocal-forward@openssh.com").byte(1).str("/tmp/r.sock")));
    EXPECT_EQ(handle->boundPath(), "/tmp/r.sock");
    // A unix forward has no port at all, which is not the same as the port 0 that a TCP forward
    // can report.
    EXPECT_EQ(handle->boundPort(), std::nullopt);
    EXPECT_EQ(handle->toString(), "{REMOTE} : [UDS] /tmp/r.sock -> /run/app.sock");
    EXPECT_TRUE(logged(LogLevel::INFO, "Remote domain socket forwarding is now active on remote interface /tmp/r.sock "
                                       "forwarding to /run/app.sock"));
    const auto stop = exchange([&] { handle->close(); }, {81});
    ASSERT_EQ(stop.error, nullptr) << message(stop.error);
    EXPECT_EQ(stop.sent, Bytes(Payload(80).str("cancel-streamlocal-forward@openssh.com").byte(1).str("/tmp/r.sock")));
    EXPECT_TRUE(logged(LogLevel::INFO, "Remote domain socket forwarding cancelled on remote interface /tmp/r.sock"));
}

// Message 82 is the server's refusal. The two cancel rows call stopRemoteForward without a forward
// started before, so the cancel needs nothing but its arguments to send its request and to word
// its error.
TEST_F(RemoteForwardRequestHandlerTest, RefusalsAndUnreadableReplies) {
    // The calls are kept as functions, so that starts and cancels of both handlers can share one
    // table. A null text marks the row whose wording is left open.
    const struct {
        const char* name;
        std::function<void()> call;
        Bytes reply;
        int32_t reason;
        const char* text;
    } rows[] = {
        {"TcpRefused", [&] { tcp->startRemoteForward(tcpAt("127.0.0.1", 2022), protocol, {}); }, {82},
         SshException::FORWARDING_ERROR, "Remote forwarding on interface 127.0.0.1:2022 failed"},
        {"UnixRefused", [&] { unix->startRemoteForward(unixAt("/tmp/r.sock"), protocol, {}); }, {82},
         SshException::FORWARDING_ERROR, "Remote domain socket forwarding on interface /tmp/r.sock failed"},
        {"TcpCancelRefused", [&] { tcp->stopRemoteForward("127.0.0.1", 39007, "127.0.0.1", 8000, *protocol); }, {82},
         SshException::FORWARDING_ERROR, "Cancel remote forwarding on interface 127.0.0.1:39007 failed"},
        {"UnixCancelRefused", [&] { unix->stopRemoteForward("/tmp/r.sock", 0, "/run/app.sock", 0, *protocol); }, {82},
         SshException::FORWARDING_ERROR, "Cancel remote domain socket forwarding on interface /tmp/r.sock failed"},
        // Two bytes where a port should be: the reader's own words, reason 5.
        {"ShortPort", [&] { tcp->startRemoteForward(tcpAt("127.0.0.1", 0), protocol, {}); }, {81, 0, 1},
         SshException::INTERNAL_ERROR, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto out = exchange(row.call, row.reply);
        // Has to stop the test here, since reason() below rethrows the pointer.
        ASSERT_NE(out.error, nullptr);
        EXPECT_EQ(reason(out.error), row.reason);
        if (row.text) {
            EXPECT_EQ(message(out.error), row.text);
        } else {
            // Only a text of some kind is required, because the words come from the reader and not
            // from the handler.
            EXPECT_FALSE(message(out.error).empty());
        }
    }
}

TEST_F(RemoteForwardRequestHandlerTest, ARefusedCancelFailsTheClose) {
    std::shared_ptr<ForwardingHandle> handle;
    // Port 0 is asked and 41000 bound, so the error checked below shows which of the two the
    // cancel used.
    ASSERT_EQ(exchange([&] { handle = tcp->startRemoteForward(tcpAt("127.0.0.1", 0), protocol, {}); },
                       Payload(81).u32(41000))
                  .error,
              nullptr);
    const auto stop = exchange([&] { handle->close(); }, {82});
    ASSERT_NE(stop.error, nullptr);
    try {
        // The pointer is known not to be null, so this throws for certain. A type other than
        // IOException leaves the test body, and gtest reports that as a failure.
        std::rethrow_exception(stop.error);
    } catch (const common::util::IOException& error) {
        EXPECT_STREQ(error.what(), "Failed to close remote forward.");
        // The close has a fixed text of its own, and the handler's refusal, with the bound port in
        // it, is kept as the cause.
        EXPECT_EQ(message(common::util::causeOf(error)), "Cancel remote forwarding on interface 127.0.0.1:41000 failed");
    }
    // Every close asks again.
    EXPECT_EQ(exchange([&] { handle->close(); }, {81}).error, nullptr);
}

TEST_F(RemoteForwardRequestHandlerTest, AnEndedConnectionAnswersNothing) {
    protocol->stop();
    // Counted after the stop, so that anything the stop itself posts is left out of the comparison
    // at the end.
    const std::size_t before = transport->posted().size();
    try {
        // Called on the test's own thread, without exchange(): the call must fail by itself, as
        // nobody will answer it.
        tcp->startRemoteForward(tcpAt("127.0.0.1", 0), protocol, {});
        ADD_FAILURE() << "started on an ended connection";
    } catch (const SshException& error) {
        EXPECT_STREQ(error.what(), "Remote forwarding on interface 127.0.0.1:0 failed");
        EXPECT_EQ(error.getReason(), SshException::FORWARDING_ERROR);
    }
    // The request was not even sent. The failure has the same text and reason as a refusal by the
    // server.
    EXPECT_EQ(transport->posted().size(), before);
}

} // namespace
} // namespace connection_test
