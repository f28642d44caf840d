/*
 * Lends out a descriptor by count and closes it once: in close() when nobody holds a Use,
 * otherwise in release() when the last holder leaves. One mutex covers the count and both flags.
 */
#include "common/nio/FileDescriptor.hpp"

#include <sys/socket.h>
#include <unistd.h>

namespace common::nio {

FileDescriptor::Use::~Use() {
    if (owner_ != nullptr) owner_->release();
}

FileDescriptor::~FileDescriptor() {
    close();
}

FileDescriptor::Use FileDescriptor::use() const {
    std::scoped_lock lock(mutex_);
    if (closing_ || fd_ < 0) return {};
    ++users_;
    return {this, fd_};
}

bool FileDescriptor::isOpen() const {
    std::scoped_lock lock(mutex_);
    return !closing_ && fd_ >= 0;
}

bool FileDescriptor::close() noexcept {
    std::scoped_lock lock(mutex_);
    if (closing_ || fd_ < 0) return false;
    closing_ = true;
    // While a Use is alive the number must stay taken, so release() does the real close later.
    if (users_ == 0) {
        closed_ = true;
        ::close(fd_); // never retried: the number may already be reused
    } else {
        ::shutdown(fd_, SHUT_RDWR); // not a socket: harmless failure
    }
    return true;
}

void FileDescriptor::release() const noexcept {
    std::scoped_lock lock(mutex_);
    if (--users_ == 0 && closing_ && !closed_) {
        closed_ = true;
        ::close(fd_);
    }
}

} // namespace common::nio
