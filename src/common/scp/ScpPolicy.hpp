#pragma once
// The SCP settings of a context: only the character set of the protocol lines.
#include <string>
#include <utility>

namespace common::scp {

class ScpPolicy {
public:
    const std::string& getSCPCharset() const noexcept { return charset_; }
    void setSCPCharset(std::string charset) { charset_ = std::move(charset); }

private:
    std::string charset_ = "UTF-8";
};

} // namespace common::scp
