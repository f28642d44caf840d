/*
 * Adds a missing suffix to a path and cuts out the part after its last slash, working on the text
 * alone without asking the file system.
 */
#include "common/util/FileUtils.hpp"

namespace common::util {

std::string FileUtils::checkEndsWith(std::string_view path, std::string_view suffix) {
    std::string result(path);
    if (!path.ends_with(suffix)) result += suffix;
    return result;
}

std::string FileUtils::checkEndsWithSlash(std::string_view path) { return checkEndsWith(path, "/"); }

std::string FileUtils::getFilename(std::string_view path) {
    const size_t slash = path.rfind('/');
    // A substr that starts at the very end is valid, so "a/" gives an empty name.
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string FileUtils::lastPathElement(std::string_view path) { return getFilename(path); }

} // namespace common::util
