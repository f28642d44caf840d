// The peer's connection-layer messages (80 to 100 and any other id) as the
// connection protocol reads them, fed in memory to a fresh service over a
// transport with no socket, with channels 0 to 2 open. The input is a series
// of messages, each one length byte and that many bytes. Channel data is
// handled on the service's queue; each input waits for that queue to drain.
#include "../orvanta/ssh/FakeTransport.hpp"
#include "../orvanta/ssh/TransportTestSupport.hpp"
#include "../orvanta/ssh/connection/TestChannel.hpp"
#include "common/ssh/SshException.hpp"
#include "common/util/Errors.hpp"
#include "common/util/ProcessSettings.hpp"
#include "orvanta/ssh/ConnectionManager.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace {

struct Fixture {
    Fixture() {
        common::util::ProcessSettings::set("zentrope.configName", "/dev/null");
        context = std::make_shared<transport_test::TestSshContext>();
    }
    std::shared_ptr<transport_test::TestSshContext> context;
    orvanta::ssh::ConnectionManager manager{"connection-fuzz", nullptr};
};

Fixture& fixture() {
    static Fixture* f = new Fixture(); // lives for the process, as the registry it joined
    return *f;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto& f = fixture();
    const auto transport = std::make_shared<transport_test::FakeTransport>();
    const auto connection = f.manager.registerTransport(transport, f.context);
    const auto protocol = std::make_shared<connection_test::TestConnectionProtocol>(transport, connection, f.context);
    for (int i = 0; i < 3; ++i) {
        auto channel = std::make_shared<connection_test::TestChannel>(-1, 100 + i);
        channel->setLocalId(protocol->allocateChannel(channel));
    }
    for (std::size_t at = 0; at < size;) {
        const std::size_t length = std::min<std::size_t>(data[at], size - at - 1);
        const std::vector<uint8_t> message(data + at + 1, data + at + 1 + length);
        at += 1 + length;
        try {
            protocol->processMessage(message);
        } catch (const common::util::IOException&) { // a refusal is a correct answer
        } catch (const common::util::IllegalStateException&) {
        } catch (const common::ssh::SshException&) {
        }
    }
    while (protocol->isQueueRunning(orvanta::ssh::ConnectionProtocol::channelDataIn()))
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    protocol->stop();
    f.manager.unregisterTransport(*transport);
    return 0;
}
