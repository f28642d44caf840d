#pragma once
// A local file that is not there; the message is its path, or empty.
#include "common/util/Errors.hpp"

namespace common::files {

class FileNotFoundException : public common::util::IOException {
public:
    using IOException::IOException;
};

} // namespace common::files
