#pragma once
// One connection-wide request and, at once, the future of its reply: done
// tells that a reply came, success which one. Before sending the data is the
// caller's encoded request body; a REQUEST_SUCCESS replaces it with the
// reply's bytes.
#include "common/ssh/AbstractRequestFuture.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace common::ssh {

class SshConnection;

// Thread-safe: the data has a lock of its own, apart from the future's.
class GlobalRequest : public AbstractRequestFuture {
public:
    GlobalRequest(std::string name, std::shared_ptr<SshConnection> connection,
                  std::optional<std::vector<uint8_t>> data = std::nullopt);

    const std::string& getName() const noexcept { return name_; }
    const std::shared_ptr<SshConnection>& getConnection() const noexcept { return connection_; }

    std::optional<std::vector<uint8_t>> getData() const;
    void setData(std::optional<std::vector<uint8_t>> data);

    // The first outcome stands: a reply and the end of the connection may
    // race to complete the request.
    void done(bool success) override;

private:
    const std::string name_;
    const std::shared_ptr<SshConnection> connection_;
    mutable std::mutex dataMutex_;
    std::optional<std::vector<uint8_t>> data_; // under dataMutex_
    std::atomic<bool> completed_{false};
};

} // namespace common::ssh
