#pragma once
// The kind of a selector thread: its name and what a ready key means.
#include <memory>
#include <string>

namespace common::nio { class SelectionKey; }

namespace orvanta::nio {

class SelectorThread;

class SelectorThreadImpl {
public:
    virtual ~SelectorThreadImpl() = default;
    virtual std::string getName() = 0;
    // On the selector thread, for every valid ready key.
    virtual void processSelectionKey(const std::shared_ptr<common::nio::SelectionKey>& key,
                                     const std::shared_ptr<SelectorThread>& thread) = 0;
};

} // namespace orvanta::nio
