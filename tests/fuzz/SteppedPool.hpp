#pragma once
// The process's pool for the fuzzers that drive connections in memory: a
// stepped one, whose work runs on the fuzzer's thread when the fuzzer steps
// it, so that an input's run depends on no other thread and a hand-off to a
// queue costs no wake-up.
#include "common/ssh/ExecutorService.hpp"
#include "orvanta/ssh/SshContext.hpp"

#include <memory>

namespace fuzz_support {

// Made, and made the process's, on the first call, before any connection.
inline common::ssh::ExecutorService& steppedPool() {
    static auto* made = [] {
        auto pool = std::make_shared<common::ssh::ExecutorService>(common::ssh::ExecutorService::Stepped{});
        orvanta::ssh::SshContext::useExecutorService(pool);
        return new std::shared_ptr<common::ssh::ExecutorService>(std::move(pool));
    }();
    return **made;
}

} // namespace fuzz_support
