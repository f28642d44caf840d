/*
 * Exercises the selector, its keys, and the channels and descriptors beneath them with real
 * sockets. The selector tests follow one path: register one end of a connected pair, cause an
 * event through the other end, call select, then take the selected keys one at a time. Cancelled
 * keys and closed channels get special attention, because the kernel reuses descriptor numbers and
 * a stale key must not affect a new socket. The remaining tests cover shared use of a descriptor
 * and the return values of read, write, connect and accept.
 */
#include "common/nio/EpollSelector.hpp"

#include "common/nio/Attachment.hpp"
#include "common/nio/FileDescriptor.hpp"
#include "common/nio/SelectionKey.hpp"
#include "common/nio/ServerSocketChannel.hpp"
#include "common/nio/SocketChannel.hpp"
#include "common/util/ByteBuffer.hpp"
#include "common/util/Errors.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

using common::nio::EpollSelector;
using common::nio::SelectionKey;
using common::nio::SocketChannel;

// Carries no data; the tests only need an attachment whose presence or release can be observed.
struct Tag final : common::nio::Attachment {};

const std::vector<uint8_t> BYTES{1, 2, 3};

TEST(EpollSelectorTest, ReportsReadinessOfInterestOnly) {
    auto selector = EpollSelector::open();
    auto [a, b] = SocketChannel::pair();
    auto key = selector->registerChannel(a, SelectionKey::OP_READ, std::make_shared<Tag>());
    EXPECT_EQ(selector->select(0), 0); // writable, but only read is of interest
    b->write(std::span(BYTES));
    EXPECT_EQ(selector->select(1000), 1);
    auto selected = selector->takeSelectedKey();
    ASSERT_EQ(selected, key);
    EXPECT_EQ(selected->readyOps(), SelectionKey::OP_READ);
    // Taking a key removes it from the selected ones, so null marks the end of the batch.
    EXPECT_EQ(selector->takeSelectedKey(), nullptr);
    key->interestOps(SelectionKey::OP_READ | SelectionKey::OP_WRITE);
    // The three bytes were never read, so the key is reported again: readiness lasts as long as
    // the condition does. The changed interest now adds the write side.
    EXPECT_EQ(selector->select(0), 1);
    EXPECT_EQ(selector->takeSelectedKey()->readyOps(), SelectionKey::OP_READ | SelectionKey::OP_WRITE);
}

// Epoll reports hang-ups and errors even for a descriptor registered with no events, so an
// interest of zero has to silence more than reads and writes.
TEST(EpollSelectorTest, InterestZeroReportsNotEvenAHangUp) {
    auto selector = EpollSelector::open();
    auto [a, b] = SocketChannel::pair();
    auto key = selector->registerChannel(a, SelectionKey::OP_READ, nullptr);
    key->interestOps(0);
    b->close();
    EXPECT_EQ(selector->select(50), 0);
    key->interestOps(SelectionKey::OP_READ);
    EXPECT_EQ(selector->select(0), 1); // the hang-up makes the read ready: it meets the end of stream
    EXPECT_EQ(selector->takeSelectedKey()->readyOps(), SelectionKey::OP_READ);
}

// Cancelling works in two steps: the key stops being reported at once, but it is counted until a
// select call removes it and releases its attachment. The channel itself stays open.
TEST(EpollSelectorTest, CancelledKeyIsNeverReportedAndLeavesAtTheNextSelect) {
    auto selector = EpollSelector::open();
    auto [a, b] = SocketChannel::pair();
    auto tag = std::make_shared<Tag>();
    auto key = selector->registerChannel(a, SelectionKey::OP_READ, tag);
    b->write(std::span(BYTES));
    key->cancel();
    EXPECT_EQ(selector->keyCount(), 1u); // counted until the next select drops it
    EXPECT_EQ(selector->select(0), 0);
    EXPECT_EQ(selector->keyCount(), 0u);
    EXPECT_EQ(key->attachment(), nullptr); // released: an attachment holding its key is no cycle
    EXPECT_TRUE(a->isOpen());
    key->interestOps(SelectionKey::OP_READ); // nothing on a cancelled key
    EXPECT_EQ(selector->select(0), 0);
}

TEST(EpollSelectorTest, ClosingTheChannelCancelsItsKeyAndAReusedNumberMeetsNoOldRegistration) {
    auto selector = EpollSelector::open();
    auto [a, b] = SocketChannel::pair();
    auto oldKey = selector->registerChannel(a, SelectionKey::OP_READ, std::make_shared<Tag>());
    a->close();
    EXPECT_FALSE(oldKey->isValid());
    // The next socket usually takes the same number.
    auto [c, d] = SocketChannel::pair();
    auto newKey = selector->registerChannel(c, SelectionKey::OP_READ, std::make_shared<Tag>());
    // Makes only the new socket ready, so a leftover of the old registration would show up as a
    // second key or the wrong one.
    d->write(std::span(BYTES));
    EXPECT_EQ(selector->select(1000), 1);
    EXPECT_EQ(selector->takeSelectedKey(), newKey);
    EXPECT_EQ(selector->takeSelectedKey(), nullptr);
    oldKey->interestOps(0); // must not touch the new socket's registration
    oldKey->cancel();
    // Still ready because nothing has read the bytes, which proves that the calls on the old key
    // left this registration alone.
    EXPECT_EQ(selector->select(1000), 1);
    EXPECT_EQ(selector->takeSelectedKey(), newKey);
}

