/*
 * Checks byte size parsing, the splitting of file names at the extension, and the rollover of
 * numbered log files. The rollover tests work on real files in a TempDir of their own: they create
 * a series, call rollover, then compare the names, the contents or the exception. Together they
 * pin the order of the work, from the highest number down to the live file.
 */
#include "common/util/IOUtils.hpp"

#include "common/util/Errors.hpp"
#include "logger/LogTestSupport.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using common::util::IllegalArgumentException;
using common::util::IOException;
using common::util::IOUtils;
using log_test::readFile;
using log_test::TempDir;
using log_test::writeFile;

// Units ignore case. A bare letter or a letter with B is a power of 1000, and only the iB forms
// are powers of 1024, so 1K is 1000 and 1KiB is 1024.
TEST(IOUtilsTest, FromByteSizeReadsNumbersAndUnits) {
    const struct {
        const char* text;
        int64_t bytes;
    } cases[] = {
        {"512", 512},
        {"0", 0},
        {"1k", 1000},
        {"1K", 1000},
        {"1KB", 1000},
        {"1KiB", 1024},
        {"2mib", 2097152},
        {"20MB", 20000000},
        {"16MB", 16000000},
        {"3m", 3000000},
        {"1G", 1000000000},
        {"1gib", 1073741824},
        {"2TB", 2000000000000},
        {"1TIB", 1099511627776},
        {"1P", 1000000000000000},
        {"1PiB", 1125899906842624},
        {"8PiB", 9007199254740992},
        {"9223372036854775807", INT64_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(IOUtils::fromByteSize(c.text), c.bytes);
    }
}

TEST(IOUtilsTest, FromByteSizeRefusesOtherForms) {
    // The last three overflow int64: 8192PiB is 2^13 * 2^50 = 2^63, one past the maximum, and must
    // be refused instead of wrapping. The others break the form: signs, spaces, fractions, a unit
    // without a number, or an unknown unit.
    for (const char* text : {"20 MB", "1.5MB", "10B", "-1", "", "MB", "+5", " 5", "5 ", "5KIBB", "5XB",
                             "9223372036854775808", "9300PB", "8192PiB"}) {
        SCOPED_TRACE(text);
        try {
            IOUtils::fromByteSize(text);
            ADD_FAILURE() << "accepted";
        } catch (const IllegalArgumentException& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Invalid input ") + text);
        }
    }
}

TEST(IOUtilsTest, SplitsNamesAtTheLastDot) {
    const struct {
        const char* name;
        // nullopt means the name has no dot, while an empty string means that it ends in one.
        std::optional<std::string> extension;
        const char* base;
    } cases[] = {
        {"orvanta.log", "log", "orvanta"},
        {"a.b.log", "log", "a.b"},
        {"sshd", std::nullopt, "sshd"},
        {"trailing.", "", "trailing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IOUtils::getFilenameExtension(c.name), c.extension);
        EXPECT_EQ(IOUtils::getFilenameWithoutExtension(c.name), c.base);
    }
}

// A set, so that the unspecified order of directory_iterator does not matter in comparisons.
std::set<std::string> namesIn(const std::filesystem::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

// With x.log, x.1.log and x.2.log and a limit of 2, the old number 2 goes, 1 becomes 2 and the
// live file becomes 1. A limit of 0 still keeps one file. A gap is not closed: 3 moves to 4 though
// 1 and 2 are missing.
TEST(IOUtilsTest, RolloverShiftsTheNumberedFiles) {
    const struct {
        const char* name;
        const char* live;
        std::vector<std::string> before;
        int32_t maxFiles;
        std::set<std::string> after;
    } cases[] = {
        {"GapsStayGaps", "orvanta.log", {"orvanta.log", "orvanta.3.log"}, 10, {"orvanta.1.log", "orvanta.4.log"}},
        {"NoExtension", "sshd", {"sshd", "sshd.1"}, 10, {"sshd.1", "sshd.2"}},
        {"InnerDots", "a.b.log", {"a.b.log"}, 10, {"a.b.1.log"}},
        {"OldestDropped", "x.log", {"x.log", "x.1.log", "x.2.log"}, 2, {"x.1.log", "x.2.log"}},
        {"AtLeastOne", "x.log", {"x.log", "x.1.log"}, 0, {"x.1.log"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        for (const auto& name : c.before) writeFile(dir / name, name);
        IOUtils::rollover(dir / c.live, c.maxFiles);
        EXPECT_EQ(namesIn(dir.path()), c.after);
    }
}

TEST(IOUtilsTest, RolloverMovesContentAlongTheSeries) {
    TempDir dir;
    writeFile(dir / "orvanta.log", "live");
    // Each file holds its own number, so the content shows where it came from after the shift.
    for (int i = 1; i <= 10; ++i) writeFile(dir / ("orvanta." + std::to_string(i) + ".log"), std::to_string(i));
    IOUtils::rollover(dir / "orvanta.log", 10);
    EXPECT_EQ(readFile(dir / "orvanta.1.log"), "live");
    EXPECT_EQ(readFile(dir / "orvanta.2.log"), "1");
    EXPECT_EQ(readFile(dir / "orvanta.10.log"), "9"); // the old 10 is gone
    EXPECT_FALSE(log_test::present(dir / "orvanta.log"));
    EXPECT_FALSE(log_test::present(dir / "orvanta.11.log"));
}

TEST(IOUtilsTest, RolloverFailuresNameWhatFailed) {
    {
        // Number 10 makes the name one character too long for the file system.
        TempDir dir;
        // 249 characters plus ".9.log" make 255, the usual limit for one name, and ".10.log" makes
        // 256. So the very first rename, from 9 to 10, is the one that fails.
        const std::string base(249, 'n');
        writeFile(dir / (base + ".log"), "live");
        writeFile(dir / (base + ".9.log"), "nine");
        try {
            IOUtils::rollover(dir / (base + ".log"), 10);
            ADD_FAILURE() << "no failure";
        } catch (const IOException& e) {
            EXPECT_EQ(std::string(e.what()), "Faield to rename rolling log file to " + base + ".10.log");
        }
        // The highest number moves first, so a failure there leaves the whole series as it was and
        // no file is overwritten.
        EXPECT_EQ(readFile(dir / (base + ".log")), "live"); // nothing after the failure was done
        EXPECT_EQ(readFile(dir / (base + ".9.log")), "nine");
    }
    {
        TempDir dir;
        writeFile(dir / "orvanta.log", "live");
        // Number 3 is the oldest allowed and has to be deleted first. A directory with something
        // in it stands in its place, so a plain delete fails.
        std::filesystem::create_directories(dir / "orvanta.3.log/full");
        try {
            IOUtils::rollover(dir / "orvanta.log", 3);
            ADD_FAILURE() << "no failure";
        } catch (const IOException& e) {
            EXPECT_EQ(std::string(e.what()), "Failed to delete rolling log file orvanta");
        }
    }
    {
        TempDir dir;
        // With no live file there is nothing to roll, and that is an error, not a silent success.
        EXPECT_THROW(IOUtils::rollover(dir / "missing.log", 3), IOException);
    }
}

} // namespace
