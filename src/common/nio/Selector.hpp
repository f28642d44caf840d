#pragma once
// A readiness selector over non-blocking channels.
#include <cstdint>
#include <memory>
#include <vector>

namespace common::nio {

class Attachment;
class SelectableChannel;
class SelectionKey;

// One owning thread registers, selects and walks the selected keys; any
// thread may wake it, count its keys, take a snapshot of them or cancel one.
class Selector {
public:
    virtual ~Selector() = default;

    // IOException when the channel or the selector is closed.
    virtual std::shared_ptr<SelectionKey> registerChannel(std::shared_ptr<SelectableChannel> channel, int32_t ops,
                                                          std::shared_ptr<Attachment> attachment) = 0;
    // Waits up to the time (0: return at once) for readiness or a wake-up and
    // adds the ready keys to the selected set; the number of keys updated.
    // IOException on a closed selector.
    virtual int32_t select(int64_t timeoutMs) = 0;
    // Takes the next key of the selected set (kept across selects until taken),
    // or null when the set is empty. The owner takes each before it handles it.
    virtual std::shared_ptr<SelectionKey> takeSelectedKey() = 0;
    virtual std::size_t selectedCount() const = 0;
    // Registered keys, cancelled ones until the next select drops them.
    virtual std::vector<std::shared_ptr<SelectionKey>> keys() const = 0;
    virtual std::size_t keyCount() const = 0;
    // Makes the current or next select return at once.
    virtual void wakeup() = 0;
    virtual bool isOpen() const = 0;
    // Cancels every key; the channels stay open.
    virtual void close() = 0;
};

// Opens selectors; the engine's one is the platform's.
class SelectorProvider {
public:
    virtual ~SelectorProvider() = default;
    // IOException when the platform refuses.
    virtual std::shared_ptr<Selector> openSelector() = 0;

    static std::shared_ptr<SelectorProvider> provider(); // epoll
};

} // namespace common::nio
