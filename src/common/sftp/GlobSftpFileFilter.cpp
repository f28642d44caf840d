/*
 * Turns a glob into a Perl-syntax regular expression once, in the constructor, and runs that
 * expression for each name. The translation walks the pattern as code points, escapes each literal
 * as a hex code and throws at the first error it meets. Names go through asPath before matching,
 * while the pattern keeps its slashes as written. After construction the compiled expression is
 * only read.
 */
#include "common/sftp/GlobSftpFileFilter.hpp"

#include "common/sftp/CodePoints.hpp"
#include "common/util/Errors.hpp"

#include <boost/regex.hpp>

#include <cstdio>
#include <string>

namespace common::sftp {

// Defined here so that the header needs no Boost.Regex include.
struct GlobSftpFileFilter::Compiled {
    boost::wregex regex;
};

namespace {

// The index counts code points of the pattern, not bytes, because the callers walk the decoded
// text.
[[noreturn]] void refuse(const char* what, std::size_t index, std::string_view pattern) {
    throw util::IllegalArgumentException(std::string(what) + " at index " + std::to_string(index) +
                                         " of glob pattern: " + std::string(pattern));
}

// Every literal is written as \x{...}, so no character of the name can act as
// a metacharacter of the expression.
void appendLiteral(std::wstring& out, wchar_t c) {
    // The longest code point gives "\x{10FFFF}", ten characters and the terminator, so 16 is
    // enough.
    char hex[16];
    std::snprintf(hex, sizeof hex, "\\x{%X}", static_cast<unsigned>(c));
    for (const char* p = hex; *p != 0; ++p) out += static_cast<wchar_t>(*p);
}

void append(std::wstring& out, const char* ascii) {
    for (; *ascii != 0; ++ascii) out += static_cast<wchar_t>(*ascii);
}

// The bracket set starting after "[" at i; returns the index after its "]".
// It never matches "/", whatever its ranges span.
std::size_t translateSet(const std::wstring& glob, std::size_t i, std::wstring& out, std::string_view pattern) {
    // i is already past the "[", so this is the position that a missing "]" is reported at.
    const std::size_t open = i - 1;
    bool negated = false;
    if (i < glob.size() && glob[i] == L'!') {
        negated = true;
        ++i;
    }
    std::wstring members;
    bool closed = false;
    while (i < glob.size()) {
        wchar_t c = glob[i];
        // Tested before anything else, so a "]" directly after "[" or "[!" closes an empty set; a
        // literal "]" has to be escaped.
        if (c == L']') {
            closed = true;
            ++i;
            break;
        }
        if (c == L'\\') {
            if (++i == glob.size()) refuse("No character to escape", i - 1, pattern);
            c = glob[i];
        }
        if (c == L'/') refuse("Explicit name separator in bracket expression", i, pattern);
        ++i;
        // A "-" makes a range only between two members. In "[a-]" the "-" stands before "]", so it
        // is taken as a literal on the next turn.
        if (i + 1 < glob.size() && glob[i] == L'-' && glob[i + 1] != L']') {
            std::size_t at = i + 1;
            wchar_t hi = glob[at];
            if (hi == L'\\') {
                if (++at == glob.size()) refuse("No character to escape", at - 1, pattern);
                hi = glob[at];
            }
            if (hi == L'/') refuse("Explicit name separator in bracket expression", at, pattern);
            if (hi < c) refuse("Invalid range", i, pattern);
            appendLiteral(members, c);
            append(members, "-");
            appendLiteral(members, hi);
            i = at + 1;
        } else {
            appendLiteral(members, c);
        }
    }
    if (!closed) refuse("Missing ']'", open, pattern);
    if (members.empty()) {
        append(out, negated ? "[^/]" : "(?!)"); // an empty set: any character, or none
    } else {
        // The lookahead keeps "/" out where the members would let it in: the range in "[+-9]"
        // spans it, and so does a negated set such as "[!a]".
        append(out, negated ? "(?!/)[^" : "(?!/)[");
        out += members;
        append(out, "]");
    }
    return i;
}

// Groups cannot nest, so one saved position is enough to track them. For example, "*.{c,h}"
// becomes "[^/]*\x{2E}(?:\x{63}|\x{68})".
std::wstring translate(std::string_view pattern) {
    const std::wstring glob = toCodePoints(pattern);
    std::wstring out;
    std::size_t groupAt = std::wstring::npos; // where the open group began
    std::size_t i = 0;
    while (i < glob.size()) {
        const wchar_t c = glob[i++];
        switch (c) {
        case L'\\':
            if (i == glob.size()) refuse("No character to escape", i - 1, pattern);
            appendLiteral(out, glob[i++]);
            break;
        case L'*':
            if (i < glob.size() && glob[i] == L'*') {
                // [\s\S] covers every character, "/" and line ends included.
                append(out, "[\\s\\S]*");
                ++i;
            } else {
                append(out, "[^/]*");
            }
            break;
        case L'?': append(out, "[^/]"); break;
        case L'[': i = translateSet(glob, i, out, pattern); break;
        case L'{':
            if (groupAt != std::wstring::npos) refuse("Cannot nest groups", i - 1, pattern);
            groupAt = i - 1;
            append(out, "(?:");
            break;
        case L'}':
            // Outside a group, "}" and "," are ordinary characters.
            if (groupAt == std::wstring::npos) {
                appendLiteral(out, c);
            } else {
                append(out, ")");
                groupAt = std::wstring::npos;
            }
            break;
        case L',':
            if (groupAt == std::wstring::npos) appendLiteral(out, c);
            else append(out, "|");
            break;
        default: appendLiteral(out, c); break;
        }
    }
    if (groupAt != std::wstring::npos) refuse("Missing '}'", groupAt, pattern);
    return out;
}

// As a local path: a run of "/" is one, a trailing "/" goes (a lone "/" stays).
std::wstring asPath(std::string_view name) {
    // "//a///b/" becomes "/a/b", and "//" becomes "/".
    std::wstring path;
    for (const wchar_t c : toCodePoints(name))
        if (c != L'/' || path.empty() || path.back() != L'/') path += c;
    if (path.size() > 1 && path.back() == L'/') path.pop_back();
    return path;
}

} // namespace

GlobSftpFileFilter::GlobSftpFileFilter(std::string_view pattern)
    : compiled_(std::make_shared<const Compiled>(Compiled{boost::wregex(translate(pattern), boost::regex::perl)})) {}

GlobSftpFileFilter::~GlobSftpFileFilter() = default;

bool GlobSftpFileFilter::matches(std::string_view name) const {
    return boost::regex_match(asPath(name), compiled_->regex);
}

} // namespace common::sftp
