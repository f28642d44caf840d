/*
 * Checks deadlines and the waits built on them: pollUntil for the readiness of a descriptor and
 * awaitConnect for the outcome of a non-blocking connect. Most cases use local socket pairs, where
 * an end becomes readable when its peer sends and unwritable when its own sending side is filled.
 * A wait ends by readiness, by its deadline or by an exception from the cancellation bound to the
 * thread. The last two tests bind a cancellation, one that fires during the wait and one that
 * stays quiet until the final check.
 */
#include "common/util/Deadline.hpp"

#include "common/util/Cancellation.hpp"
#include "common/util/UniqueFd.hpp"
#include "CancelledWaitSupport.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace common::util {
namespace {

using namespace std::chrono_literals;
using Clock = Deadline::Clock;

// Each end is owned by its UniqueFd, so resetting one is how a test hangs up on the other.
std::pair<UniqueFd, UniqueFd> socketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0)
        throw std::runtime_error("socketpair failed");
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Writes until the platform takes no more, so that the end is not writable.
void fill(int fd) {
    const std::vector<uint8_t> chunk(65536, 0x5a);
    // Ends when send returns -1, which it does because nothing reads the other end and the queue
    // fills up.
    while (::send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT) > 0) {
    }
}

TEST(DeadlineTest, NoLimitWhenAskedForNoneOrMoreThanTheClockHolds) {
    const struct {
        const char* name;
        Deadline deadline;
    } cases[] = {
        {"default", Deadline()},
        {"zero", Deadline::after(0)},
        {"negative", Deadline::after(-5)},
        {"largest", Deadline::after(std::numeric_limits<int64_t>::max())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.deadline.isLimited());
        EXPECT_FALSE(c.deadline.hasExpired());
        // A timeout of -1 tells poll to wait without end. The largest count has to end up here
        // too, as adding it to the current time would overflow.
        EXPECT_EQ(c.deadline.pollTimeout(), -1);
    }
}

TEST(DeadlineTest, PollTimeoutIsWhatIsLeftAndZeroOncePassed) {
    const Deadline later = Deadline::after(60000);
    EXPECT_TRUE(later.isLimited());
    EXPECT_FALSE(later.hasExpired());
    EXPECT_GT(later.pollTimeout(), 0);
    EXPECT_LE(later.pollTimeout(), 60000);

    // A point in the past makes the expired case certain without any sleeping.
    const Deadline passed = Deadline::at(Clock::now() - 1s);
    EXPECT_TRUE(passed.hasExpired());
    EXPECT_EQ(passed.pollTimeout(), 0);

    // Far off, but within what the clock holds: capped at what poll takes.
    EXPECT_EQ(Deadline::at(Clock::now() + std::chrono::hours(24 * 365 * 100)).pollTimeout(),
              std::numeric_limits<int>::max());
}

TEST(DeadlineTest, PollUntilReportsReadyOrThePassedDeadline) {
    auto [a, b] = socketPair();
    const Deadline passed = Deadline::at(Clock::now() - 1s);

    EXPECT_FALSE(pollUntil(a.get(), POLLIN, passed)) << "nothing to read, and no time to wait";
    EXPECT_FALSE(pollUntil(a.get(), POLLIN, Deadline::after(20))) << "a short wait ends at its deadline";
    EXPECT_TRUE(pollUntil(a.get(), POLLOUT, Deadline())) << "writable at once";

    const uint8_t byte = 7;
    ASSERT_EQ(::send(b.get(), &byte, 1, 0), 1);
    EXPECT_TRUE(pollUntil(a.get(), POLLIN, passed)) << "a passed deadline still looks once";
    EXPECT_TRUE(pollUntil(a.get(), POLLIN, Deadline()));

    fill(a.get());
    EXPECT_FALSE(pollUntil(a.get(), POLLOUT, Deadline::after(20)));

    b.reset(); // a hang-up is ready too: the read that follows sees the end
    uint8_t drained[65536];
    // The byte sent above was polled for but not read, so it alone would make the descriptor
    // readable. Draining it leaves the hang-up as the reason for the last check to succeed.
    while (::recv(a.get(), drained, sizeof drained, MSG_DONTWAIT) > 0) {
    }
    EXPECT_TRUE(pollUntil(a.get(), POLLIN, Deadline()));
}

