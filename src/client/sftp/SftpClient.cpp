/*
 * Builds the one-line text form of a directory entry: fixed-order columns from its attributes,
 * then its name. The overloads without a clock value read the system clock once and hand it to the
 * ones that take `now`, which do the work. The long-name path passes that same `now` on to the
 * time column. Nothing is kept between calls.
 */
#include "client/sftp/SftpClient.hpp"

#include "common/sftp/SftpFileAttributes.hpp"
#include "common/util/DateTimePattern.hpp"

#include <ctime>

namespace client::sftp {
namespace {

// 180 * 86,400,000 ms, which does not fit in 32 bits.
constexpr int64_t RECENT_MILLIS = 15'552'000'000; // 180 days

// Widths count characters (code points), not bytes.
std::size_t characters(std::string_view text) noexcept {
    std::size_t n = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped: C3 A9 counts once, for C3.
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

void appendRight(std::string& out, std::string_view text, std::size_t width) {
    const std::size_t n = characters(text);
    // The test also keeps the unsigned `width - n` from wrapping when the text is wider than its
    // column.
    if (n < width) out.append(width - n, ' ');
    out += text;
}

void appendLeft(std::string& out, std::string_view text, std::size_t width) {
    const std::size_t n = characters(text);
    out += text;
    if (n < width) out.append(width - n, ' ');
}

} // namespace

std::string SftpClient::formatLongname(const common::sftp::SftpFileAttributes& attributes, std::string_view name) {
    return formatLongname(attributes, name, std::chrono::system_clock::now());
}

std::string SftpClient::formatLongname(const common::sftp::SftpFileAttributes& attributes, std::string_view name,
                                       std::chrono::system_clock::time_point now) {
    // An absent time stays distinct from time zero, which would print as a 1970 date.
    const std::optional<common::sftp::FileTime> modified =
        attributes.hasLastModifiedTime() ? std::optional(attributes.lastModifiedTime()) : std::nullopt;
    std::string out;
    appendRight(out, attributes.toPermissionsString(), 9);
    out += ' ';
    out += std::to_string(attributes.linkCount());
    out += ' ';
    appendLeft(out, attributes.bestUsername(), 9);
    out += ' ';
    appendLeft(out, attributes.bestGroup(), 9);
    out += ' ';
    appendRight(out, std::to_string(attributes.size().longValue()), 10);
    out += ' ';
    // Both date patterns give 12 characters; an empty result becomes 12 spaces, so the name keeps
    // its column.
    appendRight(out, getModTimeString(modified, now), 12);
    out += ' ';
    out += name;
    return out;
}

std::string SftpClient::getModTimeString(const std::optional<common::sftp::FileTime>& time) {
    return getModTimeString(time, std::chrono::system_clock::now());
}

std::string SftpClient::getModTimeString(const std::optional<common::sftp::FileTime>& time,
                                         std::chrono::system_clock::time_point now) {
    if (!time) return {};
    const int64_t nowMillis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const int64_t millis = time->toMillis();
    // now - millis <= RECENT, compared without a subtraction that could overflow
    const bool recent = nowMillis - RECENT_MILLIS <= millis;
    const std::time_t seconds = static_cast<std::time_t>(time->seconds);
    std::tm local{};
    // Fills the caller's own `local`, so concurrent calls share no buffer.
    if (localtime_r(&seconds, &local) == nullptr) return {};
    return common::util::DateTimePattern::format(recent ? "MMM dd hh:mm" : "MMM dd  yyyy", local,
                                                 static_cast<int>(time->nanos / 1'000'000));
}

} // namespace client::sftp
