// Per-connection log files: which connections are selected and when their
// logging starts, the file names, routing of a connection's lines, the end at
// unregistration, and names made from hostile values.
#include "orvanta/ssh/ConnectionLoggingContext.hpp"

#include "common/events/Event.hpp"
#include "common/events/EventCodes.hpp"
#include "common/logger/Log.hpp"
#include "common/logger/LogTestSupport.hpp"
#include "common/ssh/SshConnectionManager.hpp"
#include "common/util/Errors.hpp"
#include "common/util/ProcessSettings.hpp"
#include "common/util/SettingsScope.hpp"
#include "orvanta/ssh/Connection.hpp"
#include "orvanta/ssh/ConnectionManager.hpp"
#include "orvanta/ssh/TransportTestSupport.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using common::events::Event;
using common::events::EventCodes;
using common::logger::Log;
using common::logger::LogLevel;
using orvanta::ssh::Connection;
using orvanta::ssh::ConnectionLoggingContext;
using orvanta::ssh::ConnectionManager;
using transport_test::TestSshContext;
using transport_test::TestTransport;

// No properties file: the logging settings come from the process settings.
// A path under a character device can never exist, and needs no directory
// that a death test's child, which skips clean-up, would leave behind.
class NoPropertiesFile : public testing::Environment {
public:
    // GoogleTest calls this once, before the first test of the program runs, so both settings are
    // in place by the time a test creates a manager.
    void SetUp() override {
        common::util::ProcessSettings::set("zentrope.log.config", "/dev/null/absent.properties");
        common::util::ProcessSettings::set("zentrope.log.nothread", "true");
    }
};
// Registered during static initialisation, because the environment has to be known before
// RUN_ALL_TESTS starts. GoogleTest takes ownership of the object and deletes it, so nothing here
// may. The constant only gives the call a place at namespace scope.
const auto* const environment = testing::AddGlobalTestEnvironment(new NoPropertiesFile);

// Stem of the setting keys. A key is either PREFIX + ".remotePort", which applies to whichever
// manager reads it, or PREFIX + ".<manager name>.remotePort", which applies to the manager of that
// name.
const std::string PREFIX = "zentrope.log.connection";

class ConnectionLoggingTest : public testing::Test {
protected:
    // Log file names are resolved against the working directory, so each test moves into a fresh
    // one. The working directory belongs to the whole process, so these tests must not run side by
    // side on threads of one process.
    ConnectionLoggingTest() : previous_(fs::current_path()) { fs::current_path(dir_.path()); }
    // Moves back before the members are destroyed, so dir_ is no longer the working directory when
    // its own destructor runs.
    ~ConnectionLoggingTest() override { fs::current_path(previous_); }

    // Files that the logging made in the directory, relative to it.
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        // Goes down into subdirectories because a file name format may contain some, as in
        // "logs/_/session.log". Directories themselves are left out, so an empty result can still
        // mean that empty directories remain. The order is unspecified, which does no harm while
        // callers expect at most one file.
        for (const auto& entry : fs::recursive_directory_iterator(dir_.path()))
            if (!entry.is_directory()) out.push_back(fs::relative(entry.path(), dir_.path()).string());
        return out;
    }
    // A line logged on a thread that works for the connection.
    static void logFor(const std::shared_ptr<Connection>& connection, LogLevel level, const std::string& text) {
        // The line is passed to the log without naming a connection. The binding alone, which
        // lasts to the end of this function, decides which file it reaches. For a connection that
        // is not logged the line goes to no connection file.
        common::ssh::SshConnectionManager::Binding binding(connection);
        Log::log(level, text, nullptr);
    }
    // Delivers an event as the transport would during a connection. Callers check its effect in
    // the next statement, so they rely on the listeners having run when fireEvent returns.
    static void fire(const std::shared_ptr<Connection>& connection, uint32_t code) {
        Event event(connection.get(), code, true);
        event.addAttribute("CONNECTION", connection);
        connection->fireEvent(event);
    }

    log_test::TempDir dir_;
    testsupport::SettingsScope settings_;
    std::shared_ptr<TestSshContext> context_ = std::make_shared<TestSshContext>();

private:
    // Initialised before the constructor's body changes the directory, so it holds the place to
    // return to.
    const fs::path previous_;
};

