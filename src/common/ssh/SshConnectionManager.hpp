#pragma once
// Binds connections to threads. The transport's ConnectionManager implements it.
#include <memory>

namespace common::ssh {

class SshConnection;

class SshConnectionManager {
public:
    // Binds a connection to the calling thread for one scope and restores the
    // thread's earlier binding (usually none) when the scope ends.
    class Binding {
    public:
        explicit Binding(const std::shared_ptr<SshConnection>& connection); // never null
        Binding(const Binding&) = delete;
        Binding& operator=(const Binding&) = delete;
        ~Binding();

    private:
        SshConnectionManager& manager_;
        std::shared_ptr<SshConnection> previous_;
    };

    virtual ~SshConnectionManager() = default;

    // Makes the connection the calling thread's current one.
    virtual void setupConnection(std::shared_ptr<SshConnection> connection) noexcept = 0;
    // Leaves the calling thread without a current connection.
    virtual void clearConnection() noexcept = 0;
    virtual std::shared_ptr<SshConnection> getCurrentConnection() const noexcept = 0;
};

} // namespace common::ssh
