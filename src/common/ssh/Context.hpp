#pragma once
// What the core asks of an SSH context: the executor that runs its task
// queues. The transport's SshContext implements it.
#include <memory>

namespace common::ssh {

class ExecutorService;

class Context {
public:
    virtual ~Context() = default;
    virtual std::shared_ptr<ExecutorService> getExecutorService() = 0;
};

} // namespace common::ssh
