#pragma once
// The process-wide registry of queue names: each name gets the next id, once.
#include <cstdint>
#include <string>

namespace common::ssh {

class ExecutorOperationQueues {
public:
    // Ids 0 to 3 are ExecutorOperationSupport's own queues, registered before
    // any other name. IllegalStateException "There is already a queue named %s"
    // for a name registered before. Safe to call during static initialisation.
    static int32_t generateUniqueQueue(const std::string& name);
};

} // namespace common::ssh
