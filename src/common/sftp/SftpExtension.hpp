#pragma once
// A named SFTP extension that the system knows. Descriptors carry no
// behaviour: requests go out by name, and a server's refusal comes back as a
// status reply.
#include <memory>
#include <string>
#include <vector>

namespace common::policy { class FileSystemPolicy; }

namespace common::sftp {

class SftpExtension {
public:
    // The domain of our vendor extension names ("...@zentrope.dev").
    static constexpr const char* VENDOR_DOMAIN = "zentrope.dev";

    virtual ~SftpExtension() = default;
    virtual std::string getName() const = 0;

    // Every descriptor, in the provider list's order.
    static std::vector<std::shared_ptr<SftpExtension>> providers();
    // The descriptors that the policy's extension filter lets through, in the same order.
    static std::vector<std::shared_ptr<SftpExtension>> enabled(const common::policy::FileSystemPolicy& policy);
};

} // namespace common::sftp