// Each row takes one connection through its whole life: registration, the negotiated-protocol
// event, the authentication event and unregistration. A filter on the identification or the user
// cannot be decided at registration, so such rows expect the start at the later event.
TEST_F(ConnectionLoggingTest, SelectionAndStartFollowTheSettings) {
    // The port rows follow from how a filter is split. "22, 2222" gives the entries "22" and "
    // 2222", so port 22 matches while port 2222 does not, because of the blank. A lone "," gives
    // no entries at all, and a filter without entries refuses nothing.
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> settings; // "@" stands for the manager's name
        LogLevel level;                                             // the manager's
        int32_t remotePort;
        const char* identification; // given before the negotiated-protocol event
        const char* user;           // given before the authentication event
        // Whether the connection is logged straight after registration, and below, after both
        // events. A row with true here has true there too, as a later event does not stop logging
        // that has begun.
        bool atRegistration;
        bool atEnd;
        const char* file; // pattern of the file's name; UUID stands for the transport's id
    } CASES[] = {
        {"DefaultsLogNothing", {}, LogLevel::NONE, 22, "SSH-2.0-OpenSSH_9.2", "alice", false, false, ""},
        {"ManagerLevelNamesByTimestampAndUuid", {}, LogLevel::DEBUG, 22, "", nullptr, true, true,
         R"(\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d-\d{3}__UUID\.log)"},
        {"SwitchInAnyCaseWithItsOwnLevel", {{PREFIX + ".@", "TRUE"}, {PREFIX + ".@.level", "INFO"}}, LogLevel::NONE,
         22, "", nullptr, true, true, R"(.*__UUID\.log)"},
        {"SwitchOff", {{PREFIX + ".@", "no"}}, LogLevel::DEBUG, 22, "", nullptr, false, false, ""},
        {"PortListTakesEither", {{PREFIX + ".remotePort", "22,2222"}}, LogLevel::DEBUG, 2222, "", nullptr, true,
         true, R"(.*\.log)"},
        {"PortEntriesAreNotTrimmed", {{PREFIX + ".remotePort", "22, 2222"}}, LogLevel::DEBUG, 2222, "", nullptr,
         false, false, ""},
        {"PortBeforeTheBlankMatches", {{PREFIX + ".@.remotePort", "22, 2222"}}, LogLevel::DEBUG, 22, "", nullptr,
         true, true, R"(.*\.log)"},
        {"CommaAloneLetsAllThrough", {{PREFIX + ".remotePort", ","}, {PREFIX + ".localPort", ","}}, LogLevel::DEBUG,
         2222, "", nullptr, true, true, R"(.*\.log)"},
        {"RemoteAddressFilter", {{PREFIX + ".remoteAddr", "10.0.0.1,127.0.0.1"}}, LogLevel::DEBUG, 22, "", nullptr,
         true, true, R"(.*\.log)"},
        {"LocalPortFilterRefuses", {{PREFIX + ".localPort", "1"}}, LogLevel::DEBUG, 22, "", nullptr, false, false, ""},
        {"IdentStartsAtNegotiation",
         {{PREFIX + ".ident", "SSH-2.0-OpenSSH"}, {PREFIX + ".filenameFormat", "${ident}.log"}}, LogLevel::DEBUG, 22,
         "SSH-2.0-OpenSSH_9.2p1 Debian-2", nullptr, false, true, R"(SSH-2\.0-OpenSSH_9\.2p1_Debian-2\.log)"},
        {"IdentOfAnotherServer", {{PREFIX + ".ident", "dropbear,libssh"}}, LogLevel::DEBUG, 22,
         "SSH-2.0-OpenSSH_9.2", nullptr, false, false, ""},
        {"UserStartsAtAuthentication",
         {{PREFIX + ".@.user", "bob,alice"}, {PREFIX + ".filenameFormat", "${user}-${remotePort}.log"}},
         LogLevel::DEBUG, 22, "SSH-2.0-OpenSSH_9.2", "alice", false, true, R"(alice-22\.log)"},
        {"OtherUser", {{PREFIX + ".user", "bob"}}, LogLevel::DEBUG, 22, "", "alice", false, false, ""},
        {"IdentAndUserEmptyAtRegistration",
         {{PREFIX + ".filenameFormat", "[${ident}][${user}][${localAddr}:${localPort}][${remoteAddr}].log"}},
         LogLevel::DEBUG, 22, "SSH-2.0-late", "late", true, true, R"(\[\]\[\]\[127\.0\.0\.1:40000\]\[127\.0\.0\.1\]\.log)"},
        {"TimestampPatternOverridesFormat",
         {{PREFIX + ".timestampFormat", "yyyy"}, {PREFIX + ".@.timestampPattern", "MMM"},
          {PREFIX + ".filenameFormat", "${timestamp}.log"}},
         LogLevel::DEBUG, 22, "", nullptr, true, true, R"([A-Z][a-z][a-z]\.log)"},
    };
    // Numbers the managers, so that a key made for one row's manager does not name the manager of
    // another row.
    int n = 0;
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        const std::string name = "select-" + std::to_string(n++);
        // One scope for each row, so that its settings end with it. A localPort filter of "1" left
        // behind by LocalPortFilterRefuses, for example, would refuse the connections of the rows
        // after it.
        testsupport::SettingsScope scope;
        // Key and value are copies, because the key is edited below and the table must stay as
        // written.
        for (auto [key, value] : c.settings) {
            // For the third row the manager is "select-2", so ".@.level" becomes
            // ".select-2.level". Replacing the first "@" is enough, as no key holds two.
            if (const auto at = key.find('@'); at != std::string::npos) key.replace(at, 1, name);
            scope.set(key, value);
        }
        ConnectionManager manager(name, c.level);
        auto transport = std::make_shared<TestTransport>(c.remotePort);
        auto connection = manager.registerTransport(transport, context_);
        auto& logging = *manager.getConnectionLoggingContext();
        EXPECT_EQ(logging.isLogged(connection.get()), c.atRegistration);

        // Set after registration on purpose. IdentAndUserEmptyAtRegistration starts at
        // registration, so its name keeps "[][]" although both values become known here and below:
        // a file name is fixed when logging starts.
        transport->setRemoteIdentification(c.identification);
        fire(connection, EventCodes::EVENT_NEGOTIATED_PROTOCOL);
        if (c.user) connection->setUsername(c.user);
        // Fired for rows without a user as well, which shows that a further event neither starts a
        // refused connection nor disturbs one already logged.
        fire(connection, EventCodes::EVENT_AUTHENTICATION_METHODS_RECEIVED);
        EXPECT_EQ(logging.isLogged(connection.get()), c.atEnd);

        // Asked for while the connection is still registered, since the path is needed after
        // unregistration to read the file. An empty path means that there is no log file.
        const fs::path file = logging.getLogFile(*connection);
        if (c.atEnd) {
            std::string pattern = c.file;
            // The transport's id is known only now, so it is put into the pattern before the
            // match. The match covers the whole file name, not a part of it.
            if (const auto at = pattern.find("UUID"); at != std::string::npos) pattern.replace(at, 4, transport->getUUID());
            // The directory is made canonical because the reported path is a resolved one, and the
            // temporary directory may itself be reached through a link.
            EXPECT_EQ(file.parent_path(), fs::canonical(dir_.path()));
            EXPECT_TRUE(std::regex_match(file.filename().string(), std::regex(pattern))) << file;
            logFor(connection, LogLevel::DEBUG, "debug line");
            logFor(connection, LogLevel::INFO, "info line");
        } else {
            EXPECT_TRUE(file.empty());
        }
        // Ends the logging of this connection. The file is read after this point, once no more
        // lines can be added to it.
        manager.unregisterTransport(*transport);
        EXPECT_FALSE(logging.isLogged(connection.get()));
        if (c.atEnd) {
            const std::string text = log_test::readFile(file);
            EXPECT_EQ(log_test::count(text, "info line"), 1u);
            // The file's own level, where set, is INFO.
            const bool debugTaken = std::none_of(c.settings.begin(), c.settings.end(),
                                                 [](const auto& kv) { return kv.first.ends_with(".level"); });
            // Exactly one copy is expected where debug lines are taken. In the row with its own
            // level of INFO the debug line is dropped and the info line above stays, even though
            // the manager's level is NONE.
            EXPECT_EQ(log_test::count(text, "debug line"), debugTaken ? 1u : 0u) << text;
            // Read and write for the owner and nothing for group or others. The mask leaves the
            // permission bits and drops the special ones.
            EXPECT_EQ(log_test::modeOf(file) & 0777, 0600u);
            // Removed row by row, so that whatever the check after the loop finds was made by a
            // row that should have logged nothing.
            fs::remove(file);
        }
    }
    // The streamed part is evaluated only if the expectation fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(files().empty()) << files().front();
}

