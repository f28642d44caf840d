#pragma once
// The owner of a listening channel registered for accept readiness.
#include "common/nio/Attachment.hpp"

#include <memory>

namespace common::nio { class SelectionKey; }

namespace orvanta::nio {

class ListeningInterface;

class ClientAcceptor : public virtual common::nio::Attachment {
public:
    // Cancels the key when the acceptor answers true.
    void finishAccept(const std::shared_ptr<common::nio::SelectionKey>& key);

    // Accept the pending socket; true only when no longer accepting on the
    // channel. Several accept threads watch one listener, so a call may find
    // nothing to accept: that is no error.
    virtual bool finishAccept(const std::shared_ptr<common::nio::SelectionKey>& key,
                              const std::shared_ptr<ListeningInterface>& listeningInterface) = 0;

    ClientAcceptor* asClientAcceptor() noexcept override { return this; }
};

} // namespace orvanta::nio
