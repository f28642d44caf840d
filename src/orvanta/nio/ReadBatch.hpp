#pragma once

#include <memory>
#include <vector>

namespace orvanta::nio {

// Output that one read of a connection's socket makes for other sockets: a
// forwarding channel caches the data of each packet and writes it once the
// read's packets are all handled, so that its socket takes one write, and its
// reader one wake-up, for what arrived together.
class DeferredWrite {
public:
    virtual ~DeferredWrite() = default;
    virtual void flushDeferred() = 0;
};

// Open on this thread while one read's input is handled; writes what was
// deferred to it when it ends.
class ReadBatch {
public:
    ReadBatch();
    ~ReadBatch();
    ReadBatch(const ReadBatch&) = delete;
    ReadBatch& operator=(const ReadBatch&) = delete;

    // Whether a batch is open on this thread, so a write can wait for its end.
    static bool isOpen() noexcept;
    // Queues the write for the end of this thread's batch; false when none is open.
    static bool defer(std::shared_ptr<DeferredWrite> write);

private:
    ReadBatch* outer_;
    std::vector<std::shared_ptr<DeferredWrite>> writes_;
};

} // namespace orvanta::nio
