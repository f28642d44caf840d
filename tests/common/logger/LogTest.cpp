// The facade: routing between the thread's context and the default one, the
// connection binding around tasks, and the log lines of the queues and events.
#include "common/logger/Log.hpp"

#include "common/events/Event.hpp"
#include "common/events/EventCodes.hpp"
#include "common/events/EventListener.hpp"
#include "common/events/EventServiceImplementation.hpp"
#include "common/logger/DefaultLoggerContext.hpp"
#include "logger/LogTestSupport.hpp"
#include "orvanta/ssh/ConnectionManager.hpp"
#include "ssh/TaskTestSupport.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using common::logger::DefaultLoggerContext;
using common::logger::Log;
using common::logger::LogLevel;
using log_test::count;
using log_test::eventually;
using log_test::readFile;
using log_test::RecordingContext;
using log_test::TempDir;
using log_test::writeFile;

// The facade's default context is built once per process: point it at a
// private properties file, without a watcher thread, before any test runs.
class FacadeEnvironment : public ::testing::Environment {
public:
    // Both settings have to be in place before getDefaultContext(), whose first call builds the
    // context. The properties file does not exist yet, so the context starts without sinks.
    void SetUp() override {
        dir_ = std::make_unique<TempDir>();
        common::util::ProcessSettings::set("zentrope.log.config", propertiesFile().string());
        common::util::ProcessSettings::set("zentrope.log.nothread", "true");
        Log::getDefaultContext();
    }
    void TearDown() override { dir_.reset(); }

    // Like logFile(), usable only between SetUp() and TearDown(), as it dereferences dir_.
    static std::filesystem::path propertiesFile() { return dir_->path() / "facade.properties"; }
    static std::filesystem::path logFile() { return dir_->path() / "facade.log"; }

private:
    // Static because the fixture reaches the paths through the class and holds no pointer to the
    // environment.
    static inline std::unique_ptr<TempDir> dir_;
};

// The variable exists only to make the call run during static initialisation, before the tests
// start. GoogleTest takes ownership of the object.
[[maybe_unused]] auto* const facadeEnvironment = ::testing::AddGlobalTestEnvironment(new FacadeEnvironment);

// Each test starts from a file sink at the given level and leaves no sink behind.
class LogTest : public ::testing::Test {
protected:
    // The old log goes first, so written() holds lines of the current test only. The properties
    // are then written and loaded by hand, since no watcher thread would notice them.
    void useFileSink(const char* level) {
        std::filesystem::remove(FacadeEnvironment::logFile());
        writeFile(FacadeEnvironment::propertiesFile(),
                  std::string("zentrope.log.file=true\nzentrope.log.file.level=") + level +
                      "\nzentrope.log.file.path=" + FacadeEnvironment::logFile().string() + "\n");
        Log::getDefaultContext().loadFile();
    }
    std::string written() const { return readFile(FacadeEnvironment::logFile()); }

    // Runs after a failed assertion too, so a context left bound does not reach the next test. The
    // properties file has to be removed before loadFile(), because it is its absence that takes
    // the sinks away.
    void TearDown() override {
        Log::clearCurrentContext();
        std::filesystem::remove(FacadeEnvironment::propertiesFile());
        Log::getDefaultContext().loadFile();
    }
};

