#pragma once
// The sole owner of one descriptor.

namespace common::util {

// Move-only; closes in the destructor. A close is never retried on EINTR: on
// Linux the descriptor is gone either way, and a retry could close a number
// that another thread has been given meanwhile.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    // Hands the descriptor over; this owner is empty afterwards.
    int release() noexcept;
    // Closes what is owned (unless it is fd itself) and owns fd instead.
    void reset(int fd = -1) noexcept;

private:
    int fd_ = -1;
};

} // namespace common::util
