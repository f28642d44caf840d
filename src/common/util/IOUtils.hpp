#pragma once
// Sizes, roll-over of log files and small name and stream helpers.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace common::util {

class IOUtils {
public:
    // Digits alone are bytes; digits followed by a unit (any case, no blank)
    // multiply: K/KB, M/MB, G/GB, T/TB, P/PB are powers of 1000, KIB to PIB
    // powers of 1024. IllegalArgumentException "Invalid input <text>" for any
    // other form, and for a size beyond a signed 64-bit count.
    static int64_t fromByteSize(std::string_view text);

    // Shifts the numbered files "<base>.<i><.ext>" beside the log file up by
    // one, dropping number maxFiles, and renames the log file to number 1.
    // A maxFiles below 1 counts as 1. IOException on a failed delete or
    // rename; what was done before it stays done.
    static void rollover(const std::filesystem::path& logFile, int32_t maxFiles);

    // The text after the last ".", none without a ".".
    static std::optional<std::string> getFilenameExtension(std::string_view name);
    // The text before the last ".", or the whole name without a ".".
    static std::string getFilenameWithoutExtension(std::string_view name);

    // Closes the stream, ignoring its error; nothing for null.
    template <class Stream>
    static void closeStream(Stream* stream) noexcept {
        if (stream == nullptr) return;
        try {
            stream->close();
        } catch (...) {
        }
    }
};

} // namespace common::util
