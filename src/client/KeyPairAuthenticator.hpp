#pragma once
// Public-key authentication with key pairs held in memory, offered in the
// order given. A pair may hold a certificate as its public key.
#include "client/PublicKeyAuthenticator.hpp"

#include <deque>
#include <mutex>
#include <vector>

namespace client {

class KeyPairAuthenticator : public PublicKeyAuthenticator {
public:
    explicit KeyPairAuthenticator(std::vector<common::ssh::components::SshKeyPair> pairs);

protected:
    common::ssh::components::SshKeyPair getAuthenticatingKey() override;
    std::shared_ptr<common::ssh::components::SshPublicKey> getNextKey() override;
    // Takes the first remaining pair as the current one.
    bool hasCredentialsRemaining() override;

private:
    std::mutex mutex_; // the hooks run on the caller's thread and the transport's task
    std::deque<common::ssh::components::SshKeyPair> remaining_;
    common::ssh::components::SshKeyPair current_;
};

} // namespace client
