#pragma once
// A descriptor whose name is fixed by its subclass at construction.
#include "common/sftp/SftpExtension.hpp"

#include <string>

namespace common::sftp::extensions {

class AbstractSftpExtension : public common::sftp::SftpExtension {
public:
    std::string getName() const override { return name_; }

protected:
    explicit AbstractSftpExtension(std::string name) : name_(std::move(name)) {}

private:
    std::string name_;
};

} // namespace common::sftp::extensions
