#include "common/logger/ThreadName.hpp"

#include <pthread.h>
#include <sys/prctl.h>

#include <utility>

namespace common::logger {
namespace {

thread_local std::string ownName;
thread_local bool named = false;

} // namespace

void ThreadName::set(std::string name) {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    ownName = std::move(name);
    named = true;
}

std::string ThreadName::get() {
    if (named) return ownName;
    // Read each time: pools rename their threads when they take them.
    char kernelName[17] = {};
    if (prctl(PR_GET_NAME, kernelName, 0, 0, 0) != 0) return "unknown";
    return kernelName;
}

} // namespace common::logger
