#pragma once
// One connection-wide request and, at once, the future of its reply: done
// tells that a reply came, success which one. Before sending the data is the
// caller's encoded request body; a REQUEST_SUCCESS replaces it with the
// reply's bytes. A sender that gives up keeps the request in its place among
// the replies: its late reply still comes to it, and a late success runs what
// the sender left to undo what the peer then set up for nobody.
#include "common/ssh/AbstractRequestFuture.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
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
    // Given the late success's data, where the reply is processed: it must not wait.
    using LateSuccess = std::function<void(const std::vector<uint8_t>& data)>;

    GlobalRequest(std::string name, std::shared_ptr<SshConnection> connection,
                  std::optional<std::vector<uint8_t>> data = std::nullopt);

    const std::string& getName() const noexcept { return name_; }
    const std::shared_ptr<SshConnection>& getConnection() const noexcept { return connection_; }

    std::optional<std::vector<uint8_t>> getData() const;
    void setData(std::optional<std::vector<uint8_t>> data);

    // The first outcome stands: a reply, the sender giving up and the end of
    // the connection may race to complete the request.
    void done(bool success) override;

    // The sender gives up on the reply: the request ends as refused unless a
    // reply or the connection's end decided it first. True when this call
    // decided it; false means its listeners have run or are running.
    bool abandon();
    // What a success that comes after abandon does; set before the request is sent.
    void setLateSuccess(LateSuccess action);
    // The peer's reply: completes the request, or, when the sender gave up
    // first, runs the late-success action (once) for a success.
    void replied(bool success);

private:
    bool decide(bool success);

    const std::string name_;
    const std::shared_ptr<SshConnection> connection_;
    mutable std::mutex dataMutex_;
    std::optional<std::vector<uint8_t>> data_; // under dataMutex_
    LateSuccess lateSuccess_;                  // under dataMutex_
    std::atomic<bool> completed_{false};
};

} // namespace common::ssh
