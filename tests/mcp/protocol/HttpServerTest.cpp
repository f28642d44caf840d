#include "mcp/protocol/HttpServer.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../../common/util/TestTime.hpp"
#include "HttpTestSocket.hpp"

namespace mcp::protocol {
namespace {

using namespace std::chrono_literals;
using testing::RawSocket;

std::string post(const std::string& body, const std::string& path = "/echo") {
    return "POST " + path + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// Waits on a condition the server changes; false when it never holds.
template <class Predicate>
bool eventually(Predicate holds, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!holds()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// More than loopback's socket buffers hold on both sides together.
constexpr std::size_t kLargeBytes = std::size_t{32} << 20;

class HttpServerTest : public ::testing::Test {
protected:
    void start(HttpServer::Limits limits = {}) {
        http = std::make_unique<HttpServer>(limits);
        // The body back, after the time its first byte asks for (digits: tenths of a second).
        http->handle("/echo", [this](const HttpRequest& request, HttpResponse& response) {
            ++handled;
            if (!request.body.empty() && std::isdigit(static_cast<unsigned char>(request.body[0])))
                std::this_thread::sleep_for(std::chrono::milliseconds(100 * (request.body[0] - '0')));
            response.setContent(request.method + " " + request.target + " " + request.body, "text/plain");
        });
        http->handle("/large", [](const HttpRequest&, HttpResponse& response) {
            response.setContent(std::string(kLargeBytes, 'x'), "text/plain");
        });
        http->handle("/stream", [this](const HttpRequest&, HttpResponse& response) {
            auto stream = std::make_shared<HttpStream>([this] { ++streamsClosed; });
            stream->send("first\n");
            {
                std::scoped_lock lock(mutex);
                streams.push_back(stream);
            }
            response.setHeader("Content-Type", "text/event-stream");
            response.stream = std::move(stream);
        });
        // Returns once `together` handlers are inside at the same time, or after 10 s.
        http->handle("/together", [this](const HttpRequest&, HttpResponse& response) {
            std::unique_lock lock(mutex);
            ++inside;
            arrived.notify_all();
            const bool met = arrived.wait_for(lock, 10s, [this] { return inside >= together; });
            response.setContent(met ? "met" : "alone", "text/plain");
        });
        // Held until release(), or for 30 s.
        http->handle("/held", [this](const HttpRequest&, HttpResponse& response) {
            std::unique_lock lock(mutex);
            ++held;
            arrived.wait_for(lock, 30s, [this] { return released; });
            response.setContent("released", "text/plain");
        });
        http->setFilter([this](const HttpRequest& head, HttpResponse& response) {
            ++filtered;
            if (head.header("X-Refuse").empty()) return true;
            response.status = 401;
            response.setContent("Unauthorized", "text/plain");
            return false;
        });
        port = http->bind("127.0.0.1", 0);
        http->start();
    }

    void TearDown() override {
        release(); // a held handler would keep stop() waiting
        if (http) http->stop();
    }

    // A plain request on a new connection still gets its answer.
    void expectServing() {
        RawSocket client(port);
        ASSERT_TRUE(client.send(post("ok")));
        const auto response = client.readResponse();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->body, "POST /echo ok");
    }

    void release() {
        {
            std::scoped_lock lock(mutex);
            released = true;
        }
        arrived.notify_all();
    }

    std::shared_ptr<HttpStream> stream(std::size_t index) {
        std::scoped_lock lock(mutex);
        return index < streams.size() ? streams[index] : nullptr;
    }

    std::unique_ptr<HttpServer> http;
    int port = 0;
    std::atomic<int> handled{0};
    std::atomic<int> filtered{0};
    std::atomic<int> streamsClosed{0};
    std::mutex mutex;
    std::condition_variable arrived;
    int inside = 0;   // guarded by mutex
    int together = 0; // set before the requests
    int held = 0;     // guarded by mutex
    bool released = false; // guarded by mutex
    std::vector<std::shared_ptr<HttpStream>> streams;
};

TEST_F(HttpServerTest, HostileRequestsAreRefusedAndTheConnectionCloses) {
    HttpServer::Limits limits;
    limits.maxBodyBytes = 4096;
    start(limits);
    const std::string chunk(1000, 'x');
    std::string chunked = "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 5; ++i) chunked += "3e8\r\n" + chunk + "\r\n"; // 5000 bytes in all
    chunked += "0\r\n\r\n";
    std::string manyHeaders = "POST /echo HTTP/1.1\r\nHost: h\r\n";
    while (manyHeaders.size() < 70 * 1024) manyHeaders += "X-Filler: " + std::string(100, 'a') + "\r\n";
    manyHeaders += "Content-Length: 0\r\n\r\n";
    const struct {
        const char* name;
        std::string request;
        int status;
        bool headRefused; // refused before the filter sees it
    } cases[] = {
        {"HeadOver64KiB", manyHeaders, 431, true},
        {"LongRequestLine", "GET /echo?" + std::string(70 * 1024, 'q') + " HTTP/1.1\r\n\r\n", 431, true},
        {"ChunkedBodyOverLimit", chunked, 413, false},
        {"DeclaredBodyOverLimit", "POST /echo HTTP/1.1\r\nContent-Length: 4097\r\n\r\n", 413, true},
        {"DifferingLengths", "POST /echo HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc", 400, true},
        {"LengthThenChunked",
         "POST /echo HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400, true},
        {"ChunkedThenLength",
         "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400, true},
        {"OtherCodingWithLength",
         "POST /echo HTTP/1.1\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc", 400, true},
        {"UndelimitedCoding", "POST /echo HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nabc", 400, true},
        {"BareLineFeeds", "GET /echo HTTP/1.1\nHost: h\n\n", 400, true},
        {"NotHttp", "HELLO\r\n\r\n", 400, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int filteredBefore = filtered.load();
        RawSocket client(port);
        client.send(c.request);
        const auto response = client.readResponse();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, c.status);
        EXPECT_NE(response->header("Connection").find("close"), std::string::npos);
        EXPECT_TRUE(client.waitClosed(5s));
        if (c.headRefused) {
            EXPECT_EQ(filtered.load(), filteredBefore);
        }
        EXPECT_EQ(handled.load(), 0);
        expectServing();
        handled = 0;
    }
}

TEST_F(HttpServerTest, EqualRepeatedLengthsAndChunkedBodiesWithinTheLimitAreServed) {
    start();
    const struct {
        const char* name;
        const char* request;
        const char* body;
    } cases[] = {
        {"SameLengthTwice", "POST /echo HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc", "POST /echo abc"},
        {"Chunked", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n1\r\nc\r\n0\r\n\r\n",
         "POST /echo abc"},
        {"QueryIgnoredForTheRoute", "GET /echo?a=b HTTP/1.1\r\n\r\n", "GET /echo?a=b "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawSocket client(port);
        client.send(c.request);
        const auto response = client.readResponse();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->body, c.body);
    }
    RawSocket client(port);
    client.send("GET /elsewhere HTTP/1.1\r\n\r\n");
    const auto missing = client.readResponse();
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
}

TEST_F(HttpServerTest, FilterRefusalIsSentAndTheBodyNeverRead) {
    start();
    RawSocket client(port);
    // The body would be a second request if anyone parsed it.
    const std::string hidden = post("smuggled");
    client.send("POST /echo HTTP/1.1\r\nX-Refuse: 1\r\nContent-Length: " + std::to_string(hidden.size()) + "\r\n\r\n" +
                hidden);
    const auto response = client.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 401);
    EXPECT_EQ(response->body, "Unauthorized");
    EXPECT_TRUE(client.waitClosed(5s));
    EXPECT_EQ(handled.load(), 0);
}

TEST_F(HttpServerTest, ExpectContinueGetsAnInterimAnswer) {
    start();
    RawSocket client(port);
    client.send("POST /echo HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
    EXPECT_NE(client.readSome(5s).find("HTTP/1.1 100 Continue"), std::string::npos);
    client.send("hi");
    const auto response = client.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "POST /echo hi");
}

TEST_F(HttpServerTest, PipelinedRequestsAreAnsweredInOrder) {
    start();
    RawSocket client(port);
    client.send(post("3slow") + post("0fast")); // the first takes longest
    for (const char* expected : {"POST /echo 3slow", "POST /echo 0fast"}) {
        const auto response = client.readResponse();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body, expected);
    }
    std::string hundred;
    for (int i = 0; i < 100; ++i) hundred += post("call" + std::to_string(i));
    client.send(hundred);
    for (int i = 0; i < 100; ++i) {
        const auto response = client.readResponse();
        ASSERT_TRUE(response) << i;
        EXPECT_EQ(response->body, "POST /echo call" + std::to_string(i));
    }
}

TEST_F(HttpServerTest, SlowAndIdleConnectionsAreClosed) {
    HttpServer::Limits limits;
    limits.headTimeout = 300ms;
    limits.idleTimeout = 300ms;
    start(limits);
    RawSocket trickling(port);
    trickling.send("POST /echo HTTP/1.1\r\nHost: h\r\n"); // never finished
    RawSocket silent(port);
    RawSocket kept(port);
    kept.send(post("once"));
    ASSERT_TRUE(kept.readResponse());
    for (RawSocket* client : {&trickling, &silent, &kept}) EXPECT_TRUE(client->waitClosed(10s));
    EXPECT_EQ(handled.load(), 1);
    expectServing();
}

// An answer whose socket takes nothing for the send time-out is dropped with
// its connection, and what it held is freed; a slow reader that keeps taking
// gets it whole, however long that lasts; other clients are served throughout.
TEST_F(HttpServerTest, AnswersNobodyReadsAreDroppedAfterTheSendTimeout) {
    HttpServer::Limits limits;
    limits.sendTimeout = 500ms;
    start(limits);
    const std::string request = "GET /large HTTP/1.1\r\nHost: h\r\n\r\n";
    {
        RawSocket stalled(port);
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_TRUE(stalled.send(request));
        ASSERT_TRUE(eventually([&] { return http->queuedBytes() == kLargeBytes; }));
        expectServing();
        ASSERT_TRUE(eventually([&] { return http->queuedBytes() == 0 && http->connectionCount() == 0; }));
        EXPECT_GE(std::chrono::steady_clock::now() - sent, limits.sendTimeout);
        std::size_t got = 0;
        for (std::string piece; !(piece = stalled.readSome(1s)).empty();) got += piece.size();
        EXPECT_LT(got, kLargeBytes) << "the rest of the answer was dropped";
        EXPECT_TRUE(stalled.waitClosed(5s));
    }

    RawSocket slow(port);
    ASSERT_TRUE(slow.send(request));
    std::size_t got = 0;
    const auto started = std::chrono::steady_clock::now();
    while (got < kLargeBytes) {
        // A quarter of the answer, then a pause shorter than the time-out.
        for (const std::size_t until = std::min(got + kLargeBytes / 4, kLargeBytes); got < until;) {
            const std::string piece = slow.readSome(2s);
            ASSERT_FALSE(piece.empty()) << "closed after " << got << " bytes";
            got += piece.size();
        }
        std::this_thread::sleep_for(300ms);
    }
    EXPECT_GT(std::chrono::steady_clock::now() - started, limits.sendTimeout) << "the answer took longer than the time-out";
    EXPECT_TRUE(eventually([&] { return http->queuedBytes() == 0; }));
    expectServing();
}

// The send time-out runs only while bytes wait: a quiet stream stays open.
TEST_F(HttpServerTest, AQuietStreamOutlivesTheSendTimeout) {
    HttpServer::Limits limits;
    limits.sendTimeout = 300ms;
    start(limits);
    RawSocket client(port);
    client.send("GET /stream HTTP/1.1\r\nHost: h\r\n\r\n");
    std::string text;
    ASSERT_TRUE(eventually([&] { return (text += client.readSome(20ms)).find("first\n") != std::string::npos; }));
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(stream(0)->send("later\n"));
    ASSERT_TRUE(eventually([&] { return (text += client.readSome(20ms)).find("later\n") != std::string::npos; }));
    EXPECT_EQ(streamsClosed.load(), 0);
    EXPECT_TRUE(eventually([&] { return http->queuedBytes() == 0; })); // the write's end follows the client's read
}

TEST_F(HttpServerTest, ConnectionsBeyondTheLimitAreClosedAtOnce) {
    HttpServer::Limits limits;
    limits.maxConnections = 2;
    start(limits);
    auto first = std::make_unique<RawSocket>(port);
    RawSocket second(port);
    ASSERT_TRUE(eventually([&] { return http->connectionCount() == 2; }));
    RawSocket third(port);
    EXPECT_TRUE(third.waitClosed(5s));
    second.send(post("still"));
    ASSERT_TRUE(second.readResponse());

    first.reset();
    ASSERT_TRUE(eventually([&] { return http->connectionCount() == 1; }));
    expectServing();
}

TEST_F(HttpServerTest, StreamsHoldNoWorkerAndEndCleanly) {
    start();
    constexpr int kStreams = 50;
    std::vector<std::unique_ptr<RawSocket>> clients;
    for (int i = 0; i < kStreams; ++i) { // one after the other: a worker is free again each time
        clients.push_back(std::make_unique<RawSocket>(port));
        clients.back()->send("GET /stream HTTP/1.1\r\nHost: h\r\n\r\n");
        std::string text;
        ASSERT_TRUE(eventually([&] { return (text += clients.back()->readSome(20ms)).find("first\n") != std::string::npos; }));
        EXPECT_NE(text.find("Transfer-Encoding: chunked"), std::string::npos);
    }
    // The open streams hold none of the workers: one each would make 50. The 8
    // made at the start are enough, but on a loaded machine a request may find
    // them all between tasks, not yet idle again, and get a new one.
    EXPECT_LE(http->liveWorkerCount(), 16u);
    expectServing();

    ASSERT_TRUE(stream(0)->send("event\n"));
    std::string text;
    ASSERT_TRUE(eventually([&] { return (text += clients[0]->readSome(50ms)).find("event\n") != std::string::npos; }));
    stream(0)->end();
    EXPECT_TRUE(clients[0]->waitClosed(5s));
    EXPECT_TRUE(eventually([&] { return streamsClosed.load() == 1; }));
    EXPECT_FALSE(stream(0)->send("late"));

    clients[1].reset(); // the client goes: the stream learns of it
    EXPECT_TRUE(eventually([&] { return streamsClosed.load() == 2; }));

    http->stop(); // the rest end with the server
    EXPECT_EQ(streamsClosed.load(), kStreams);
    EXPECT_TRUE(clients[2]->waitClosed(5s));
}

// Blocking handlers get workers beyond the first few; once idle those end, so
// a burst costs no threads, stacks or cached blocks for good, and fresh ones
// stand in for the first few.
TEST_F(HttpServerTest, BlockingHandlersGetMoreWorkersThanTheFirstFewUntilIdle) {
    start();
    together = 20; // beyond the workers there from the start
    std::vector<std::unique_ptr<RawSocket>> clients;
    for (int i = 0; i < together; ++i) {
        clients.push_back(std::make_unique<RawSocket>(port));
        clients.back()->send("GET /together HTTP/1.1\r\n\r\n");
    }
    for (auto& client : clients) {
        const auto response = client->readResponse(20s);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body, "met");
    }
    EXPECT_GE(http->workerCount(), 20u);
    // The twenty went idle at moments apart on a loaded machine, so they may
    // retire over more than one pass, each making fresh ones up to eight: eight
    // live can be seen before the last retired. Every one of them retires.
    EXPECT_TRUE(eventually([&] { return http->liveWorkerCount() == 8 && http->workerCount() >= 28u; },
                           testsupport::scaled(20s)))
        << http->liveWorkerCount() << " live, " << http->workerCount() << " made: eight fresh ones";
    expectServing();
}

// A burst of blocking requests while quick ones keep coming: a worker that
// comes free between two quick requests may take a blocked one's task before
// the thread made for it starts. That thread, finding nothing, ends: once the
// quick workers have retired, one worker is left per blocked request, not a
// spare for each such race for as long as the requests block.
TEST_F(HttpServerTest, ABurstOfBlockingRequestsBesideQuickOnesLeavesOneWorkerEach) {
    start();
    constexpr int kHeld = 60;
    std::atomic<bool> quick{true};
    std::atomic<long> quickAnswers{0};
    std::vector<std::thread> quickClients;
    for (int i = 0; i < 6; ++i) {
        quickClients.emplace_back([&] {
            RawSocket client(port);
            while (quick.load() && client.send(post("q")) && client.readResponse()) ++quickAnswers;
        });
    }
    ASSERT_TRUE(eventually([&] { return quickAnswers.load() > 100; }));
    std::vector<std::unique_ptr<RawSocket>> clients;
    for (int i = 0; i < kHeld; ++i) {
        clients.push_back(std::make_unique<RawSocket>(port));
        ASSERT_TRUE(clients.back()->send("GET /held HTTP/1.1\r\nHost: h\r\n\r\n"));
    }
    ASSERT_TRUE(eventually([&] {
        std::scoped_lock lock(mutex);
        return held == kHeld;
    }, 30s));
    quick.store(false);
    for (auto& client : quickClients) client.join();
    EXPECT_TRUE(eventually([&] { return http->liveWorkerCount() == kHeld; }, 30s)) << http->liveWorkerCount();

    release();
    for (auto& client : clients) {
        const auto response = client->readResponse(30s);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body, "released");
    }
    expectServing();
}

// Bursts of quick requests beside a few slow ones hand work to idle, busy and
// newly woken workers in every order: none may be lost or answered twice.
TEST_F(HttpServerTest, EveryRequestOfManyClientsAtOnceIsAnswered) {
    start();
    constexpr int kClients = 24;
    constexpr int kRequests = 60;
    std::atomic<int> answered{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            RawSocket client(port);
            for (int i = 0; i < kRequests; ++i) {
                // Now and then a request that holds its worker a tenth of a second.
                const std::string body = (i % 20 == c % 20 ? "1-" : "q-") + std::to_string(c) + "-" + std::to_string(i);
                if (!client.send(post(body))) return;
                const auto response = client.readResponse(20s);
                if (!response) return;
                if (response->status != 200 || response->body != "POST /echo " + body) ++wrong;
                ++answered;
            }
        });
    }
    for (auto& client : clients) client.join();
    EXPECT_EQ(answered.load(), kClients * kRequests);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(handled.load(), kClients * kRequests);
}

TEST_F(HttpServerTest, StopIsSafeTwiceAndFromTwoThreads) {
    start();
    expectServing();
    std::thread other([this] { http->stop(); });
    http->stop();
    other.join();
    http->stop();
    EXPECT_FALSE(http->isRunning());
    http->waitUntilStopped(); // returns at once
}

TEST(HttpServerBindTest, APortInUseFailsWithTheReason) {
    HttpServer first;
    const int port = first.bind("127.0.0.1", 0);
    HttpServer second;
    try {
        second.bind("127.0.0.1", port);
        FAIL() << "bound a port in use";
    } catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find("Cannot bind the HTTP server to 127.0.0.1:" + std::to_string(port)),
                  std::string::npos);
    }
}

} // namespace
} // namespace mcp::protocol