TEST_F(LogTest, NothingIsEnabledWithoutSinks) {
    // No properties file is present here, so this load leaves the context without sinks.
    Log::getDefaultContext().loadFile();
    for (auto level : {LogLevel::ERROR, LogLevel::WARN, LogLevel::INFO, LogLevel::DEBUG, LogLevel::TRACE})
        EXPECT_FALSE(Log::isLevelEnabled(level));
    EXPECT_FALSE(Log::isErrorEnabled());
    EXPECT_FALSE(Log::isTraceEnabled());
    // Catches a fallback to stderr: with no sink, a message has to vanish without a trace.
    testing::internal::CaptureStderr();
    Log::error("nowhere {}", 1);
    Log::raw(LogLevel::ERROR, "nowhere");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(LogTest, ShortcutsWriteAtTheirLevels) {
    useFileSink("TRACE");
    EXPECT_TRUE(Log::isTraceEnabled());
    Log::error("e {}", 1);
    Log::warn("w {}", 2);
    Log::info("i {}", 3);
    Log::debug("d {}", 4);
    Log::trace("t {}", 5);
    // The error comes before the arguments and fills no placeholder: {} receives "x", and the
    // error's text follows on lines of its own.
    Log::log(LogLevel::INFO, "with error {}", std::make_exception_ptr(std::runtime_error("boom")), "x");
    const std::string text = written();
    for (const char* line : {" ERROR - e 1\n", "   WARN - w 2\n", "   INFO - i 3\n", " DEBUG - d 4\n", " TRACE - t 5\n",
                             "   INFO - with error x\nstd::runtime_error: boom\n\n"})
        EXPECT_EQ(count(text, line), 1u) << line << "\n" << text;
}

TEST_F(LogTest, FileSinkLevelFiltersThroughTheFacade) {
    useFileSink("WARN");
    EXPECT_TRUE(Log::isWarnEnabled());
    EXPECT_FALSE(Log::isInfoEnabled());
    Log::info("not taken");
    Log::warn("taken");
    EXPECT_EQ(count(written(), "not taken"), 0u);
    // "not taken" contains "taken", so a wrongly written INFO line would raise this count to two
    // as well.
    EXPECT_EQ(count(written(), "taken"), 1u);
}

TEST_F(LogTest, BoundContextTakesWhatItLogsAndNothingElse) {
    useFileSink("TRACE");
    // At WARN this context takes ERROR and WARN, so the INFO and DEBUG calls below have to pass on
    // to the default file sink. The calls are paired so that both log() and raw() go each way
    // once.
    auto connectionLog = std::make_shared<RecordingContext>(LogLevel::WARN);
    Log::setupCurrentContext(connectionLog);
    EXPECT_EQ(Log::getCurrentContext(), connectionLog.get());

    Log::warn("to the connection {}", 1);
    Log::info("to the default {}", 2);
    Log::raw(LogLevel::ERROR, "connection dump");
    Log::raw(LogLevel::DEBUG, "default dump");
    EXPECT_TRUE(Log::isInfoEnabled()); // through the default context

    const auto entries = connectionLog->entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].message, "to the connection 1");
    // A raw dump reaches the bound context as its text followed by a line break.
    EXPECT_EQ(connectionLog->raws(), (std::vector<std::string>{"connection dump", "\n"}));
    const std::string text = written();
    EXPECT_EQ(count(text, "to the connection"), 0u);
    EXPECT_EQ(count(text, "   INFO - to the default 2\n"), 1u);
    // The default context puts a line with an empty message before the dump, which gives " DEBUG -
    // ", a line break and then the text.
    EXPECT_EQ(count(text, " DEBUG - \ndefault dump\n"), 1u) << text;
    EXPECT_EQ(count(text, "connection dump"), 0u);

    // The binding belongs to this thread only.
    bool elsewhere = true;
    // The flag starts as true, so only the other thread's own look at its binding can turn it
    // false.
    std::thread([&] { elsewhere = Log::getCurrentContext() != nullptr; }).join();
    EXPECT_FALSE(elsewhere);

    Log::clearCurrentContext();
    Log::warn("after clearing");
    // Still the one entry from before: after clearing, the WARN goes to the file even though the
    // old context would take it.
    EXPECT_EQ(connectionLog->entries().size(), 1u);
    EXPECT_EQ(count(written(), "after clearing"), 1u);
}

// run() is called directly, so the tasks execute on the test's thread and their bindings can be
// observed there before, during and after.
TEST_F(LogTest, ConnectionTasksRunWithTheirManagersLoggingContext) {
    auto connectionLog = std::make_shared<RecordingContext>(LogLevel::ERROR);
    orvanta::ssh::ConnectionManager manager("client", connectionLog);
    orvanta::ssh::ConnectionManager plain("plain");
    auto connection = std::make_shared<test_support::FakeConnection>(manager);
    auto other = std::make_shared<test_support::FakeConnection>(plain);

    common::logger::LoggerContext* during = nullptr;
    common::logger::LoggerContext* nested = nullptr;
    // Runs inside the outer task on the same thread. Its connection belongs to the manager without
    // a context, so it has to hide the outer binding and not inherit it.
    test_support::FunctionTask inner(other, [&] { nested = Log::getCurrentContext(); });
    test_support::FunctionTask task(connection, [&] {
        during = Log::getCurrentContext();
        inner.run();
    });
    task.run();
    EXPECT_EQ(during, connectionLog.get());
    EXPECT_EQ(nested, nullptr); // a manager without a context leaves none bound
    // The outer task has to remove its binding when it ends, or later work on this thread would
    // log to the wrong connection.
    EXPECT_EQ(Log::getCurrentContext(), nullptr);

    test_support::FunctionTask failing(connection, [] { throw std::runtime_error("bad task"); });
    // run() has to return normally: the exception stays inside the task and is logged while the
    // connection's context is still bound, which is why the entry lands in connectionLog.
    failing.run();
    const auto entries = connectionLog->entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, LogLevel::ERROR);
    EXPECT_EQ(entries[0].message, "Connection task failed with an error");
    EXPECT_TRUE(entries[0].hasError);
}

