#pragma once
// The settings from which SSH connections are made. So far only the part the
// task queues need: the process-wide worker pool.
#include "common/ssh/Context.hpp"

#include <memory>

namespace common::ssh { class ExecutorService; }

namespace orvanta::ssh {

class SshContext : public common::ssh::Context {
public:
    ~SshContext() override = default;

    // The one pool of the process, shared by every context: made by the first
    // request, a cached pool of workers that end after 60 s idle, stopped by a
    // process shutdown hook and made again by the next request after a stop.
    // IllegalStateException when it must be made while the process shuts down.
    std::shared_ptr<common::ssh::ExecutorService> getExecutorService() final;

    // Stops the pool at once and forgets it: queued work is dropped, running
    // work ends on its own. The shutdown hook calls it; tests may too.
    static void shutdownExecutorService();

protected:
    // Installs the algorithm registry, which every connection of the context uses.
    SshContext();
};

} // namespace orvanta::ssh