TEST_F(ConnectionLoggingTest, ManagerLevelComesFromTheLoggingSetting) {
    settings_.set(PREFIX + ".level", "DEBUG");
    ConnectionManager manager("level-setting");
    EXPECT_EQ(manager.getConnectionLoggingContext()->getLevel(), LogLevel::DEBUG);
    // A manager built without an explicit level reads the setting in its constructor, so an
    // unknown level name fails there, before any connection exists.
    settings_.set(PREFIX + ".level", "LOUD");
    EXPECT_THROW(ConnectionManager("level-setting-bad"), common::util::IllegalArgumentException);
}

TEST_F(ConnectionLoggingTest, TwoConnectionsHaveTwoFilesAndClosingOneLeavesTheOther) {
    ConnectionManager manager("two-files", LogLevel::DEBUG);
    auto t1 = std::make_shared<TestTransport>();
    auto t2 = std::make_shared<TestTransport>();
    auto c1 = manager.registerTransport(t1, context_);
    auto c2 = manager.registerTransport(t2, context_);
    auto& logging = *manager.getConnectionLoggingContext();
    const fs::path f1 = logging.getLogFile(*c1);
    const fs::path f2 = logging.getLogFile(*c2);
    ASSERT_FALSE(f1.empty());
    ASSERT_FALSE(f2.empty());
    // Both connections may start within the same millisecond. The default name still differs,
    // because it carries the transport's id after the timestamp.
    EXPECT_NE(f1, f2);
    logFor(c1, LogLevel::INFO, "first connection");
    logFor(c2, LogLevel::INFO, "second connection");
    manager.unregisterTransport(*t1);
    logFor(c1, LogLevel::INFO, "after its close");
    logFor(c2, LogLevel::INFO, "second goes on");
    {
        // Threads of an unlogged connection, or of none, have no context bound.
        common::ssh::SshConnectionManager::Binding binding(c1);
        EXPECT_EQ(Log::getCurrentContext(), nullptr);
    }
    manager.unregisterTransport(*t2);
    const std::string first = log_test::readFile(f1);
    const std::string second = log_test::readFile(f2);
    EXPECT_EQ(log_test::count(first, "first connection"), 1u);
    // "second" occurs in both lines of the other connection, so this one count rules out either of
    // them.
    EXPECT_EQ(log_test::count(first, "second"), 0u);
    EXPECT_EQ(log_test::count(first, "after its close"), 0u);
    EXPECT_EQ(log_test::count(second, "second connection"), 1u);
    EXPECT_EQ(log_test::count(second, "second goes on"), 1u);
    EXPECT_EQ(log_test::count(second, "first"), 0u);
}

