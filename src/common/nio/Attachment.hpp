#pragma once
// Whatever a selector key carries for its owner: handlers, connectors, acceptors.
// Selector threads reach the owner only through these hooks; each default
// suits an attachment that does not play that role, and the role interfaces
// of the engine override them.
#include <memory>

namespace orvanta::nio {
class ClientAcceptor;
class ClientConnector;
class SelectorThread;
class SocketHandler;
} // namespace orvanta::nio

namespace common::nio {

class SelectableChannel;
class SelectionKey;

class Attachment {
public:
    virtual ~Attachment() = default;

    // On the selector thread, once a queued registration is on its selector.
    virtual void registrationCompleted(const std::shared_ptr<SelectableChannel>& /*channel*/,
                                       const std::shared_ptr<SelectionKey>& /*key*/,
                                       const std::shared_ptr<orvanta::nio::SelectorThread>& /*thread*/) {}
    // On the selector thread: the channel moved to a rebuilt selector under this key.
    virtual void setSelectionKey(const std::shared_ptr<SelectionKey>& /*key*/) {}
    // The engine is about to close the channel (its shutdown, a failed event, a
    // registration no thread takes): the owner closes its side and tells whom
    // it must. The caller closes the channel itself afterwards.
    virtual void closeFromSelector() {}

    // The role a ready key is dispatched to; null when the attachment has not
    // that role. The pointer lives as long as the attachment.
    virtual orvanta::nio::ClientAcceptor* asClientAcceptor() noexcept { return nullptr; }
    virtual orvanta::nio::ClientConnector* asClientConnector() noexcept { return nullptr; }
    virtual orvanta::nio::SocketHandler* asSocketHandler() noexcept { return nullptr; }
};

} // namespace common::nio
