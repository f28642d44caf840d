#pragma once
// Matches names against a glob: "*" (no "/"), "**" (anything), "?", bracket
// sets with ranges and "!" negation, "{a,b}" groups, "\" escapes; everything
// else literal, case-sensitive, a leading "." ordinary. Names compare as their
// code points (so as their UTF-8 bytes): canonically equivalent forms differ.
// Immutable; matches may run on several threads at once.
#include "common/sftp/SftpFileFilter.hpp"

#include <memory>
#include <string_view>

namespace common::sftp {

class GlobSftpFileFilter : public SftpFileFilter {
public:
    // IllegalArgumentException naming the position for an invalid glob: "/" in
    // a bracket set, a reversed range, a group inside a group, an unclosed "["
    // or "{", a trailing "\".
    explicit GlobSftpFileFilter(std::string_view pattern);
    ~GlobSftpFileFilter() override;

    // The name as a local path (runs of "/" are one, a trailing "/" dropped)
    // must match as a whole. A match that the regular-expression engine gives
    // up on fails with its error.
    bool matches(std::string_view name) const override;

private:
    struct Compiled;
    std::shared_ptr<const Compiled> compiled_;
};

} // namespace common::sftp
