// The channels the peer opens for a remote forward, with the test as the SSH
// peer: which attached forward an open matches, the policy's refusal, the
// open's failures with their reasons, an in-progress connect answered later,
// a second connect completion, and a socket the engine cannot register.
#include "orvanta/ssh/RemoteForwardingChannel.hpp"
#include "orvanta/ssh/UnixDomainSocketRemoteForwardingChannel.hpp"

#include "ChannelTestSupport.hpp"
#include "common/forwarding/ForwardingHandle.hpp"
#include "common/forwarding/ForwardingPolicy.hpp"
#include "common/forwarding/ForwardingRequest.hpp"
#include "common/util/ThreadChecks.hpp"
#include "common/util/UniqueFd.hpp"
#include "orvanta/nio/SshEngine.hpp"
#include "peers/PeerSupport.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

namespace channel_test {
namespace {

using common::forwarding::ForwardingHandle;
using common::forwarding::ForwardingPolicy;
using common::forwarding::ForwardingRequest;
using common::logger::LogLevel;
using common::util::ThreadChecks;
using common::util::UniqueFd;

using Forwards = std::vector<std::shared_ptr<ForwardingHandle>>;

// A remote forward as the manager would have attached it.
class FakeHandle final : public ForwardingHandle {
public:
    // The bound port is passed beside the request because the two can differ: it may be absent
    // while the request's bind port is 0.
    FakeHandle(std::shared_ptr<const ForwardingRequest> request, std::optional<int32_t> port)
        : request_(std::move(request)), port_(port) {}
    std::string toString() const override { return request_->toString(); }
    std::optional<std::string> boundPath() const override { return request_->getBindPath(); }
    std::optional<int32_t> boundPort() const override { return port_; }
    void close(bool) override {}
    const std::shared_ptr<const ForwardingRequest>& request() const override { return request_; }
    ForwardingRequest::ForwardingType type() const override { return ForwardingRequest::ForwardingType::REMOTE; }

private:
    const std::shared_ptr<const ForwardingRequest> request_;
    const std::optional<int32_t> port_;
};

// Without a bound port the request is built with bind port 0, but the handle still reports none.
// The matching test needs exactly that difference.
std::shared_ptr<ForwardingHandle> tcpForward(const std::string& bind, std::optional<int32_t> bound,
                                             const std::string& host, int32_t port) {
    return std::make_shared<FakeHandle>(ForwardingRequest::ForwardingRequestBuilder()
                                            .withBindAddress(bind)
                                            .withBindPort(bound.value_or(0))
                                            .withDestination(host, port)
                                            .build(),
                                        bound);
}

std::shared_ptr<ForwardingHandle> unixForward(const std::string& bind, const std::string& destination) {
    return std::make_shared<FakeHandle>(
        ForwardingRequest::ForwardingRequestBuilder().withBindPath(bind).withDestinationPath(destination).build(),
        std::nullopt);
}

// Replaces only the lookup of the attached forwards and leaves the rest of the channel as it is.
// The list is a copy made when the channel is created, so a test may change its own list for the
// next open without touching channels that exist.
template <class Base>
class TestChannel final : public Base {
public:
    TestChannel(const std::shared_ptr<orvanta::ssh::Connection>& connection, Forwards forwards)
        : Base(connection), forwards_(std::move(forwards)) {}

protected:
    std::vector<std::shared_ptr<ForwardingHandle>> attachedForwards() override { return forwards_; }

private:
    const Forwards forwards_;
};

// Refuses every destination.
class RefusingValidator final : public ForwardingPolicy::ForwardingValidator {
public:
    bool validate(ForwardingRequest::ForwardingType, const ForwardingRequest&,
                  ForwardingRequest::ForwardingRole) override {
        return false;
    }
};

// Listens on a loopback port or a path; accepts only when asked.
struct Listener {
    // The kernel completes connections into the listen queue by itself, so a channel can connect
    // without an accept here. A backlog of 0 makes a queue that is quickly full.
    explicit Listener(int backlog = 16) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        // sin_port stays 0, so the kernel picks a free port at bind time, and getsockname reads it
        // back for the tests.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd.get(), backlog) != 0)
            throw std::runtime_error("listener");
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    explicit Listener(const std::string& socketPath) : fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)), path(socketPath) {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // Copies at most one byte less than the field holds. The struct was zeroed, so the path
        // ends in a null byte whatever its length.
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 16) != 0)
            throw std::runtime_error("listener");
    }
    ~Listener() {
        // A bound unix socket leaves its file behind when it is closed, and a later bind to the
        // same path would then fail. The TCP listener has an empty path and nothing to remove.
        if (!path.empty()) ::unlink(path.c_str());
    }
    UniqueFd fd;
    uint16_t port = 0;
    std::string path;
};

