#include "common/util/RandomAccessOutputStream.hpp"

#include "common/util/Errors.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace common::util {

void RandomAccessOutputStream::write(std::string_view bytes) {
    write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

void RandomAccessOutputStream::write(std::span<const uint8_t> bytes) {
    if (!fd_.valid()) throw IOException("Stream closed");
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw IOException(std::string("Write failed: ") + std::strerror(errno));
        }
        bytes = bytes.subspan(static_cast<size_t>(n));
    }
}

void RandomAccessOutputStream::close() {
    if (!fd_.valid()) return;
    const int fd = fd_.release(); // closed here, where its error can be reported
    // Never retried: on Linux the descriptor is gone even when close reports EINTR.
    if (::close(fd) != 0 && errno != EINTR)
        throw IOException(std::string("Close failed: ") + std::strerror(errno));
}

} // namespace common::util
