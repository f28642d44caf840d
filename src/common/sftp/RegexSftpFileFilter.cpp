/*
 * Compiles the expression once and matches it against whole names, both decoded to code points, so
 * "." stands for one character and not for one byte of UTF-8.
 */
#include "common/sftp/RegexSftpFileFilter.hpp"

#include "common/sftp/CodePoints.hpp"

#include <boost/regex.hpp>

namespace common::sftp {

struct RegexSftpFileFilter::Compiled {
    boost::wregex regex;
};

RegexSftpFileFilter::RegexSftpFileFilter(std::string_view expression)
    : compiled_(std::make_shared<const Compiled>(Compiled{boost::wregex(toCodePoints(expression), boost::regex::perl)})) {}

RegexSftpFileFilter::~RegexSftpFileFilter() = default;

bool RegexSftpFileFilter::matches(std::string_view name) const {
    return boost::regex_match(toCodePoints(name), compiled_->regex);
}

} // namespace common::sftp
