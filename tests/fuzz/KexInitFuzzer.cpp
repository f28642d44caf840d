// The server's KEXINIT and EXT_INFO, fed to a transport in memory. An even
// first byte makes the rest a KEXINIT after the id (followed by the test
// method's reply and NEWKEYS, so negotiation and installation both run); an
// odd one makes it an EXT_INFO read straight into the context's policy.
#include "../orvanta/ssh/TransportTestSupport.hpp"
#include "common/util/ByteBuffer.hpp"
#include "common/util/Errors.hpp"
#include "orvanta/nio/ConnectRequestFuture.hpp"
#include "orvanta/nio/SocketWriteCallback.hpp"
#include "orvanta/ssh/TransportProtocol.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

// The method's messages (30 to 49) go to the key exchange; the hook takes the
// rest, so nothing reaches a task queue and the run stays on this thread.
class FuzzKexTransport final : public orvanta::ssh::TransportProtocol {
public:
    using TransportProtocol::TransportProtocol;
    void onConnected() override {}
    bool processTransportMessage(int32_t id, const std::vector<uint8_t>&) override { return id < 30 || id > 49; }
    void disconnected() override {}
    void onDisconnected() override {}
    std::string getName() override { return "transport-kex-fuzz"; }
};

std::shared_ptr<transport_test::TestSshContext>& context() {
    static auto* made = new std::shared_ptr<transport_test::TestSshContext>(
        std::make_shared<transport_test::TestSshContext>());
    return *made;
}

std::vector<uint8_t> frame(const std::vector<uint8_t>& payload) {
    const std::size_t pad = 4 + ((8 - (payload.size() + 9) % 8) % 8);
    std::vector<uint8_t> out;
    const std::size_t length = 1 + payload.size() + pad;
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(length >> shift));
    out.push_back(static_cast<uint8_t>(pad));
    out.insert(out.end(), payload.begin(), payload.end());
    out.insert(out.end(), pad, 0);
    return out;
}

void writeAll(orvanta::ssh::TransportProtocol& transport) {
    for (int guard = 0; guard < 64 && transport.isConnected() && transport.wantsToWrite(); ++guard) {
        common::util::ByteBuffer buffer(69632);
        auto callback = transport.onSocketWrite(buffer);
        if (callback) callback->completedWrite();
    }
}

void feed(orvanta::ssh::TransportProtocol& transport, const std::vector<uint8_t>& bytes) {
    if (!transport.isConnected()) return;
    common::util::ByteBuffer input(std::max<std::size_t>(bytes.size(), 1));
    input.put(bytes);
    input.flip();
    transport.onSocketRead(input);
    writeAll(transport);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 65536) return 0;
    auto transport =
        std::make_shared<FuzzKexTransport>(context(), std::make_shared<orvanta::nio::ConnectRequestFuture>("fuzz"));
    if (data[0] % 2 == 1) {
        std::vector<uint8_t> message{7};
        message.insert(message.end(), data + 1, data + size);
        try {
            transport->processExtensionInfo(message);
        } catch (const common::util::IOException&) {
            // a payload that ends early
        }
        transport->kill();
        return 0;
    }
    transport->onSocketConnect(nullptr);
    writeAll(*transport);
    const std::string line = "SSH-2.0-fuzz\r\n";
    feed(*transport, std::vector<uint8_t>(line.begin(), line.end()));
    std::vector<uint8_t> kexInit{20};
    kexInit.insert(kexInit.end(), data + 1, data + size);
    feed(*transport, frame(kexInit));
    feed(*transport, frame({transport_test::TestKeyExchange::REPLY}));
    feed(*transport, frame({21}));
    transport->kill();
    return 0;
}