// Fills a listen(fd, 0) queue, so that Linux drops further SYNs.
std::vector<UniqueFd> fillQueue(uint16_t port) {
    std::vector<UniqueFd> fillers;
    // With a backlog of 0 Linux still queues one connection, so the first connect fills the queue
    // and the others are left pending.
    for (int i = 0; i < 3; ++i) {
        // Non-blocking, because a connect that finds the queue full would otherwise hold the test
        // here. The connect results are of no interest.
        UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
        // Handed to the caller, who has to hold them for as long as the queue should stay under
        // pressure.
        fillers.push_back(std::move(fd));
    }
    // Gives the loopback handshakes time to settle, so the queue is full before the connect under
    // test begins.
    std::this_thread::sleep_for(50ms);
    return fillers;
}

// The SSH side is a fake that the test feeds and reads, while the engine and the destination
// sockets are real. A test fills forwards, injects an open and waits for the answer with the same
// remote id. The channel for it comes from the factory, which copies forwards at that moment, so
// the list must be set before the open.
class RemoteForwardingChannelTest : public ChannelFixture {
public:
    void SetUp() override {
        engine = orvanta::nio::SshEngine::create();
        ASSERT_TRUE(engine->startup(orvanta::nio::SshEngine::Settings{}));
        // The context with the running engine is in place before the base SetUp is called. The
        // factory comes after it.
        context = std::make_shared<transport_test::TestSshContext>(engine);
        using P = ForwardingPolicy::ForwardingPermission;
        // TCP is the only permission granted, and the opens for a unix path are expected to be
        // confirmed under it as well.
        context->setPolicy(ForwardingPolicy::ForwardingPolicyBuilder().addPermissions(P::TCP).build());
        ChannelFixture::SetUp();
        // The process id keeps test programs that run side by side out of each other's directory.
        socketDir = std::filesystem::temp_directory_path() / ("fwd-test-" + std::to_string(::getpid()));
        std::filesystem::create_directories(socketDir);
        // Called for every open the test injects. Any type other than forwarded-tcpip gets the
        // unix channel.
        protocol->factory = [this](const std::string& type) -> std::shared_ptr<orvanta::ssh::ChannelNG> {
            std::shared_ptr<orvanta::ssh::SocketForwardingChannel> made;
            if (type == "forwarded-tcpip")
                made = std::make_shared<TestChannel<orvanta::ssh::RemoteForwardingChannel>>(connection, forwards);
            else
                made = std::make_shared<TestChannel<orvanta::ssh::UnixDomainSocketRemoteForwardingChannel>>(
                    connection, forwards);
            std::scoped_lock lock(madeMutex);
            // Kept so that a test can still look at a channel whose open has failed, and so that
            // TearDown can close them all.
            channels.push_back(made);
            return made;
        };
    }
    void TearDown() override {
        {
            // The channels are closed while the engine still exists, then the base fixture goes,
            // then the engine, and the socket directory last. One test has shut the engine down
            // already, so the shutdown has to bear a second call.
            std::scoped_lock lock(madeMutex);
            for (const auto& channel : channels) channel->close(true);
        }
        ChannelFixture::TearDown();
        engine->shutdownNow(false, 0);
        std::filesystem::remove_all(socketDir);
    }

    // After the type come the peer's channel id, its window and its largest packet, then the
    // address and port that were connected to, and last the originator's address and port. The
    // originator is the same in every open.
    void openTcp(const std::string& address, int64_t port, int64_t remoteId = 5) {
        inject(Payload(OPEN).str("forwarded-tcpip").u32(remoteId).u32(2097152).u32(32768)
                   .str(address).u32(port).str("203.0.113.9").u32(40001));
    }
    // A path takes the place of address and port, and no originator address is sent.
    void openUnix(const std::string& path, int64_t remoteId = 5) {
        inject(Payload(OPEN).str("forwarded-streamlocal@openssh.com").u32(remoteId).u32(2097152).u32(32768)
                   .str(path).str(""));
    }

