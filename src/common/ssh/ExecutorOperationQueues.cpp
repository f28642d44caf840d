#include "common/ssh/ExecutorOperationQueues.hpp"

#include "common/ssh/ExecutorOperationSupport.hpp"
#include "common/util/Errors.hpp"

#include <map>
#include <mutex>

namespace common::ssh {
namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, int32_t> ids;
    int32_t next = 0;

    int32_t add(const std::string& name) {
        if (!ids.emplace(name, next).second)
            throw common::util::IllegalStateException("There is already a queue named " + name);
        return next++;
    }

    // ExecutorOperationSupport's ids are compile-time constants; registering its
    // names first keeps the table in step with them, whatever the order in which
    // other types register theirs.
    Registry() {
        add("ExecutorOperationSupport.in");
        add("ExecutorOperationSupport.out");
        add("ExecutorOperationSupport.events");
        add("ExecutorOperationSupport.callbacks");
    }
};

static_assert(ExecutorOperationSupport::EXECUTOR_OPERATION_SUPPORT_IN == 0 &&
              ExecutorOperationSupport::EXECUTOR_OPERATION_SUPPORT_OUT == 1 &&
              ExecutorOperationSupport::EXECUTOR_OPERATION_SUPPORT_EVENTS == 2 &&
              ExecutorOperationSupport::EXECUTOR_OPERATION_SUPPORT_CALLBACKS == 3);

Registry& registry() {
    static Registry r;
    return r;
}

} // namespace

int32_t ExecutorOperationQueues::generateUniqueQueue(const std::string& name) {
    auto& r = registry();
    std::scoped_lock lock(r.mutex);
    return r.add(name);
}

} // namespace common::ssh
