#pragma once
// Line-by-line reading of key file text: lines end at LF, CR or CR LF, and a line
// end at the very end of the text starts no further line. Views into the text.
#include <cstddef>
#include <optional>
#include <string_view>

namespace common::publickey {

class TextLines {
public:
    explicit TextLines(std::string_view text) noexcept : text_(text) {}

    std::optional<std::string_view> next() noexcept {
        if (pos_ >= text_.size()) return std::nullopt;
        const std::size_t end = text_.find_first_of("\r\n", pos_);
        if (end == std::string_view::npos) {
            const std::string_view line = text_.substr(pos_);
            pos_ = text_.size();
            return line;
        }
        const std::string_view line = text_.substr(pos_, end - pos_);
        pos_ = end + 1;
        if (text_[end] == '\r' && pos_ < text_.size() && text_[pos_] == '\n') ++pos_;
        return line;
    }

    // Surrounding white space and control characters removed, as key file lines are read.
    static std::string_view trim(std::string_view s) noexcept {
        std::size_t b = 0, e = s.size();
        while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
        while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
        return s.substr(b, e - b);
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

} // namespace common::publickey
