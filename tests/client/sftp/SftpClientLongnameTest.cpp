/*
 * Checks how a remote file's attributes become an "ls -l" style line and how its date column is
 * chosen. A fixture pins the process to UTC, because the expected dates are literal text and would
 * shift with the machine's zone. The tests pass the current time in as an argument, so the choice
 * between time of day and year doesn't depend on when they run. Attributes come either from
 * encoded version 6 bytes or straight from the builder, which can leave fields out.
 */
#include "client/sftp/SftpClient.hpp"

#include "common/sftp/SftpFileAttributes.hpp"
#include "common/util/ByteArrayReader.hpp"
#include "common/util/ByteArrayWriter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

namespace client::sftp {
namespace {

using common::sftp::FileTime;
using common::sftp::SftpFileAttributes;
using Builder = SftpFileAttributes::SftpFileAttributesBuilder;
using std::chrono::system_clock;

// Long names in UTC, whatever the machine's zone; restored after each test.
class SftpClientLongnameTest : public testing::Test {
protected:
    void SetUp() override {
        // The value is copied because the pointer from getenv may not survive the setenv below. An
        // empty optional records that TZ was unset, which differs from being set to an empty
        // string.
        if (const char* tz = std::getenv("TZ")) saved_ = tz;
        setenv("TZ", "UTC", 1);
        // The C library may keep using the old zone until tzset reads TZ again.
        tzset();
    }
    void TearDown() override {
        if (saved_) setenv("TZ", saved_->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> saved_;
};

int64_t utc(int year, int month, int day, int hour, int minute) {
    std::tm t{};
    // std::tm counts years from 1900 and months from 0, so June 2025 is stored as 125 and 5.
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    // timegm reads the fields as UTC, where mktime would apply the local zone.
    return timegm(&t);
}

system_clock::time_point at(int64_t seconds, int64_t millis = 0) {
    return system_clock::time_point(std::chrono::seconds(seconds) + std::chrono::milliseconds(millis));
}

// A regular rw-r--r-- file of one link, alice:staff, 1234 bytes (version 6
// carries the link count).
SftpFileAttributes aliceFile(int64_t mtime) {
    common::util::ByteArrayWriter w;
    // Each bit announces fields written below, which follow in protocol order and not in bit
    // order: size, owner and group, permissions, modification time, link count. The type byte has
    // no bit of its own. Changing the mask without the writes would make the reader take one field
    // for another.
    w.writeInt(0x2000 | 0x80 | 0x20 | 0x4 | 0x1);
    w.write(1);
    w.writeUINT64(1234);
    w.writeString("alice");
    w.writeString("staff");
    w.writeInt(0644);
    w.writeUINT64(mtime);
    w.writeInt(1);
    const auto bytes = w.toByteArray();
    common::util::ByteArrayReader r(bytes);
    return Builder::of(r, 6, "UTF-8").build();
}

TEST_F(SftpClientLongnameTest, FormatsTheFieldsAndBothDateForms) {
    const auto now = at(utc(2025, 6, 15, 12, 0));
    // Ten days old, so the time of day is shown, on a twelve-hour clock without a marker: 14:05
    // becomes 02:05.
    EXPECT_EQ(SftpClient::formatLongname(aliceFile(utc(2025, 6, 5, 14, 5)), "a.txt", now),
              "-rw-r--r-- 1 alice     staff           1234 Jun 05 02:05 a.txt");
    EXPECT_EQ(SftpClient::formatLongname(aliceFile(utc(2023, 3, 4, 9, 0)), "a.txt", now),
              "-rw-r--r-- 1 alice     staff           1234 Mar 04  2023 a.txt");
    EXPECT_EQ(SftpClient::formatLongname(Builder().build(), "x", now),
              "---------- 0 nouser    nogroup            0              x");
    const SftpFileAttributes wide = Builder::ofType(2, "UTF-8")
                                        .withUsername("a-very-long-owner")
                                        .withGroup(std::string("gr\xc3\xbcppe"))
                                        .withSize(common::util::UnsignedInteger64(UINT64_MAX))
                                        .build();
    // An owner longer than its nine-character column is not cut and pushes the rest to the right.
    // The group is padded by characters, not bytes: six characters in seven bytes get three blanks
    // plus the separator. The largest unsigned size prints as its signed 64-bit value, -1.
    EXPECT_EQ(SftpClient::formatLongname(wide, "d", now),
              "d--------- 0 a-very-long-owner gr\xc3\xbcppe    " "        -1              d");
}

TEST_F(SftpClientLongnameTest, PicksTheFormBy180DaysWithFutureTimesRecent) {
    const int64_t nowSeconds = utc(2025, 6, 15, 12, 0);
    // The extra 250 ms put the limit inside a second, so the cases can fall on either side of it
    // by one millisecond.
    const auto now = at(nowSeconds, 250);
    // 180 days back from noon on 15 June 2025 is noon on 17 December 2024. A time exactly that old
    // still counts as recent.
    constexpr int64_t DAYS_180 = 180LL * 24 * 3600;
    const struct {
        const char* name;
        std::optional<FileTime> time;
        const char* expected;
    } CASES[] = {
        {"ExactlyAtTheLimit", FileTime{nowSeconds - DAYS_180, 250'000'000}, "Dec 17 12:00"},
        {"OneMillisecondOlder", FileTime{nowSeconds - DAYS_180, 249'000'000}, "Dec 17  2024"},
        {"SubMillisecondDoesNotCount", FileTime{nowSeconds - DAYS_180, 250'999'999}, "Dec 17 12:00"},
        {"Future", FileTime{utc(2026, 1, 2, 23, 30), 0}, "Jan 02 11:30"},
        {"AfterMidnightIsTwelve", FileTime{utc(2025, 6, 14, 0, 7), 0}, "Jun 14 12:07"},
        {"Noon", FileTime{utc(2025, 6, 14, 12, 0), 0}, "Jun 14 12:00"},
        {"Epoch", FileTime{0, 0}, "Jan 01  1970"},
        {"BeforeTheEpoch", FileTime{-86400, 0}, "Dec 31  1969"},
        {"Absent", std::nullopt, ""},
        {"BeyondTheCalendar", FileTime{std::numeric_limits<int64_t>::max(), 0}, ""},
        {"FarPast", FileTime{std::numeric_limits<int64_t>::min(), 0}, ""},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        // Absent times and those no calendar date can hold both give an empty string, not an
        // exception.
        EXPECT_EQ(SftpClient::getModTimeString(c.time, now), c.expected);
    }
    // An unusable time must also leave the whole line intact, with the same blank date column as a
    // missing one.
    const SftpFileAttributes far = Builder::ofType(1, "UTF-8").withLastModifiedTime({INT64_MAX, 0}).build();
    EXPECT_EQ(SftpClient::formatLongname(far, "f", now), "---------- 0 nouser    nogroup            0              f");
}

} // namespace
} // namespace client::sftp
