#include "orvanta/nio/ClientAcceptor.hpp"

#include "common/nio/SelectionKey.hpp"

namespace orvanta::nio {

void ClientAcceptor::finishAccept(const std::shared_ptr<common::nio::SelectionKey>& key) {
    if (finishAccept(key, nullptr)) key->cancel();
}

} // namespace orvanta::nio
