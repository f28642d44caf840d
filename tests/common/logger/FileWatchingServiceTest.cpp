// The watcher thread: callbacks for saved files, nothing for their neighbours,
// and the reload of the default context when its properties file is saved.
#include "common/logger/FileWatchingService.hpp"

#include "common/logger/DefaultLoggerContext.hpp"
#include "common/logger/FileWatchingCallback.hpp"
#include "common/util/Errors.hpp"
#include "logger/LogTestSupport.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using common::logger::DefaultLoggerContext;
using common::logger::FileWatchingCallback;
using common::logger::FileWatchingService;
using common::logger::LogLevel;
using log_test::eventually;
using log_test::readFile;
using log_test::SettingsScope;
using log_test::TempDir;
using log_test::writeFile;

// Callbacks arrive on the watcher's thread while the test thread polls, so one mutex guards both
// lists and the getters hand out copies made under it.
class Recorder : public FileWatchingCallback {
public:
    void changed(const std::filesystem::path& path) override {
        // One lock spans both appends, so the path and the thread id at the same index belong to
        // the same call.
        std::scoped_lock lock(mutex_);
        paths_.push_back(path);
        threads_.push_back(std::this_thread::get_id());
    }
    std::vector<std::filesystem::path> paths() {
        std::scoped_lock lock(mutex_);
        return paths_;
    }
    std::vector<std::thread::id> threads() {
        std::scoped_lock lock(mutex_);
        return threads_;
    }

private:
    std::mutex mutex_;
    std::vector<std::filesystem::path> paths_;
    std::vector<std::thread::id> threads_;
};

TEST(FileWatchingServiceTest, CallsBackForTheRegisteredFileOnly) {
    TempDir dir;
    const auto watched = dir / "watched.properties";
    writeFile(watched, "a=1\n");
    auto recorder = std::make_shared<Recorder>();
    FileWatchingService::getInstance().registerFile(watched, recorder);

    // Events come in order: once the watched file's arrives, its neighbour's has been seen.
    writeFile(dir / "neighbour.properties", "b=2\n");
    writeFile(watched, "a=2\n");
    ASSERT_TRUE(eventually([&] { return !recorder->paths().empty(); }));
    // The equality asks for a single entry: the save made before registerFile() must not show up,
    // nor may the neighbour's.
    EXPECT_EQ(recorder->paths(), (std::vector<std::filesystem::path>{watched}));
    EXPECT_NE(recorder->threads().front(), std::this_thread::get_id());

    // A file renamed into place counts as saved too.
    writeFile(dir / "watched.tmp", "a=3\n");
    // Writing watched.tmp must add nothing by itself. The rename alone brings the list from one
    // entry to two.
    std::filesystem::rename(dir / "watched.tmp", watched);
    EXPECT_TRUE(eventually([&] { return recorder->paths().size() == 2; }));
}

TEST(FileWatchingServiceTest, RefusesADirectoryThatCannotBeWatched) {
    TempDir dir;
    // The parent directory was never created, so the refusal has to reach the caller of
    // registerFile() and not get lost on the watcher's thread.
    EXPECT_THROW(FileWatchingService::getInstance().registerFile(dir / "missing" / "x.properties",
                                                                 std::make_shared<Recorder>()),
                 common::util::IOException);
}

TEST(FileWatchingServiceTest, SavingThePropertiesFileReloadsTheSettings) {
    TempDir dir;
    const auto properties = dir / "logging.properties";
    const auto logFile = dir / "reloaded.log";
    SettingsScope settings;
    settings.set("zentrope.log.config", properties.string());
    writeFile(properties, "zentrope.log.file=false\n"); // the file decides: watching is on
    auto context = DefaultLoggerContext::create();
    // With the file sink off, even ERROR has nowhere to go. This is the baseline that makes the
    // later change to INFO a proof of the reload.
    EXPECT_FALSE(context->isLogging(LogLevel::ERROR));

    writeFile(properties, "zentrope.log.file=true\nzentrope.log.file.path=" + logFile.string() + "\n");
    ASSERT_TRUE(eventually([&] { return context->isLogging(LogLevel::INFO); }));
    EXPECT_NE(readFile(logFile).find("Reloaded logging configuration logging.properties [" + properties.string() + "]"),
              std::string::npos);
    context.reset(); // a later save finds the context gone and does nothing
    writeFile(properties, "zentrope.log.file=false\n");
}

TEST(FileWatchingServiceTest, NoWatchingWhenSwitchedOff) {
    TempDir dir;
    const auto properties = dir / "logging.properties";
    SettingsScope settings;
    settings.set("zentrope.log.config", properties.string());
    // The upper-case value has to count as true, or the watcher would run and pick up the next
    // save.
    writeFile(properties, "zentrope.log.nothread=TRUE\n");
    auto context = DefaultLoggerContext::create();
    // The new text would switch the console sink on, so a reload would show as isLogging(INFO)
    // turning true.
    writeFile(properties, "zentrope.log.nothread=TRUE\nzentrope.log.console=true\n");
    // An absence cannot be polled for, so the test waits a fixed 300 ms, the time in which an
    // unwanted reload could show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(context->isLogging(LogLevel::INFO));
}

} // namespace
