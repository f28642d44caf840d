// The file sink on real files in a private directory: modes, roll-over,
// following deleted and replaced files, the idle reopen and the back-off.
#include "common/logger/FileLoggingContext.hpp"

#include "common/logger/DefaultLoggerContext.hpp"
#include "common/util/Errors.hpp"
#include "logger/LogTestSupport.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using common::logger::DefaultLoggerContext;
using common::logger::FileLoggingContext;
using common::logger::LogLevel;
using log_test::count;
using log_test::present;
using log_test::modeOf;
using log_test::readFile;
using log_test::TempDir;
using log_test::writeFile;

// A sink on a clock the test moves, counting the reopens after construction.
class TestSink : public FileLoggingContext {
public:
    // The base constructor opens the file before this class exists, so its virtual calls do not
    // reach the overrides below; the count therefore starts at 0 with the file already open. The
    // defaults are large enough that a test meets no roll-over by accident.
    TestSink(std::filesystem::path file, int64_t maxSize = 1 << 20, int32_t maxFiles = 10, int64_t idleMs = 30000,
             LogLevel level = LogLevel::INFO, Links links = Links::FOLLOW)
        : FileLoggingContext(level, std::move(file), maxFiles, maxSize, idleMs, links) {}

    // Not synchronised, so the clock may only be moved while no other thread uses the sink.
    void advance(std::chrono::milliseconds by) { offset_ += by; }
    int opens() const { return opens_; }

protected:
    // Stands still between calls to advance(), which lets the tests hit a period to the
    // millisecond however slowly they run.
    std::chrono::steady_clock::time_point now() const noexcept override { return start_ + offset_; }
    // Counts before it delegates, so an attempt that throws is counted too; the back-off test
    // relies on this to show that nothing was tried.
    void createLogFile() override {
        ++opens_;
        FileLoggingContext::createLogFile();
    }

private:
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::chrono::milliseconds offset_{0};
    std::atomic<int> opens_{0};
};

// Uses INFO throughout, so a sink set to a stricter level would silently drop these lines.
void write(FileLoggingContext& sink, const std::string& message) { sink.log(LogLevel::INFO, message, nullptr, {}); }

// Returns the message parts of the complete lines in order. Text after the last line end is left
// out, and an empty file gives an empty list.
std::vector<std::string> messagesIn(const std::filesystem::path& file) {
    std::vector<std::string> messages;
    const std::string text = readFile(file);
    size_t from = 0;
    // For "ab\ncd\n" the first end is 2 and yields "ab"; then from is 3, the end is 5 and yields
    // "cd", and the next search finds nothing and stops the loop.
    for (size_t end = text.find('\n'); end != std::string::npos; from = end + 1, end = text.find('\n', from))
        messages.push_back(log_test::messagePart(text.substr(from, end - from)));
    return messages;
}

TEST(FileLoggingContextTest, CreatesPrivateDirectoriesAndFile) {
    TempDir dir;
    // Neither directory exists, so both levels have to be created, each with mode 0700.
    const auto file = dir / "a/b/orvanta.log";
    FileLoggingContext sink(LogLevel::INFO, file, 10, 1000, 30000);
    write(sink, "hello");
    EXPECT_EQ(modeOf(dir / "a"), 0700u);
    EXPECT_EQ(modeOf(dir / "a/b"), 0700u);
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(messagesIn(file), (std::vector<std::string>{"hello"}));
}

TEST(FileLoggingContextTest, RelativePathIsTakenFromTheWorkingDirectory) {
    TempDir dir;
    // The working directory belongs to the whole process, so it must be put back or later tests
    // would resolve relative paths elsewhere.
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    {
        FileLoggingContext sink(LogLevel::INFO, "relative.log", 10, 1000, 30000);
        std::filesystem::current_path(previous); // later writes still reach the same file
        write(sink, "one");
        // The path was made absolute at construction; resolved at each write, the line above would
        // have gone to the previous directory.
        EXPECT_EQ(sink.getLogFile(), dir / "relative.log");
    }
    std::filesystem::current_path(previous);
    EXPECT_EQ(messagesIn(dir / "relative.log"), (std::vector<std::string>{"one"}));
}

