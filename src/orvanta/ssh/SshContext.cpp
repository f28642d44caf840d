#include "orvanta/ssh/SshContext.hpp"

#include "common/publickey/InstallComponents.hpp"
#include "common/ssh/ExecutorService.hpp"
#include "common/util/ShutdownHooks.hpp"

#include <mutex>
#include <utility>

namespace orvanta::ssh {
namespace {

using common::ssh::ExecutorService;

struct Pool {
    std::mutex mutex;
    std::shared_ptr<ExecutorService> executor;
};

// Never destroyed: workers and shutdown hooks may reach it while statics go.
Pool& pool() {
    static Pool* p = new Pool;
    return *p;
}

void stop(const std::weak_ptr<ExecutorService>& which) {
    std::shared_ptr<ExecutorService> executor = which.lock();
    if (!executor) return;
    {
        auto& p = pool();
        std::scoped_lock lock(p.mutex);
        if (p.executor == executor) p.executor.reset();
    }
    executor->shutdownNow();
}

} // namespace

SshContext::SshContext() { common::publickey::installComponents(); }

std::shared_ptr<ExecutorService> SshContext::getExecutorService() {
    auto& p = pool();
    std::scoped_lock lock(p.mutex); // concurrent first calls share one pool and one hook
    if (p.executor) return p.executor;
    auto executor = std::make_shared<ExecutorService>(ExecutorService::DEFAULT_IDLE_TIME);
    common::util::ShutdownHooks::add([weak = std::weak_ptr(executor)] { stop(weak); });
    p.executor = executor;
    return executor;
}

void SshContext::shutdownExecutorService() {
    std::shared_ptr<ExecutorService> executor;
    {
        auto& p = pool();
        std::scoped_lock lock(p.mutex);
        executor = std::exchange(p.executor, nullptr);
    }
    if (executor) executor->shutdownNow();
}

} // namespace orvanta::ssh
