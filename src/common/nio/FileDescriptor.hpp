#pragma once
// A descriptor that several threads use and one of them closes. The number is
// only given to a user that holds a Use, and the real close waits until the
// last Use has ended, so no thread ever works on a number that the kernel has
// already handed to somebody else.
#include <cstdint>
#include <mutex>

namespace common::nio {

// Thread-safe.
class FileDescriptor {
public:
    // Holds the descriptor open while it lives; empty once closing has begun.
    class Use {
    public:
        Use() = default;
        Use(Use&& other) noexcept : owner_(other.owner_), fd_(other.fd_) { other.owner_ = nullptr; other.fd_ = -1; }
        Use& operator=(Use&&) = delete;
        Use(const Use&) = delete;
        ~Use();
        explicit operator bool() const noexcept { return fd_ >= 0; }
        int fd() const noexcept { return fd_; }

    private:
        friend class FileDescriptor;
        Use(const FileDescriptor* owner, int fd) : owner_(owner), fd_(fd) {}
        const FileDescriptor* owner_ = nullptr;
        int fd_ = -1;
    };

    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor(); // closes when still open

    Use use() const;
    bool isOpen() const;
    // The first call closes (at once, or when the last Use ends; a socket is
    // shut down meanwhile so that a blocked user wakes) and answers true.
    bool close() noexcept;
    // The number, for log lines only.
    int number() const noexcept { return fd_; }

private:
    void release() const noexcept;

    mutable std::mutex mutex_;
    const int fd_;
    mutable int32_t users_ = 0;
    bool closing_ = false;
    mutable bool closed_ = false;
};

} // namespace common::nio