    // The answer to the peer's open with that remote id: CONFIRMATION, or
    // OPEN_FAILURE with its reason and text.
    struct Answer {
        // The defaults stand for no answer at all: an id of 0 is neither CONFIRMATION nor
        // OPEN_FAILURE. localId stays -1 when the open was refused.
        uint8_t id = 0;
        int64_t reason = 0;
        std::string text;
        int64_t localId = -1;
    };
    // Both kinds of answer carry the peer's own channel id right after the message byte, and that
    // pairs them with the open. The first match wins, so each open within a test needs a remote id
    // of its own.
    std::optional<Answer> answerTo(int64_t remoteId) const {
        for (const auto& m : posted()) {
            if ((m.id() != CONFIRMATION && m.id() != OPEN_FAILURE) || m.u32(1) != remoteId) continue;
            Answer answer;
            answer.id = m.id();
            if (m.id() == CONFIRMATION) {
                // The confirmation goes on with the id chosen on this side, at offset 5: one byte
                // of message id and four of the peer's channel id come before it.
                answer.localId = m.u32(5);
            } else {
                common::util::ByteArrayReader r(m.bytes);
                // Skips the same five bytes, after which a failure has its reason and then its
                // text.
                r.skip(5);
                answer.reason = r.readInt();
                answer.text = r.readString();
            }
            return answer;
        }
        return std::nullopt;
    }
    // A missing answer is reported together with the captured log but does not end the test. The
    // empty Answer returned then fails the checks on its id or reason.
    Answer awaitAnswer(int64_t remoteId) const {
        EXPECT_TRUE(eventually([&] { return answerTo(remoteId).has_value(); })) << "no answer to " << remoteId << dump();
        return answerTo(remoteId).value_or(Answer{});
    }

    std::string dump() const {
        std::string out;
        for (const auto& l : capture->lines()) out += l + "\n";
        return out;
    }
    // The channel made by the latest open, or null before the first one.
    std::shared_ptr<orvanta::ssh::SocketForwardingChannel> lastChannel() {
        std::scoped_lock lock(madeMutex);
        return channels.empty() ? nullptr : channels.back();
    }

    std::shared_ptr<orvanta::nio::SshEngine> engine;
    std::filesystem::path socketDir;
    // What the next open will find attached. Changing it does not affect channels already made.
    Forwards forwards;
    std::mutex madeMutex;
    std::vector<std::shared_ptr<orvanta::ssh::SocketForwardingChannel>> channels;
};

