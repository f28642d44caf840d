// Many threads on one channel against sshd: sixteen read different ranges of
// one file through one handle, split and pipelined, while four list
// directories; and eight write ranges of one file at once, each write going
// out in batches of requests. Every result is right (on disk for the writes)
// and no reply is left behind. A bounded wait turns a lost wake-up into a
// failure instead of a hang.
#include "SftpPeerSession.hpp"

#include "client/sftp/SftpFile.hpp"
#include "client/sftp/SftpHandle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using client::sftp::SftpChannel;
using client::sftp::SftpFile;
using sftp_test::Peer;
using sftp_test::Server;

// Each test starts a private sshd session, opens one file handle and lets a group of threads work
// on it at once, some on new directory handles of the same channel. A thread catches its own
// exceptions, since one that escaped would end the process, and as its last step lowers a shared
// counter under the mutex and notifies. The main thread waits for zero with a deadline and joins
// every thread before it reads their results without a lock. In the first two tests an expired
// wait closes the channel before the joins, so that blocked calls can end.
TEST(SftpHandleConcurrency, ReadersAndListersShareOneChannel) {
    sftp_test::SftpPeerSession session;
    if (const auto problem = session.open(Peer{Server::SSHD, 3}); !problem.empty()) GTEST_SKIP() << problem;
    std::string content(3 << 20, '\0');
    // The fixed seed gives the same bytes in every run, and random content makes a piece delivered
    // to the wrong offset show up in the comparison.
    std::mt19937 random(11);
    std::generate(content.begin(), content.end(), [&random] { return static_cast<char>(random()); });
    session.makeFile("data", content);
    session.makeDirectory("d");
    for (int i = 0; i < 40; ++i) session.makeFile("d/f" + std::to_string(i), "x");

    auto& channel = session.channel();
    const auto handle = channel.openFile(session.remote("data"), SftpChannel::OPEN_READ);
    constexpr int READERS = 16, LISTERS = 4, ROUNDS = 12;
    std::atomic<int> wrong{0}, failed{0};
    std::mutex mutex;
    std::condition_variable cv;
    // Guarded by the mutex, as is errors; wrong and failed are atomic because threads raise them
    // without the lock.
    int running = READERS + LISTERS;
    std::vector<std::string> errors;
    // Each thread calls this exactly once, after its try block, so running reaches zero whether
    // the thread succeeded or threw. An empty error only counts the thread as done.
    auto finish = [&](const std::string& error) {
        std::scoped_lock lock(mutex);
        if (!error.empty()) errors.push_back(error);
        --running;
        cv.notify_all();
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < READERS; ++t)
        threads.emplace_back([&, t] {
            std::string error;
            try {
                // Every reader owns its generator, seeded with its number, so no generator is
                // shared between threads and each sequence of ranges can be repeated.
                std::mt19937 r(static_cast<uint32_t>(t));
                std::vector<uint8_t> buffer(400000);
                for (int i = 0; i < ROUNDS; ++i) {
                    const std::size_t length = 1 + r() % buffer.size();
                    // The range ends before the end of the file, so a short count is an error and
                    // not an end of file. With length 400000 the largest start is 3145728 - 400000
                    // - 1 = 2745727, and the read stops one byte before the end.
                    const std::size_t at = r() % (content.size() - length);
                    const int32_t n = handle->read(static_cast<int64_t>(at), buffer, 0, static_cast<int32_t>(length));
                    if (n != static_cast<int32_t>(length) ||
                        std::memcmp(buffer.data(), content.data() + at, length) != 0)
                    {
                        // The old value is tested, so only the mismatch that raises the count from
                        // 0 adds a message; later ones are counted alone.
                        if (wrong++ == 0) {
                            std::scoped_lock lock(mutex);
                            errors.push_back("read " + std::to_string(length) + " at " + std::to_string(at) +
                                             " gave " + std::to_string(n));
                        }
                    }
                }
            } catch (const std::exception& e) {
                ++failed;
                error = e.what();
            }
            finish(error);
        });
    for (int t = 0; t < LISTERS; ++t)
        threads.emplace_back([&] {
            std::string error;
            try {
                for (int i = 0; i < ROUNDS; ++i) {
                    const auto dir = channel.openDirectory(session.remote("d"));
                    std::vector<SftpFile> entries;
                    // The call itself adds each page to entries, so the body stays empty; a
                    // negative result marks the end of the listing.
                    while (dir->listChildren(entries) >= 0) {
                    }
                    dir->close();
                    // The 40 files made above and the two dot entries give 42. A page lost to
                    // another thread, or delivered twice, changes the sum.
                    if (entries.size() != 42) ++wrong; // with "." and ".."
                }
            } catch (const std::exception& e) {
                ++failed;
                error = e.what();
            }
            finish(error);
        });
    {
        std::unique_lock lock(mutex);
        if (!cv.wait_for(lock, std::chrono::seconds(240), [&] { return running == 0; })) {
            // A finishing thread needs this mutex to report, so joining with the lock still held
            // would deadlock.
            lock.unlock();
            channel.close(); // ends every wait, so the threads can be joined
            for (auto& t : threads) t.join();
            FAIL() << "the threads did not finish: a lost wake-up";
        }
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed.load(), 0) << (errors.empty() ? "" : errors.front());
    EXPECT_EQ(wrong.load(), 0) << (errors.empty() ? "" : errors.front());
    handle->close();
    // Checked after the handle's own close, so the reply to that request is covered too.
    EXPECT_EQ(channel.getPendingReplyCount(), 0u);
}