TEST(FileLoggingContextTest, RollsOverOnlyWhenLongerThanTheLimit) {
    TempDir dir;
    const auto file = dir / "orvanta.log";
    // Measures a whole line, prefix included. The arithmetic below holds because the four messages
    // have the same length and the prefix is taken to have a fixed width.
    const size_t line = DefaultLoggerContext::prepareLog(LogLevel::INFO, "line-1", nullptr, {}).size();
    FileLoggingContext sink(LogLevel::INFO, file, 10, static_cast<int64_t>(2 * line), 30000);
    write(sink, "line-1");
    write(sink, "line-2");
    // Exactly at the limit: the next line still goes in.
    write(sink, "line-3");
    EXPECT_FALSE(present(dir / "orvanta.1.log"));
    // The size is tested before a write, not after it. After two lines the file holds exactly 2 *
    // line, which is not longer than the limit, so the third goes in and the file ends at 3 *
    // line.
    EXPECT_EQ(std::filesystem::file_size(file), 3 * line);

    // Now 3 * line exceeds 2 * line: the three lines move to number 1 and this one starts a new
    // file.
    write(sink, "line-4");
    EXPECT_EQ(messagesIn(dir / "orvanta.1.log"), (std::vector<std::string>{"line-1", "line-2", "line-3"}));
    EXPECT_EQ(messagesIn(file), (std::vector<std::string>{"line-4"}));
    EXPECT_EQ(modeOf(file), 0600u);
}

TEST(FileLoggingContextTest, KeepsAtMostMaxFilesRolledFiles) {
    TempDir dir;
    const auto file = dir / "app.log";
    // With a limit of one byte, each write after the first finds a file that is too long and rolls
    // it.
    FileLoggingContext sink(LogLevel::INFO, file, 2, 1, 30000);
    for (int i = 1; i <= 5; ++i) write(sink, "line-" + std::to_string(i));
    EXPECT_EQ(messagesIn(file), (std::vector<std::string>{"line-5"}));
    EXPECT_EQ(messagesIn(dir / "app.1.log"), (std::vector<std::string>{"line-4"}));
    EXPECT_EQ(messagesIn(dir / "app.2.log"), (std::vector<std::string>{"line-3"}));
    EXPECT_FALSE(present(dir / "app.3.log"));
}

TEST(FileLoggingContextTest, DeletedFileIsCreatedAgainEmpty) {
    TempDir dir;
    const auto file = dir / "orvanta.log";
    FileLoggingContext sink(LogLevel::INFO, file, 10, 1 << 20, 30000);
    write(sink, "before");
    // An open descriptor survives unlink, so a sink that merely went on writing would succeed and
    // the line would vanish with the nameless file.
    ASSERT_EQ(::unlink(file.c_str()), 0);
    write(sink, "after");
    EXPECT_EQ(messagesIn(file), (std::vector<std::string>{"after"}));
    EXPECT_EQ(modeOf(file), 0600u);
}

TEST(FileLoggingContextTest, MovedFileIsLeftAloneAndANewOneStarted) {
    TempDir dir;
    const auto file = dir / "orvanta.log";
    FileLoggingContext sink(LogLevel::INFO, file, 10, 1 << 20, 30000);
    write(sink, "before");
    // The descriptor follows the renamed file, so without a check of the path "after" would end up
    // in moved.log.
    std::filesystem::rename(file, dir / "moved.log");
    write(sink, "after");
    EXPECT_EQ(messagesIn(dir / "moved.log"), (std::vector<std::string>{"before"}));
    EXPECT_EQ(messagesIn(file), (std::vector<std::string>{"after"}));
}

TEST(FileLoggingContextTest, ReplacedFileIsFollowed) {
    TempDir dir;
    const auto file = dir / "orvanta.log";
    FileLoggingContext sink(LogLevel::INFO, file, 10, 1 << 20, 30000);
    write(sink, "old");
    writeFile(dir / "fresh.log", "");
    // The path exists at every moment here but names a different file, so testing for existence
    // alone would miss the change.
    std::filesystem::rename(dir / "fresh.log", file); // another program rotated it in place
    write(sink, "new");
    EXPECT_EQ(messagesIn(file), (std::vector<std::string>{"new"}));
}

TEST(FileLoggingContextTest, ReopensAfterTheIdlePeriodOnly) {
    TempDir dir;
    const auto file = dir / "idle.log";
    TestSink sink(file);
    write(sink, "first");
    // One millisecond short of the default idle period, so the file must still be open.
    sink.advance(29999ms);
    write(sink, "soon");
    EXPECT_EQ(sink.opens(), 0);
    // Counted from the "soon" write this is exactly the period, which is already enough to cause a
    // reopen.
    sink.advance(30000ms);
    write(sink, "late");
    EXPECT_EQ(sink.opens(), 1);
    // The reopen appends; truncating would have lost the first two lines.
    EXPECT_EQ(messagesIn(file), (std::vector<std::string>{"first", "soon", "late"}));
}