TEST(DeadlineTest, AwaitConnectWaitsOnlyForAConnectInProgress) {
    auto [a, b] = socketPair();
    const struct {
        const char* name;
        // The errno that connect left, or 0 if it succeeded at once.
        int connectError;
        int expected;
    } settled[] = {
        {"connected at once", 0, 0},
        {"refused at once", ECONNREFUSED, ECONNREFUSED},
        {"in progress, now writable", EINPROGRESS, 0},
        {"interrupted, now writable", EINTR, 0},
    };
    // No connect was ever made on this pair: it is writable and has no pending error, so both
    // unfinished rows settle as 0. EINTR belongs with them because an interrupted connect carries
    // on in the background.
    for (const auto& c : settled) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(awaitConnect(a.get(), c.connectError, Deadline::after(5000)), std::optional<int>(c.expected));
    }
    fill(a.get()); // never writable: the wait ends at the deadline
    // The empty optional keeps a passed deadline apart from success, which is 0, and from an
    // errno.
    EXPECT_EQ(awaitConnect(a.get(), EINPROGRESS, Deadline::after(20)), std::nullopt);
}

TEST(DeadlineTest, AwaitConnectGivesTheErrorOfARealConnect) {
    // A loopback port that nothing listens on.
    UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The zeroed address asks for port 0, so the kernel picks a free one; getsockname writes it
    // into address, which the connect below reuses.
    ASSERT_EQ(::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    probe.reset();

    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // The refusal may come at once or only after EINPROGRESS, and both must give the same result.
    // errno is read directly after the call, before anything else can change it.
    const int started = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), length) == 0 ? 0 : errno;
    EXPECT_EQ(awaitConnect(fd.get(), started, Deadline::after(5000)), std::optional<int>(ECONNREFUSED));
}

TEST(DeadlineTest, ABoundCancellationEndsTheWaitSoonAfterTheCancel) {
    // b and d are not used again but must stay open: a hang-up would make the other end ready and
    // finish the wait before the cancel.
    auto [a, b] = socketPair();
    auto [c, d] = socketPair();
    fill(c.get()); // never writable
    const struct {
        const char* name;
        std::function<void()> wait;
    } cases[] = {
        {"read, no limit", [&] { pollUntil(a.get(), POLLIN, Deadline()); }},
        {"read, a limit far off", [&] { pollUntil(a.get(), POLLIN, Deadline::after(60000)); }},
        {"connect in progress", [&] { awaitConnect(c.get(), EINPROGRESS, Deadline::after(60000)); }},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // The helper binds a new cancellation for each row, cancels it 100 ms after the start and
        // wants the exception within 1000 ms, scaled for the machine.
        EXPECT_TRUE(test_support::endsOnCancel(row.wait));
    }
}

TEST(DeadlineTest, ACancellationThatDoesNotFireChangesNothing) {
    auto [a, b] = socketPair();
    auto cancellation = std::make_shared<Cancellation>();
    Cancellation::Scope bound(cancellation);
    const auto start = Clock::now();
    EXPECT_FALSE(pollUntil(a.get(), POLLIN, Deadline::after(120))) << "the deadline still ends the wait";
    EXPECT_GE(Clock::now() - start, 120ms) << "steps do not end the wait early";
    const uint8_t byte = 7;
    ASSERT_EQ(::send(b.get(), &byte, 1, 0), 1);
    EXPECT_TRUE(pollUntil(a.get(), POLLIN, Deadline()));

    cancellation->cancel(); // already cancelled: not even a look
    // The unread byte still makes the descriptor readable, so the throw shows that the
    // cancellation is looked at first.
    EXPECT_THROW(pollUntil(a.get(), POLLIN, Deadline()), CancelledException);
}

} // namespace
} // namespace common::util