TEST_F(ConnectionLoggingTest, AStartDuringTheConnectionsOwnWorkLogsTheRestOfIt) {
    // Holds the start back until the identification is known. "OpenSSH" stands in the middle of
    // "SSH-2.0-OpenSSH_9.2", so an entry matches when the identification contains it.
    settings_.set(PREFIX + ".ident", "OpenSSH");
    ConnectionManager manager("start-in-task", LogLevel::DEBUG);
    auto transport = std::make_shared<TestTransport>();
    auto connection = manager.registerTransport(transport, context_);
    transport->setRemoteIdentification("SSH-2.0-OpenSSH_9.2");
    {
        // Bound before logging starts, so the thread has no context yet. The event fired inside
        // this scope must give the running thread its context, or the rest of the work would go
        // unlogged until the next binding.
        common::ssh::SshConnectionManager::Binding binding(connection);
        EXPECT_EQ(Log::getCurrentContext(), nullptr);
        Log::info("before the start");
        fire(connection, EventCodes::EVENT_NEGOTIATED_PROTOCOL);
        Log::info("after the start");
    }
    const fs::path file = manager.getConnectionLoggingContext()->getLogFile(*connection);
    manager.unregisterTransport(*transport);
    const std::string text = log_test::readFile(file);
    EXPECT_EQ(log_test::count(text, "before the start"), 0u);
    EXPECT_EQ(log_test::count(text, "after the start"), 1u);
}