// A forward matches when its kind fits the channel type, its address is equal to the letter and
// its bound port equals the port in the open. Other forwards in the list, before or after it, make
// no difference.
TEST_F(RemoteForwardingChannelTest, OpenFindsTheForwardOfItsKindByExactAddressAndBoundPort) {
    Listener target;
    Listener unixTarget((socketDir / "target.sock").string());
    // All TCP forwards lead to one listener, as only the match is in question here and not the
    // destination.
    const auto tcp = [&](const std::string& bind, std::optional<int32_t> bound) {
        return tcpForward(bind, bound, "127.0.0.1", target.port);
    };
    const auto streamlocal = unixForward("/srv/app.sock", unixTarget.path);
    constexpr const char* NOT_AVAILABLE = "Remote forwarding not available";
    // A missing bound port counts as 0, so it matches an open for port 0 and not one for 2222. An
    // empty address matches only as an equal string, and "LOCALHOST" does not find "localhost".
    const struct {
        const char* name;
        Forwards forwards;
        bool overTcp;
        const char* address; // or the socket path
        int64_t port;
        const char* refusal; // none: confirmed
    } rows[] = {
        {"NoForward", {}, true, "127.0.0.1", 2222, NOT_AVAILABLE},
        {"OnlyAUnixForwardForTcp", {streamlocal}, true, "127.0.0.1", 2222, NOT_AVAILABLE},
        {"OnlyATcpForwardForAPath", {tcp("127.0.0.1", 2222)}, false, "/srv/app.sock", 0, NOT_AVAILABLE},
        {"AddressDiffersInCase", {tcp("localhost", 2222)}, true, "LOCALHOST", 2222, NOT_AVAILABLE},
        {"OtherPort", {tcp("127.0.0.1", 2222)}, true, "127.0.0.1", 2223, NOT_AVAILABLE},
        {"NoBoundPortAgainstZero", {tcp("127.0.0.1", std::nullopt)}, true, "127.0.0.1", 0, nullptr},
        {"NoBoundPortAgainstAnother", {tcp("127.0.0.1", std::nullopt)}, true, "127.0.0.1", 2222, NOT_AVAILABLE},
        {"EmptyAddressAsRequested", {tcp("", 2222)}, true, "", 2222, nullptr},
        {"TcpThenUnixForTcp", {tcp("localhost", 2222), streamlocal}, true, "localhost", 2222, nullptr},
        {"UnixThenTcpForTcp", {streamlocal, tcp("localhost", 2222)}, true, "localhost", 2222, nullptr},
        {"TcpThenUnixForAPath", {tcp("localhost", 2222), streamlocal}, false, "/srv/app.sock", 0, nullptr},
        {"UnixThenTcpForAPath", {streamlocal, tcp("localhost", 2222)}, false, "/srv/app.sock", 0, nullptr},
    };
    // Counts up so that every row has its own id, 101 for the first. With a shared id answerTo()
    // would give each row the first row's answer.
    int64_t remoteId = 100;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        forwards = row.forwards;
        ++remoteId;
        if (row.overTcp) openTcp(row.address, row.port, remoteId);
        else openUnix(row.address, remoteId);
        const auto answer = awaitAnswer(remoteId);
        if (row.refusal) {
            EXPECT_EQ(answer.id, OPEN_FAILURE);
            // Reason 1 is the protocol's code for an open that is administratively prohibited. A
            // connect that fails has reason 2.
            EXPECT_EQ(answer.reason, 1);
            EXPECT_EQ(answer.text, row.refusal);
        } else {
            EXPECT_EQ(answer.id, CONFIRMATION);
        }
    }
    // Every candidate is logged as it is tried.
    EXPECT_TRUE(logged(LogLevel::DEBUG, "Matching forward:  localhost:2222 against 2222:2222"));
    // The forward without a bound port is logged as port 0, here tried against an open for 2222.
    EXPECT_TRUE(logged(LogLevel::DEBUG, "Matching forward:  127.0.0.1:0 against 0:2222"));
}

