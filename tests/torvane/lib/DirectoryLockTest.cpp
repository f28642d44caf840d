/*
 * Checks that DirectoryLock excludes both other processes and other threads, and refuses a lock
 * file it cannot open. The first test probes the .lock file from outside through flock(1), the
 * second counts threads that meet inside the lock, and the third plants a symbolic link and a
 * missing directory. Each test works in its own scratch directory.
 */
#include "torvane/lib/DirectoryLock.hpp"

#include "common/util/CommandSupport.hpp"
#include "common/util/Errors.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using testsupport::ScratchDirectory;
using torvane::lib::DirectoryLock;

// flock(1) from util-linux stands in for another process: -n fails at once
// when the file is locked.
bool anotherProcessCanLock(const std::filesystem::path& directory) {
    return testsupport::runCommand("flock -n '" + (directory / ".lock").string() + "' true").has_value();
}

TEST(DirectoryLockTest, OtherProcessesWaitWhileItIsHeld) {
    ScratchDirectory scratch;
    {
        DirectoryLock lock(scratch.path());
        struct stat st {};
        ASSERT_EQ(::stat((scratch / ".lock").c_str(), &st), 0);
        // The mask drops the file type bits that st_mode also carries and leaves the permissions.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_FALSE(anotherProcessCanLock(scratch.path()));
    }
    EXPECT_TRUE(anotherProcessCanLock(scratch.path()));
    DirectoryLock again(scratch.path()); // the lock file stays and is reused
    EXPECT_FALSE(anotherProcessCanLock(scratch.path()));
}

TEST(DirectoryLockTest, ThreadsHoldItOneAtATime) {
    ScratchDirectory scratch;
    std::atomic<int> inside{0}, overlaps{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Spelt differently, the directory is still one.
            const auto directory = t % 2 ? scratch.path() : scratch / "." / "";
            for (int i = 0; i < 50; ++i) {
                DirectoryLock lock(directory);
                // fetch_add returns the count before this thread entered: 0 when it is alone, 1 or
                // more when another thread is still inside.
                if (inside.fetch_add(1) != 0) ++overlaps;
                std::this_thread::yield();
                inside.fetch_sub(1);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(overlaps.load(), 0);
}

TEST(DirectoryLockTest, RefusesWhatItCannotOpen) {
    ScratchDirectory scratch;
    std::filesystem::create_directory(scratch / "linked");
    // The link dangles on purpose: an open that followed it with creation would make "elsewhere",
    // which the check below would then find.
    std::filesystem::create_symlink(scratch / "elsewhere", scratch / "linked/.lock");
    EXPECT_THROW(DirectoryLock(scratch / "linked"), common::util::IOException);
    EXPECT_FALSE(std::filesystem::exists(scratch / "elsewhere"));
    EXPECT_THROW(DirectoryLock(scratch / "missing"), common::util::IOException);
}

} // namespace
