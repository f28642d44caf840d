/*
 * Parses byte sizes with units and rolls a log file over into numbered neighbours. A size is read
 * as leading digits plus a unit looked up in a fixed table. Roll-over splits the name at its last
 * dot, puts the number between the halves and renames step by step; it takes no lock, so two runs
 * on the same log file must not overlap.
 */
#include "common/util/IOUtils.hpp"

#include "common/util/Errors.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>

namespace common::util {
namespace {

struct Unit {
    std::string_view name;
    int64_t factor;
};

// Names are in upper case because fromByteSize raises the input's unit before comparing; a
// lower-case entry would never match.
constexpr std::array<Unit, 15> UNITS = {{
    {"K", 1000LL},
    {"KB", 1000LL},
    {"KIB", 1024LL},
    {"M", 1000000LL},
    {"MB", 1000000LL},
    {"MIB", 1048576LL},
    {"G", 1000000000LL},
    {"GB", 1000000000LL},
    {"GIB", 1073741824LL},
    {"T", 1000000000000LL},
    {"TB", 1000000000000LL},
    {"TIB", 1099511627776LL},
    {"P", 1000000000000000LL},
    {"PB", 1000000000000000LL},
    {"PIB", 1125899906842624LL},
}};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool present(const std::filesystem::path& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0; // a dangling link is still a name in the way
}

} // namespace

int64_t IOUtils::fromByteSize(std::string_view text) {
    const auto invalid = [&] { return IllegalArgumentException("Invalid input " + std::string(text)); };
    size_t digits = 0;
    while (digits < text.size() && isDigit(text[digits])) ++digits;
    if (digits == 0) throw invalid();

    int64_t number = 0;
    for (size_t i = 0; i < digits; ++i) {
        // The builtins report overflow instead of wrapping: 9223372036854775808, one past the
        // maximum, is rejected at its last digit.
        if (__builtin_mul_overflow(number, 10, &number) || __builtin_add_overflow(number, text[i] - '0', &number))
            throw invalid();
    }
    if (digits == text.size()) return number;

    std::string unit(text.substr(digits));
    // The unsigned char parameter keeps bytes above 127 from reaching toupper as negative values,
    // which it does not accept.
    std::transform(unit.begin(), unit.end(), unit.begin(), [](unsigned char c) { return std::toupper(c); });
    const auto* match = std::find_if(UNITS.begin(), UNITS.end(), [&](const Unit& u) { return u.name == unit; });
    if (match == UNITS.end()) throw invalid();
    int64_t bytes = 0;
    // 10KiB gives 10 * 1024 = 10240, while 9224PB no longer fits and is rejected.
    if (__builtin_mul_overflow(number, match->factor, &bytes)) throw invalid();
    return bytes;
}

void IOUtils::rollover(const std::filesystem::path& logFile, int32_t maxFiles) {
    const int32_t count = std::max<int32_t>(maxFiles, 1);
    const std::string name = logFile.filename().string();
    const std::string base = getFilenameWithoutExtension(name);
    const auto extension = getFilenameExtension(name);
    // The dot returns only if there was one: app.log becomes app.1.log, and app becomes app.1.
    const std::string suffix = extension ? "." + *extension : std::string();
    const auto numbered = [&](int32_t i) {
        char text[16];
        std::snprintf(text, sizeof text, "%d", i);
        return logFile.parent_path() / (base + "." + text + suffix);
    };
    const auto moveTo = [](const std::filesystem::path& from, const std::filesystem::path& to) {
        if (::rename(from.c_str(), to.c_str()) != 0)
            throw IOException("Faield to rename rolling log file to " + to.filename().string());
    };

    // Going down vacates each target first: with a count of 3, number 3 is deleted, 2 becomes 3
    // and 1 becomes 2. Going up would lose files, since rename replaces an existing target.
    for (int32_t i = count; i >= 1; --i) {
        const auto file = numbered(i);
        if (!present(file)) continue;
        if (i == count) {
            if (::unlink(file.c_str()) != 0) throw IOException("Failed to delete rolling log file " + base);
        } else {
            moveTo(file, numbered(i + 1));
        }
    }
    moveTo(logFile, numbered(1));
}

std::optional<std::string> IOUtils::getFilenameExtension(std::string_view name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    // A name that ends in a dot gives an empty extension, not none, so rollover keeps that dot.
    return std::string(name.substr(dot + 1));
}

std::string IOUtils::getFilenameWithoutExtension(std::string_view name) {
    const size_t dot = name.rfind('.');
    return std::string(dot == std::string_view::npos ? name : name.substr(0, dot));
}

} // namespace common::util
