#pragma once
// Told by a selector thread once its queued registration of a channel is done.
#include "common/nio/Attachment.hpp"

#include <memory>

namespace common::nio {
class SelectableChannel;
class SelectionKey;
} // namespace common::nio

namespace orvanta::nio {

class SelectorThread;

class SelectorRegistrationListener : public virtual common::nio::Attachment {
public:
    // On the selector thread.
    void registrationCompleted(const std::shared_ptr<common::nio::SelectableChannel>& channel,
                               const std::shared_ptr<common::nio::SelectionKey>& key,
                               const std::shared_ptr<SelectorThread>& thread) override = 0;
};

} // namespace orvanta::nio
