#pragma once
// Small helpers of the SSH subsystems: hex dumps, list joining, blank tests,
// leading-zero removal and the engine monitor's thread dump.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace common::util {

class Utils {
public:
    // wrap bytes a row (the whole input when 0 or less), each as two lower-case
    // digits, a space after each when spaced; with textColumn each row is followed
    // by " [ " the printable bytes (others as ".") " ]", the last row padded to full
    // width. Rows are separated by LF when the input is longer than a row.
    // Debug dumps pass (32, true, true); plain hex text (0, false, false).
    static std::string bytesToHex(std::span<const uint8_t> data, int wrap, bool spaced, bool textColumn);
    static std::string bytesToHex(std::span<const uint8_t> data) { return bytesToHex(data, 0, false, false); }

    // The texts in order; "," before each once the text built so far is not empty,
    // so leading empty texts add no comma.
    static std::string csv(std::span<const std::string> texts);

    // True for no text and for text that is empty once every character up to and
    // including the space is trimmed from both ends.
    static bool isBlank(std::optional<std::string_view> text) noexcept;

    // Leading zero bytes removed, keeping one in front of a byte whose top bit is
    // set, so that the value stays a non-negative two's-complement number. Zero
    // bytes only give a single zero byte; empty input gives empty output.
    static std::vector<uint8_t> stripLeadingZeros(std::span<const uint8_t> bytes);

    // One line per thread state given; the engine's monitor passes none and logs
    // the empty text (there is no facility that lists the process's threads).
    static std::string generateThreadDump(std::span<const std::string> threadStates);

    Utils() = delete;
};

} // namespace common::util
