/*
 * Keeps one descriptor owned by a single object at a time, with -1 for none.
 */
#include "common/util/UniqueFd.hpp"

#include <unistd.h>

#include <utility>

namespace common::util {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // release() empties other before reset() stores the number, so the two never own it together.
    if (this != &other) reset(other.release());
    return *this;
}

int UniqueFd::release() noexcept {
    return std::exchange(fd_, -1);
}

void UniqueFd::reset(int fd) noexcept {
    const int old = std::exchange(fd_, fd);
    if (old >= 0 && old != fd) ::close(old);
}

} // namespace common::util
