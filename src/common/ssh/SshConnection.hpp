#pragma once
// The application's view of a connection, as far as the core needs it: the
// registry that binds it to a worker thread. The transport's Connection implements it.

namespace common::ssh {

class SshConnectionManager;

class SshConnection {
public:
    virtual ~SshConnection() = default;
    virtual SshConnectionManager& getConnectionManager() = 0;
};

} // namespace common::ssh
