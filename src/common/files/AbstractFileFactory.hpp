#pragma once
// What makes local files from path texts; the files keep their factory.

namespace common::files {

class AbstractFileFactory {
public:
    virtual ~AbstractFileFactory() = default;
};

} // namespace common::files