TEST(FileLoggingContextTest, NoIdleClosingWithAPeriodOfZero) {
    TempDir dir;
    // A zero period turns idle closing off; it does not mean closing after each write.
    TestSink sink(dir / "idle.log", 1 << 20, 10, 0);
    write(sink, "first");
    sink.advance(24h);
    write(sink, "later");
    EXPECT_EQ(sink.opens(), 0);
}

TEST(FileLoggingContextTest, BacksOffForFiveSecondsAfterAFailedWrite) {
    TempDir dir;
    const auto file = dir / "orvanta.log";
    TestSink sink(file);
    write(sink, "fine");

    // A directory now stands at the path: the reopen fails, and so does the recovery.
    ASSERT_EQ(::unlink(file.c_str()), 0);
    ASSERT_EQ(::mkdir(file.c_str(), 0700), 0);
    testing::internal::CaptureStderr();
    write(sink, "lost");
    std::string printed = testing::internal::GetCapturedStderr();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that leaves the rest of the message open.
    EXPECT_EQ(printed.rfind("Failed to log to orvanta.log\ncommon::util::IOException: Cannot open log file ", 0), 0u)
        << printed;
    // The sink reports that it takes nothing while it backs off, even for a level it is set to.
    EXPECT_FALSE(sink.isLogging(LogLevel::INFO));

    // The path is free again from here on, so only the waiting time can hold the next write back.
    ASSERT_EQ(::rmdir(file.c_str()), 0);
    // Taken after the failure, because the failed attempts have already been counted.
    const int opens = sink.opens();
    sink.advance(4999ms);
    testing::internal::CaptureStderr();
    write(sink, "dropped");
    // Lines dropped during the back-off are not reported either; the failure was printed once.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(sink.opens(), opens); // not even tried
    EXPECT_FALSE(present(file));
    EXPECT_FALSE(sink.isLogging(LogLevel::INFO));

    // Completes 4999 + 1 = 5000 ms, and the sink is ready at exactly that point.
    sink.advance(1ms);
    EXPECT_TRUE(sink.isLogging(LogLevel::INFO));
    write(sink, "back");
    // Neither "lost" nor "dropped" was kept for later.
    EXPECT_EQ(messagesIn(file), (std::vector<std::string>{"back"}));
    EXPECT_TRUE(sink.isLogging(LogLevel::INFO));
}

TEST(FileLoggingContextTest, FailedWriteNamesTheFileNotThePath) {
    // The device opens normally and fails each write for lack of space, which tests a failing
    // write apart from a failing open. Not every platform has it.
    if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    FileLoggingContext sink(LogLevel::INFO, "/dev/full", 10, 1 << 20, 30000);
    testing::internal::CaptureStderr();
    write(sink, "nowhere to go");
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(printed, "Failed to log to full\ncommon::util::IOException: Write failed: "), 1u) << printed;
    // ERROR is within the sink's level, so the answer comes from the back-off alone.
    EXPECT_FALSE(sink.isLogging(LogLevel::ERROR));
}

TEST(FileLoggingContextTest, FailedRollOverStillWritesToTheLiveFile) {
    TempDir dir;
    const auto file = dir / "orvanta.log";
    // The only numbered name is a directory with content: it can be neither deleted nor replaced.
    std::filesystem::create_directories(dir / "orvanta.1.log/inside");
    // One rolled file and a limit of one byte: the second write has to roll, and its only target
    // is the directory made above.
    FileLoggingContext sink(LogLevel::INFO, file, 1, 1, 30000);
    write(sink, "first");
    testing::internal::CaptureStderr();
    write(sink, "second");
    const std::string printed = testing::internal::GetCapturedStderr();
    // The message gives the log's base name without number or extension, and the directory is not
    // shown.
    EXPECT_EQ(count(printed, "Failed to log to orvanta.log\ncommon::util::IOException: "
                             "Failed to delete rolling log file orvanta\n"),
              1u)
        << printed;
    // The recovery wrote the line to the live file, which is healthy again.
    EXPECT_EQ(messagesIn(file), (std::vector<std::string>{"first", "second"}));
    // A successful recovery starts no back-off, although an error was printed.
    EXPECT_TRUE(sink.isLogging(LogLevel::INFO));
}