// Requests of one thread's batch never interleave with another's: each of
// eight threads writes its own 1 MiB ranges, in several long writes of 32 KiB
// pieces (version 3 with no limits: the default piece), while the others do.
TEST(SftpHandleConcurrency, WritersShareOneHandle) {
    sftp_test::SftpPeerSession session;
    if (const auto problem = session.open(Peer{Server::SSHD, 3}); !problem.empty()) GTEST_SKIP() << problem;
    constexpr int WRITERS = 8, RANGES = 3;
    constexpr std::size_t RANGE = 1u << 20;
    // 8 writers with 3 ranges of 1 MiB each make 24 MiB, exactly the area that the threads cover
    // between them.
    std::string content(WRITERS * RANGES * RANGE, '\0');
    std::mt19937 random(5);
    std::generate(content.begin(), content.end(), [&random] { return static_cast<char>(random()); });
    session.makeFile("written", "");

    auto& channel = session.channel();
    const auto handle = channel.openFile(session.remote("written"), SftpChannel::OPEN_WRITE);
    std::mutex mutex;
    std::condition_variable cv;
    int running = WRITERS;
    std::vector<std::string> errors;
    std::vector<std::thread> threads;
    for (int t = 0; t < WRITERS; ++t)
        threads.emplace_back([&, t] {
            std::string error;
            try {
                for (int i = 0; i < RANGES; ++i) {
                    // The ranges are interleaved and never overlap: writer 2 in round 1 starts at
                    // (1 * 8 + 2) MiB = 10 MiB. The indexes 0 to 23 each occur once, so the
                    // finished file has no gap and does not depend on the order of the writes.
                    const std::size_t at = (static_cast<std::size_t>(i) * WRITERS + t) * RANGE;
                    const std::vector<uint8_t> bytes(content.begin() + static_cast<std::ptrdiff_t>(at),
                                                     content.begin() + static_cast<std::ptrdiff_t>(at + RANGE));
                    handle->write(static_cast<int64_t>(at), bytes, 0, static_cast<int32_t>(bytes.size()));
                }
            } catch (const std::exception& e) {
                error = e.what();
            }
            // Held to the end of the lambda, so the error is stored before the main thread can see
            // the lowered count.
            std::scoped_lock lock(mutex);
            if (!error.empty()) errors.push_back(error);
            --running;
            cv.notify_all();
        });
    {
        std::unique_lock lock(mutex);
        if (!cv.wait_for(lock, std::chrono::seconds(240), [&] { return running == 0; })) {
            lock.unlock();
            channel.close();
            for (auto& t : threads) t.join();
            FAIL() << "the writers did not finish: a lost wake-up";
        }
    }
    for (auto& t : threads) t.join();
    EXPECT_TRUE(errors.empty()) << (errors.empty() ? "" : errors.front());
    handle->close();
    EXPECT_EQ(channel.getPendingReplyCount(), 0u);
    // Compared inside EXPECT_TRUE so that a failure prints the short message and not 24 MiB of
    // content.
    EXPECT_TRUE(session.content("written") == content) << "the file differs from what was written";
}

// Writers queued behind the one that is sending each learn of a session
// closed under them, with their own error, and none waits on.
TEST(SftpHandleConcurrency, QueuedWritersLearnOfAClosedSession) {
    sftp_test::SftpPeerSession session;
    if (const auto problem = session.open(Peer{Server::SSHD, 3}); !problem.empty()) GTEST_SKIP() << problem;
    constexpr int WRITERS = 8;
    constexpr std::size_t RANGE = 4u << 20;
    session.makeFile("written", "");
    auto& channel = session.channel();
    const auto handle = channel.openFile(session.remote("written"), SftpChannel::OPEN_WRITE);
    // All writers read this one buffer and none changes it, so it needs no lock.
    const std::vector<uint8_t> bytes(RANGE, 0x5a);
    std::mutex mutex;
    std::condition_variable cv;
    int running = WRITERS, failed = 0;
    std::atomic<int> written{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < WRITERS; ++t)
        threads.emplace_back([&, t] {
            bool failure = false;
            try {
                // The loop has no exit of its own: a writer leaves it only when write throws,
                // which is what the close must bring about.
                for (int64_t i = 0;; ++i) {
                    // Computed in 64 bits, as the offset grows for as long as the loop runs:
                    // writer 3 in round 1 writes at (8 + 3) * 4 MiB = 44 MiB.
                    handle->write((i * WRITERS + t) * static_cast<int64_t>(RANGE), bytes, 0,
                                  static_cast<int32_t>(bytes.size()));
                    ++written;
                }
            } catch (const std::exception&) {
                failure = true;
            }
            std::scoped_lock lock(mutex);
            failed += failure ? 1 : 0;
            --running;
            cv.notify_all();
        });
    while (written.load() < WRITERS) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // By now at least eight writes have returned, counted over all threads, so the close meets
    // writers that are in the middle of their work.
    channel.close();
    {
        std::unique_lock lock(mutex);
        // A writer that never ends keeps the join below waiting: the test's time-out reports it.
        if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return running == 0; }))
            ADD_FAILURE() << "writers still wait after the close";
    }
    for (auto& t : threads) t.join();
    // Each writer must have ended through its own exception; one error handed to a single waiter
    // would leave this count short.
    EXPECT_EQ(failed, WRITERS);
}

} // namespace
