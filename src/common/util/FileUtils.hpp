#pragma once
// Small operations on path texts with "/" as the separator.
#include <string>
#include <string_view>

namespace common::util {

class FileUtils {
public:
    // The path unchanged when it ends with the suffix, else path + suffix.
    static std::string checkEndsWith(std::string_view path, std::string_view suffix);
    static std::string checkEndsWithSlash(std::string_view path);
    // The text after the last "/" (empty when the path ends with "/"), or the
    // whole path when it holds no "/".
    static std::string getFilename(std::string_view path);
    static std::string lastPathElement(std::string_view path);
};

} // namespace common::util
