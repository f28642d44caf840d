#include "orvanta/nio/ProtocolEngine.hpp"

#include "common/ssh/ExecutorOperationSupport.hpp"
#include "common/util/Errors.hpp"

namespace orvanta::nio {

common::ssh::ExecutorOperationSupport& ProtocolEngine::getOperationSupport() {
    if (auto* queues = dynamic_cast<common::ssh::ExecutorOperationSupport*>(this)) return *queues;
    throw common::util::IllegalStateException("Protocol engine " + getName() + " has no task queues");
}

} // namespace orvanta::nio
