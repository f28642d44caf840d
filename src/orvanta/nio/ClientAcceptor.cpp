#include "orvanta/nio/ClientAcceptor.hpp"

#include "common/nio/SelectionKey.hpp"
#include "common/util/ThreadChecks.hpp"

namespace orvanta::nio {

void ClientAcceptor::finishAccept(const std::shared_ptr<common::nio::SelectionKey>& key) {
    common::util::ThreadChecks::assertOnSelectorThread(); // an accept selector's
    if (finishAccept(key, nullptr)) key->cancel();
}

} // namespace orvanta::nio
