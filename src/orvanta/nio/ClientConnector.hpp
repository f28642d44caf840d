#pragma once
// The owner of a channel registered for connect readiness.
#include "common/nio/Attachment.hpp"

#include <memory>

namespace common::nio { class SelectionKey; }

namespace orvanta::nio {

class ClientConnector : public virtual common::nio::Attachment {
public:
    // On the connect selector thread. The engine cancels the key afterwards,
    // whatever the answer.
    virtual bool finishConnect(const std::shared_ptr<common::nio::SelectionKey>& key) = 0;

    ClientConnector* asClientConnector() noexcept override { return this; }
};

} // namespace orvanta::nio