TEST_F(ConnectionLoggingTest, HostileValuesStayInsideTheDirectory) {
    // Characters outside letters, digits, ".", "-" and "_" become "_", so "x/../../.profile" turns
    // into "x_.._.._.profile", a single name without separators. A value that is "." or ".." as a
    // whole becomes "_". Each value is cleaned before it is joined to others: two users "." side
    // by side give "__", where joining first would give "..". "${uuid}" becomes "__uuid_" and so
    // is not expanded as a placeholder.
    const struct {
        const char* name;
        const char* format;
        const char* identification;
        const char* user;
        const char* expected; // relative to the directory
    } CASES[] = {
        {"TraversalInTheIdentification", "${ident}.log", "SSH-2.0-x/../../.profile", nullptr,
         "SSH-2.0-x_.._.._.profile.log"},
        {"NewlineInTheIdentification", "${ident}.log", "SSH-2.0-a\nb c", nullptr, "SSH-2.0-a_b_c.log"},
        {"ParentAsAWholeValue", "logs/${user}/session.log", "SSH-2.0-OpenSSH", "..", "logs/_/session.log"},
        {"CurrentAsAWholeValue", "logs/${user}${user}/x.log", "SSH-2.0-OpenSSH", ".", "logs/__/x.log"},
        {"PlaceholderTextInAValue", "${user}.log", "SSH-2.0-OpenSSH", "${uuid}", "__uuid_.log"},
    };
    int n = 0;
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        testsupport::SettingsScope scope;
        scope.set(PREFIX + ".filenameFormat", c.format);
        // Selected only once the value is known.
        if (c.user) scope.set(PREFIX + ".user", c.user);
        else scope.set(PREFIX + ".ident", "SSH");
        ConnectionManager manager("hostile-" + std::to_string(n++), LogLevel::DEBUG);
        auto transport = std::make_shared<TestTransport>();
        auto connection = manager.registerTransport(transport, context_);
        transport->setRemoteIdentification(c.identification);
        if (c.user) connection->setUsername(c.user);
        // The event has to suit the filter set above: the user filter is decided at
        // authentication, the identification filter at negotiation.
        fire(connection, c.user ? EventCodes::EVENT_AUTHENTICATION_METHODS_RECEIVED : EventCodes::EVENT_NEGOTIATED_PROTOCOL);
        const fs::path file = manager.getConnectionLoggingContext()->getLogFile(*connection);
        logFor(connection, LogLevel::INFO, "hostile");
        manager.unregisterTransport(*transport);
        EXPECT_EQ(file, fs::canonical(dir_.path()) / c.expected);
        // Lists the whole directory, so a second file, or one under another name, fails the row as
        // well.
        EXPECT_EQ(files(), std::vector<std::string>{c.expected});
        EXPECT_EQ(log_test::modeOf(file) & 0777, 0600u);
        EXPECT_EQ(log_test::count(log_test::readFile(file), "hostile"), 1u);
        // Removes the first component of the expected path. For "logs/_/session.log" that is
        // "logs" with everything below it, for a flat name the file itself, so the next row starts
        // with an empty directory.
        fs::remove_all(dir_.path() / fs::path(c.expected).begin()->string());
    }
}

TEST_F(ConnectionLoggingTest, ALinkAtTheFileNameIsNotFollowed) {
    const fs::path target = dir_ / "target";
    log_test::writeFile(target, "untouched");
    fs::create_symlink(target, dir_ / "planted.log");
    // A format without placeholders gives a name known beforehand, so the link can be in place
    // before logging tries to create the file.
    settings_.set(PREFIX + ".filenameFormat", "planted.log");
    ConnectionManager manager("planted-link", LogLevel::DEBUG);
    auto transport = std::make_shared<TestTransport>();
    std::shared_ptr<Connection> connection;
    // Failing to open the file is reported on stderr and not thrown. The capture must be closed by
    // GetCapturedStderr before the checks that read it.
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(connection = manager.registerTransport(transport, context_));
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("IOException"), std::string::npos) << printed;
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(manager.getConnectionById(transport->getUUID()), connection); // registered all the same
    EXPECT_FALSE(manager.getConnectionLoggingContext()->isLogged(connection.get()));
    logFor(connection, LogLevel::DEBUG, "must not arrive");
    manager.unregisterTransport(*transport);
    EXPECT_EQ(log_test::readFile(target), "untouched");
    // The link is still there, so it was neither written through nor replaced by a regular file.
    EXPECT_TRUE(fs::is_symlink(dir_ / "planted.log"));
}