TEST(EpollSelectorTest, WakeupEndsAWaitFromAnotherThread) {
    auto selector = EpollSelector::open();
    const auto start = std::chrono::steady_clock::now();
    std::thread waker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        selector->wakeup();
    });
    // A wakeup is not an event, so the result is 0, the same as for a timeout. The elapsed time
    // tells them apart: about 50 ms against the full 5000 ms, with two seconds as a generous
    // limit.
    EXPECT_EQ(selector->select(5000), 0);
    // Joined before the close, so the other thread is finished with the selector by then.
    waker.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    selector->close();
    EXPECT_THROW(selector->select(0), common::util::IOException);
    selector->wakeup(); // harmless once closed
}

TEST(EpollSelectorTest, RegisteringAClosedChannelFails) {
    auto selector = EpollSelector::open();
    auto [a, b] = SocketChannel::pair();
    a->close();
    // A refused registration must leave no key behind, which the count below confirms.
    EXPECT_THROW(selector->registerChannel(a, SelectionKey::OP_READ, nullptr), common::util::IOException);
    EXPECT_EQ(selector->keyCount(), 0u);
}

TEST(FileDescriptorTest, CloseWaitsForTheLastUser) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ::close(fds[1]);
    common::nio::FileDescriptor fd(fds[0]);
    {
        // Holding this object keeps the number from being closed. Closing meanwhile only marks the
        // descriptor as closed and turns away new users; the real close comes when the scope ends
        // and the last user goes.
        auto use = fd.use();
        ASSERT_TRUE(use);
        EXPECT_TRUE(fd.close());
        EXPECT_FALSE(fd.close()); // once only
        EXPECT_FALSE(fd.isOpen());
        EXPECT_FALSE(fd.use());
        EXPECT_NE(fcntl(use.fd(), F_GETFD), -1); // still ours while in use
    }
    // Nothing opens a descriptor between the end of the scope and this call, so the number can't
    // have been taken again.
    EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);
}

// Traces a four-byte buffer against six bytes: 4 are read, then 0 because the buffer is full, and
// after a clear the remaining 2. A result of 0 means try again later, while -1 means that the peer
// has closed.
TEST(SocketChannelTest, ReadAnswersCountNothingOrEndOfStream) {
    auto [a, b] = SocketChannel::pair();
    common::util::ByteBuffer buffer(4);
    EXPECT_EQ(a->read(buffer), 0); // nothing there
    const std::vector<uint8_t> six{1, 2, 3, 4, 5, 6};
    b->write(std::span(six));
    EXPECT_EQ(a->read(buffer), 4);
    EXPECT_EQ(a->read(buffer), 0); // full buffer: no read at all
    buffer.clear();
    EXPECT_EQ(a->read(buffer), 2);
    b->close();
    EXPECT_EQ(a->read(buffer), -1);
}

// An unhandled SIGPIPE would end the whole test process, so the failure has to arrive as an
// exception. Any of the four writes may raise it.
TEST(SocketChannelTest, WriteToAClosedPeerFailsWithoutSignal) {
    auto [a, b] = SocketChannel::pair();
    b->close();
    EXPECT_THROW(
        {
            for (int i = 0; i < 4; ++i) a->write(std::span(BYTES));
        },
        common::util::IOException);
}

TEST(SocketChannelTest, ConnectReachesAListenerAndIsRefusedWhereNoneIs) {
    // Port 0 lets the kernel choose a free port, which is read back on the next line for the
    // client to use.
    auto listener = common::nio::ServerSocketChannel::open(common::net::SocketAddress::loopback(0));
    const auto address = listener->getLocalAddress();
    auto client = SocketChannel::open();
    client->connect(address, 2000);
    EXPECT_TRUE(client->isBlocking());
    // The kernel completes the connection in the listener's backlog, so connecting before
    // accepting on the same thread does not deadlock.
    auto accepted = listener->accept();
    ASSERT_NE(accepted, nullptr);
    EXPECT_EQ(accepted->getRemoteAddress().toString(), client->getLocalAddress().toString());
    EXPECT_EQ(address.toString(), "127.0.0.1:" + std::to_string(address.getPort()));
    listener->close();
    auto refused = SocketChannel::open();
    // The listener has just been closed, so its port is known to have nobody listening.
    EXPECT_THROW(refused->connect(address, 2000), common::util::IOException);
}

TEST(SocketChannelTest, NonBlockingAcceptWithNothingPendingAnswersNone) {
    auto listener = common::nio::ServerSocketChannel::open(common::net::SocketAddress::loopback(0));
    listener->configureBlocking(false);
    // Null stands for no pending connection; a blocking listener would wait here forever.
    EXPECT_EQ(listener->accept(), nullptr);
}

} // namespace