TEST_F(LogTest, QueuesLogTheirRunsWithTheOwnersName) {
    useFileSink("TRACE");
    test_support::TestContext context;
    orvanta::ssh::ConnectionManager manager("client");
    auto connection = std::make_shared<test_support::FakeConnection>(manager);
    {
        test_support::TestOwner owner(context, "transport-protocol");
        test_support::Gate release;
        // Holds queue 0 until the gate opens, so the null task and the clean-up are both submitted
        // while an operation is still pending.
        auto blocker = std::make_shared<test_support::FunctionTask>(connection, [&] { release.waitOpen(); });
        owner.addTask(0, blocker);
        // A null task has to produce the WARN line expected below and must not stop the queue.
        owner.addTask(0, nullptr);
        owner.cleanupOperations(std::make_shared<test_support::FunctionTask>(connection, [] {}));
        // Opened only after the clean-up was submitted. The wait that follows keeps the owner
        // alive until the operations have completed.
        release.open();
        ASSERT_TRUE(eventually([&] { return count(written(), "transport-protocol: All operations have completed") == 1; }));
    }
    // Waits for both task endings before the log is read once for the checks, so lines of a task
    // still finishing are not missed.
    ASSERT_TRUE(eventually([&] { return count(written(), "transport-protocol: Operation task has ended") == 2; }));
    const std::string text = written();
    // Checked for at least one occurrence, because more than one task runs here and may write the
    // same line.
    for (const char* line : {" TRACE - transport-protocol: Starting new subsystem task\n",
                             " TRACE - transport-protocol: Operation task is starting\n",
                             " TRACE - transport-protocol: No more tasks, will wait for a few more seconds before "
                             "completing task\n",
                             "   WARN - transport-protocol: Unexpected null task in operation queue\n",
                             " TRACE - transport-protocol: Submitting clean up operation to executor service\n",
                             " TRACE - transport-protocol: Cleaning up operations\n",
                             " TRACE - transport-protocol: Waiting for operations to complete\n"})
        EXPECT_GE(count(text, line), 1u) << line << "\n" << text;
}

TEST_F(LogTest, EventsAreLoggedAtDebugAndFailingListenersAtWarn) {
    useFileSink("DEBUG");
    class Failing : public common::events::EventListener {
    public:
        // Throws for every event, so fireEvent() returning at all shows that the service contains
        // a listener's failure.
        void processEvent(const common::events::Event&) override { throw std::runtime_error("listener broke"); }
    };
    common::events::EventServiceImplementation service;
    service.addListener(std::make_shared<Failing>());
    common::events::Event event(nullptr, common::events::EventCodes::EVENT_SFTP_FILE_DELETED, true);
    event.addAttribute(common::events::EventCodes::ATTRIBUTE_FILE_NAME, std::string("/tmp/a"));
    service.fireEvent(event);
    const std::string text = written();
    // The event keeps its EVENT_ prefix in the log, while the attribute appears as FILE_NAME.
    EXPECT_EQ(count(text, " DEBUG - Firing EVENT_SFTP_FILE_DELETED success=true FILE_NAME=/tmp/a\n"), 1u) << text;
    EXPECT_EQ(count(text, "   WARN - Caught exception from event listener\nstd::runtime_error: listener broke\n"), 1u)
        << text;
}

TEST_F(LogTest, LoggingFromManyThreadsKeepsLinesWhole) {
    useFileSink("INFO");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 100; ++i) Log::info("thread {} line {}", t, i);
        });
    // The file is read after all writers have ended, so the counts are final.
    for (auto& thread : threads) thread.join();
    const std::string text = written();
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(count(text, "thread " + std::to_string(t) + " line 99\n"), 1u);
    // Four threads with a hundred lines each give 400. A line torn by another thread would break
    // the searched text and lower the count.
    EXPECT_EQ(count(text, "   INFO - thread "), 400u);
}

} // namespace