TEST(FileLoggingContextTest, RawThenNewlineLeavesPrefixTextAndOneLineEnd) {
    TempDir dir;
    const auto file = dir / "raw.log";
    FileLoggingContext sink(LogLevel::DEBUG, file, 10, 1 << 20, 30000);
    sink.raw(LogLevel::DEBUG, "0000: 00 01 02 03");
    sink.newline();
    // Below the sink's level, so it must add neither prefix nor text; the size check would notice
    // either.
    sink.raw(LogLevel::TRACE, "not taken");
    const std::string written = readFile(file);
    // An empty message yields the bare prefix with its own line end. Only its length is used,
    // since the time in it may differ from the one in the file.
    const std::string prefix = DefaultLoggerContext::prepareLog(LogLevel::DEBUG, "", nullptr, {});
    // Stops the test on a mismatch, as substr would throw for a file shorter than the prefix.
    ASSERT_EQ(written.size(), prefix.size() + std::string("0000: 00 01 02 03\n").size()) << written;
    EXPECT_EQ(written.substr(prefix.size()), "0000: 00 01 02 03\n");
    EXPECT_EQ(log_test::messagePart(written.substr(0, prefix.size())), "");
}

TEST(FileLoggingContextTest, LevelAndCloseRules) {
    TempDir dir;
    const auto file = dir / "levels.log";
    FileLoggingContext sink(LogLevel::INFO, file, 10, 1 << 20, 30000);
    EXPECT_TRUE(sink.isLogging(LogLevel::ERROR));
    EXPECT_TRUE(sink.isLogging(LogLevel::INFO));
    EXPECT_FALSE(sink.isLogging(LogLevel::DEBUG));
    sink.log(LogLevel::DEBUG, "debug", nullptr, {});
    sink.log(LogLevel::TRACE, "trace", nullptr, {});
    write(sink, "info");
    sink.close();
    sink.close(); // harmless twice
    // Closing gives up the open file but not the sink: the next line reopens it and appends after
    // "info".
    write(sink, "after close"); // opens the file again
    EXPECT_EQ(messagesIn(file), (std::vector<std::string>{"info", "after close"}));
}

TEST(FileLoggingContextTest, RefusesALinkWhenAskedTo) {
    TempDir dir;
    writeFile(dir / "target.log", "");
    std::filesystem::create_symlink(dir / "target.log", dir / "link.log");
    // Refusing is part of construction, so no sink comes into being at all.
    EXPECT_THROW(FileLoggingContext(LogLevel::INFO, dir / "link.log", 10, 1000, 30000,
                                    FileLoggingContext::Links::REFUSE),
                 common::util::IOException);
    // Links are followed unless the caller asks otherwise, and the line then arrives in the
    // target.
    FileLoggingContext followed(LogLevel::INFO, dir / "link.log", 10, 1000, 30000);
    write(followed, "via link");
    EXPECT_EQ(messagesIn(dir / "target.log"), (std::vector<std::string>{"via link"}));
}