TEST_F(RemoteForwardingChannelTest, ConnectedOpenNamesTheDestinationAndCarriesBytes) {
    Listener target;
    forwards = {tcpForward("127.0.0.1", 2222, "127.0.0.1", target.port)};
    openTcp("127.0.0.1", 2222, 9);
    const auto answer = awaitAnswer(9);
    ASSERT_EQ(answer.id, CONFIRMATION);
    const std::string where = "127.0.0.1:" + std::to_string(target.port);
    EXPECT_TRUE(logged(LogLevel::DEBUG,
                       "Forwarding policy has authorized  to open a forwarded-tcpip forwarding channel to " + where));
    const auto infos = lines(LogLevel::INFO);
    // A loopback connect may finish at once or a moment later through the selector, so both
    // wordings are right. Channel 0 is the first id on this side and 9 is the peer's.
    const bool connected = std::any_of(infos.begin(), infos.end(), [&](const std::string& line) {
        return line == "Remote forwarding socket to " + where + " has connected [synchronously] channel=0 remote=9" ||
               line == "Remote forwarding socket to " + where + " has connected [asynchronously] channel=0 remote=9";
    });
    EXPECT_TRUE(connected);
    // The cast fits because the factory makes this class for forwarded-tcpip, the only type opened
    // in this test.
    auto channel = std::static_pointer_cast<orvanta::ssh::RemoteForwardingChannel>(lastChannel());
    EXPECT_EQ(channel->getOriginatingHost(), "203.0.113.9");

    // The connection already waits in the listen queue, since the open was confirmed, so this
    // accept does not block.
    UniqueFd accepted(::accept4(target.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(accepted.get(), 0);
    // The confirmation can come before the socket has been given to a transfer thread, so the test
    // waits for one before it sends data.
    ASSERT_TRUE(eventually([&] { return channel->getSelectorThread() != nullptr; }));
    // Data is addressed by the id from the confirmation, this side's own, followed by the length 5
    // and the bytes.
    inject(Payload(DATA).u32(answer.localId).u32(5).raw("hello"));
    char buffer[5];
    // MSG_WAITALL waits for all five bytes, even if they arrive in pieces.
    ASSERT_EQ(::recv(accepted.get(), buffer, 5, MSG_WAITALL), 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");

    // A second connect completion changes nothing.
    {
        // Marks the test's thread as a selector for this block, the role in which a connect
        // completion is delivered.
        const ThreadChecks::RoleScope asConnectSelector(ThreadChecks::Role::SELECTOR, "the test");
        EXPECT_TRUE(channel->finishConnect(nullptr));
    }
    EXPECT_TRUE(logged(LogLevel::WARN, "Duplicate finishConnect call to " + where + " channel=0"));
    // The duplicate completion is reported as done and logged, and leaves the working channel
    // alone.
    EXPECT_TRUE(channel->isOpen());
}

TEST_F(RemoteForwardingChannelTest, ConnectInProgressIsAnsweredOnceTheDestinationAccepts) {
    // A backlog of 0, so that the fillers can keep the channel's own connect from completing.
    Listener target(0);
    const auto fillers = fillQueue(target.port);
    forwards = {tcpForward("127.0.0.1", 2222, "127.0.0.1", target.port)};
    openTcp("127.0.0.1", 2222, 11);
    // A connect that had gone through would have been answered well within this time, so silence
    // here means that it is still pending.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(answerTo(11).has_value()) << "answered while the connect was still in progress";
    // Room in the queue: the retried SYN is taken.
    ::fcntl(target.fd.get(), F_SETFL, O_NONBLOCK);
    std::vector<UniqueFd> accepted;
    ASSERT_TRUE(eventually([&] {
        // The listener is non-blocking by now, so the loop ends as soon as the queue is empty. It
        // runs again on every poll because the kernel retries a dropped SYN only after a while,
        // and the fillers' connects take up room in the queue too.
        for (int fd; (fd = ::accept4(target.fd.get(), nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) accepted.emplace_back(fd);
        return answerTo(11).has_value();
    }));
    const auto answer = awaitAnswer(11);
    EXPECT_EQ(answer.id, CONFIRMATION);
    const std::string where = "127.0.0.1:" + std::to_string(target.port);
    // Only the asynchronous wording is accepted here, as the connect could not finish within the
    // call that started it.
    EXPECT_TRUE(logged(LogLevel::INFO,
                       "Remote forwarding socket to " + where + " has connected [asynchronously] channel=0 remote=11"));
}

// The blocks share one connection, and that is the point: each failed open must leave nothing
// behind, neither a channel id nor a socket, and the open at the end shows whether that held.
TEST_F(RemoteForwardingChannelTest, RefusalsAndFailuresAnswerTheOpenAndFreeTheId) {
    const testsupport::ClosedPort closed;
    const uint16_t dead = closed.port();
    Listener target;
    {
        SCOPED_TRACE("PolicyRefuses");
        // The TCP permission is granted and the destination is listening, so only the validator
        // can be the cause of the refusal.
        context->setPolicy(ForwardingPolicy::ForwardingPolicyBuilder()
                               .addPermissions(ForwardingPolicy::ForwardingPermission::TCP)
                               .withValidator(std::make_shared<RefusingValidator>())
                               .build());
        forwards = {tcpForward("127.0.0.1", 2222, "127.0.0.1", target.port)};
        openTcp("127.0.0.1", 2222, 1);
        const auto answer = awaitAnswer(1);
        EXPECT_EQ(answer.reason, 1);
        EXPECT_EQ(answer.text, "User does not have permission");
        EXPECT_TRUE(logged(LogLevel::DEBUG, "Forwarding policy has denied  from opening a forwarded-tcpip "
                                            "forwarding channel to 127.0.0.1:" + std::to_string(target.port)));
        // The context is shared by the blocks that follow, which would otherwise all end in the
        // policy's refusal.
        context->setPolicy(ForwardingPolicy::ForwardingPolicyBuilder()
                               .addPermissions(ForwardingPolicy::ForwardingPermission::TCP)
                               .build());
    }
    {
        SCOPED_TRACE("ShortPayload");
        forwards = {tcpForward("127.0.0.1", 2222, "127.0.0.1", target.port)};
        // The payload stops after the address, with no port and no originator. The open is
        // answered with a failure and the connection goes on, as the next blocks show.
        inject(Payload(OPEN).str("forwarded-tcpip").u32(2).u32(2097152).u32(32768).str("127.0.0.1"));
        const auto answer = awaitAnswer(2);
        EXPECT_EQ(answer.id, OPEN_FAILURE);
        EXPECT_EQ(answer.reason, 2);
    }
    {
        SCOPED_TRACE("UnresolvableDestination");
        // The .invalid domain is reserved and never resolves, so the failure comes from the name
        // lookup before any connect.
        forwards = {tcpForward("127.0.0.1", 2222, "no-such-host.invalid", 80)};
        openTcp("127.0.0.1", 2222, 3);
        const auto answer = awaitAnswer(3);
        EXPECT_EQ(answer.reason, 2);
        // The text has to name the host. The rest of it is left open, since resolvers word their
        // errors differently.
        EXPECT_NE(answer.text.find("no-such-host.invalid"), std::string::npos) << answer.text;
    }
    {
        SCOPED_TRACE("DeadDestination");
        forwards = {tcpForward("127.0.0.1", 2222, "127.0.0.1", dead)};
        // Fifty opens with the ids 10 to 59, each answered before the next is sent. The assertion
        // ends the test at the first wrong reason instead of repeating it for the remaining ids.
        for (int64_t id = 10; id < 60; ++id) {
            openTcp("127.0.0.1", 2222, id);
            const auto answer = awaitAnswer(id);
            ASSERT_EQ(answer.reason, 2);
        }
    }
    {
        SCOPED_TRACE("NoUnixDestination");
        // No file exists at this path, so the connect fails and gives the same reason 2 as a dead
        // TCP port.
        forwards = {unixForward("/srv/app.sock", (socketDir / "nobody.sock").string())};
        openUnix("/srv/app.sock", 4);
        const auto answer = awaitAnswer(4);
        EXPECT_EQ(answer.reason, 2);
    }
    // Every failed open gave its id back: the next one takes id 0.
    forwards = {tcpForward("127.0.0.1", 2222, "127.0.0.1", target.port)};
    openTcp("127.0.0.1", 2222, 99);
    const auto answer = awaitAnswer(99);
    ASSERT_EQ(answer.id, CONFIRMATION);
    // Had one of the 54 failed opens kept its id, 0 could be taken and a higher one would come
    // back.
    EXPECT_EQ(answer.localId, 0);
    // The sockets made for the failed opens are closed.
    std::scoped_lock lock(madeMutex);
    // The last channel is left out because it is the one that connected and still has its socket.
    // Writing i + 1 on the left keeps the bound from wrapping around when the list is empty.
    for (std::size_t i = 0; i + 1 < channels.size(); ++i) EXPECT_FALSE(channels[i]->getSocketChannel()) << i;
}

// Connecting and being served are separate steps: the open is confirmed because the connect
// worked, and the close follows because nothing can move the bytes.
TEST_F(RemoteForwardingChannelTest, ChannelWhoseSocketCannotBeRegisteredIsClosed) {
    Listener unixTarget((socketDir / "target.sock").string());
    forwards = {unixForward("/srv/app.sock", unixTarget.path)};
    // Done before the open, so the engine is already down when the channel tries to register. A
    // unix connect to a listening path completes in the call itself and needs no selector.
    engine->shutdownNow(false, 0); // no transfer thread takes the socket
    openUnix("/srv/app.sock", 6);
    const auto answer = awaitAnswer(6);
    ASSERT_EQ(answer.id, CONFIRMATION);
    // The close follows the confirmation and may come a little later, so the posted ids are
    // polled.
    EXPECT_TRUE(eventually([&] {
        const auto ids = postedIds();
        return std::find(ids.begin(), ids.end(), CLOSE) != ids.end();
    }));
    // The connect is logged as a success, so the close that followed came from the registration
    // and not from the destination.
    EXPECT_TRUE(logged(LogLevel::INFO, "Remote forwarding socket to " + unixTarget.path +
                                           " has connected [synchronously] channel=0 remote=6"));
}

} // namespace
} // namespace channel_test
