#pragma once
// Matches whole names against a regular expression in Perl syntax, compiled
// with no options. Boost.Regex rather than std::regex: its matcher does not
// recurse per character, so a very long name from the server cannot overflow
// the stack. Immutable; each match uses its own state.
#include "common/sftp/SftpFileFilter.hpp"

#include <memory>
#include <string_view>

namespace common::sftp {

class RegexSftpFileFilter : public SftpFileFilter {
public:
    // boost::regex_error when the expression does not compile.
    explicit RegexSftpFileFilter(std::string_view expression);
    ~RegexSftpFileFilter() override;

    // True only when the whole name matches. An expression that the engine
    // gives up on (too complex for this name) fails with its error.
    bool matches(std::string_view name) const override;

private:
    struct Compiled;
    std::shared_ptr<const Compiled> compiled_;
};

} // namespace common::sftp