TEST(FileLoggingContextTest, ExistingFileIsMadePrivateWhenOpenedAndAppendedTo) {
    const struct {
        const char* name;
        FileLoggingContext::Links links;
        bool replacedLater; // planted by another program after the sink opened its own file
    } cases[] = {
        {"AtConstruction", FileLoggingContext::Links::FOLLOW, false},
        {"AtConstructionRefusingLinks", FileLoggingContext::Links::REFUSE, false},
        {"FollowedAfterReplacement", FileLoggingContext::Links::REFUSE, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto file = dir / "orvanta.log";
        // Sets the mode explicitly, because the one a new file gets depends on the umask. A failed
        // ASSERT leaves just this lambda, not the test.
        const auto plant = [&](const std::filesystem::path& at) {
            writeFile(at, "earlier line\n");
            ASSERT_EQ(::chmod(at.c_str(), 0644), 0);
        };
        if (!c.replacedLater) plant(file);
        TestSink sink(file, 1 << 20, 10, 30000, LogLevel::INFO, c.links);
        // The replacement is noticed at the next write and not before, so in this case the mode
        // can be checked only after "added".
        if (c.replacedLater) {
            write(sink, "before");
            plant(dir / "fresh.log");
            std::filesystem::rename(dir / "fresh.log", file);
        } else {
            // No line has been written yet, so the constructor itself must have narrowed 0644 to
            // 0600.
            EXPECT_EQ(modeOf(file), 0600u); // on opening, before any line
        }
        write(sink, "added");
        EXPECT_EQ(modeOf(file), 0600u);
        const std::string written = readFile(file);
        // The content from before has to remain in front: an existing file is appended to, not
        // truncated.
        EXPECT_TRUE(written.starts_with("earlier line\n")) << written;
        EXPECT_TRUE(written.ends_with(" - added\n")) << written;
        // One line end is from the planted line and one from "added". "before" went to the file
        // that the rename replaced.
        EXPECT_EQ(count(written, "\n"), 2u) << written;
    }
}

TEST(FileLoggingContextTest, LinkPlantedAtThePathIsRefusedAndItsTargetLeftAlone) {
    // The printed form starts with the exception's type, while what() in the first case has the
    // message without it.
    const std::string refusal = "common::util::IOException: Cannot open log file ";
    const struct {
        const char* name;
        bool plantedLater; // after the sink opened the real file
    } cases[] = {{"AtConstruction", false}, {"AfterTheFileWasOpened", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto file = dir / "orvanta.log";
        const auto target = dir / "target.txt";
        writeFile(target, "not a log\n");
        ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
        const std::string linked = refusal + file.string() + ": it is a symbolic link\n";

        if (!c.plantedLater) {
            std::filesystem::create_symlink(target, file);
            try {
                TestSink sink(file, 1 << 20, 10, 30000, LogLevel::INFO, FileLoggingContext::Links::REFUSE);
                // Reached only if the constructor did not throw. It marks the test as failed,
                // since a try block that ends normally would otherwise pass.
                ADD_FAILURE() << "opened through a link";
            } catch (const common::util::IOException& e) {
                EXPECT_EQ(std::string(e.what()), "Cannot open log file " + file.string() + ": it is a symbolic link");
            }
        } else {
            TestSink sink(file, 1 << 20, 10, 30000, LogLevel::INFO, FileLoggingContext::Links::REFUSE);
            write(sink, "before");
            // The name has to be free before a link can be made there; the sink still holds the
            // old file open at this point.
            ASSERT_EQ(::unlink(file.c_str()), 0);
            std::filesystem::create_symlink(target, file);

            testing::internal::CaptureStderr();
            write(sink, "redirected");
            std::string printed = testing::internal::GetCapturedStderr();
            EXPECT_EQ(printed.rfind("Failed to log to orvanta.log\n" + linked, 0), 0u) << printed;
            // A refused link counts as a failed write, so the sink backs off as it does for other
            // failures.
            EXPECT_FALSE(sink.isLogging(LogLevel::INFO));

            // Past the back-off the link is met, and refused, again.
            sink.advance(FileLoggingContext::RETRY_DELAY);
            testing::internal::CaptureStderr();
            write(sink, "redirected again");
            printed = testing::internal::GetCapturedStderr();
            EXPECT_EQ(printed.rfind("Failed to log to orvanta.log\n" + linked, 0), 0u) << printed;
        }
        EXPECT_TRUE(std::filesystem::is_symlink(file));
        EXPECT_EQ(readFile(target), "not a log\n");
        // Opening narrows the mode of a log file to 0600, so an unchanged 0644 shows that the
        // target was not touched even before a line would be written.
        EXPECT_EQ(modeOf(target), 0644u);
    }
}

// Four threads write to one sink, and the finished file is checked for lines that are whole and
// complete in number.
TEST(FileLoggingContextTest, LinesFromManyThreadsNeverInterleave) {
    TempDir dir;
    const auto file = dir / "threads.log";
    {
        // The limit is far above what 800 lines need; a roll-over would spread them over several
        // files and break the count.
        FileLoggingContext sink(LogLevel::INFO, file, 10, 1 << 30, 30000);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&sink, t] {
                // The thread number is captured by value because the loop variable changes while
                // the threads run; the sink is shared by reference.
                for (int i = 0; i < 200; ++i) write(sink, "thread-" + std::to_string(t) + "-line");
            });
        // The threads must end before the block does, since they use the sink that is destroyed
        // there.
        for (auto& thread : threads) thread.join();
    }
    const auto messages = messagesIn(file);
    // 4 threads times 200 lines. A lost or merged line lowers the count, and a line torn apart
    // raises it.
    ASSERT_EQ(messages.size(), 800u);
    // Text mixed from two threads can keep the count right, so the start and end of each message
    // are checked as well.
    for (const auto& message : messages) EXPECT_TRUE(message.starts_with("thread-") && message.ends_with("-line"));
}

} // namespace