TEST_F(ConnectionLoggingTest, BadSettingsPassOutOfRegistrationAndAreLoggedFromEvents) {
    const struct {
        const char* name;
        const char* key;
        const char* value;
    } CASES[] = {
        {"MaxFilesNotDecimal", ".maxFiles", "ten"},
        {"LevelUnknown", ".level", "LOUD"},
        {"MaxSizeUnknown", ".maxSize", "big"},
    };
    int n = 0;
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        testsupport::SettingsScope scope;
        scope.set(PREFIX + c.key, c.value);
        // The level is passed in, so the constructor does not read the bad ".level" value and the
        // error waits until logging would start.
        ConnectionManager manager("bad-" + std::to_string(n++), LogLevel::DEBUG);
        auto transport = std::make_shared<TestTransport>();
        EXPECT_THROW(manager.registerTransport(transport, context_), common::util::IllegalArgumentException);
        // The exception leaves registerTransport after the connection has been entered, so the
        // caller gets no return value but can still find the connection by its id, and it still
        // has to be unregistered.
        auto connection = manager.getConnectionById(transport->getUUID());
        ASSERT_NE(connection, nullptr);

        // From the negotiated-protocol event the error reaches the delivery's WARN line.
        auto recording = std::make_shared<log_test::RecordingContext>(LogLevel::WARN);
        Log::setupCurrentContext(recording);
        EXPECT_NO_THROW(fire(connection, EventCodes::EVENT_NEGOTIATED_PROTOCOL));
        // Cleared before the assertions, because a failing ASSERT leaves the test at once and
        // would leave the recording context on this thread for later tests.
        Log::clearCurrentContext();
        const auto entries = recording->entries();
        // Stops the test unless there is exactly one entry, as the next line reads entries[0].
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].message, "Caught exception from event listener");
        EXPECT_FALSE(manager.getConnectionLoggingContext()->isLogged(connection.get()));
        manager.unregisterTransport(*transport);
    }
    EXPECT_TRUE(files().empty());
}

// Needs neither the fixture nor a directory, as both functions are static and work on text alone.
// Only empty entries at the end are dropped: "a,," gives "a", and "," consists of nothing but
// trailing empties, while ",a" and "a,,b" keep theirs.
TEST(ConnectionLoggingContextTest, FiltersSplitAtCommasKeepingEntriesAsWritten) {
    const struct {
        const char* name;
        const char* filter;
        std::vector<std::string> entries;
    } CASES[] = {
        {"Plain", "22,2222", {"22", "2222"}},
        {"BlanksKept", "22, 2222", {"22", " 2222"}},
        {"CommaAlone", ",", {}},
        {"TrailingEmptiesDropped", "a,,", {"a"}},
        {"LeadingEmptyKept", ",a", {"", "a"}},
        {"InnerEmptyKept", "a,,b", {"a", "", "b"}},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ConnectionLoggingContext::splitFilter(c.filter), c.entries);
    }
    EXPECT_EQ(ConnectionLoggingContext::sanitise("a.b-c_D9"), "a.b-c_D9");
    EXPECT_EQ(ConnectionLoggingContext::sanitise(".."), "_");
    // Three dots are an ordinary file name with no special meaning in a path, so they stay, unlike
    // ".." above.
    EXPECT_EQ(ConnectionLoggingContext::sanitise("..."), "...");
    // Works byte by byte: the two bytes of the UTF-8 letter, the slash, the backslash and the
    // colon give five underscores.
    EXPECT_EQ(ConnectionLoggingContext::sanitise("\xc3\xa9/\\:"), "_____");
}

} // namespace
