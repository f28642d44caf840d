// KEX_ECDH_REPLY as the Curve25519 exchange reads it, fed in memory with a
// fixed client key: K_S, Q_S and the signature, K and H.
#include "client/components/Curve25519SHA256Client.hpp"
#include "common/ssh/SshException.hpp"
#include "common/util/Errors.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

class ReplyProbe final : public client::components::Curve25519SHA256Client {
public:
    ReplyProbe() {
        std::array<uint8_t, 32> fixed{};
        for (std::size_t i = 0; i < fixed.size(); ++i) fixed[i] = static_cast<uint8_t>(i * 13 + 1);
        useKeyPair(fixed);
        storeInitArguments(nullptr, "SSH-2.0-ZentropeOrvanta", "SSH-2.0-fuzz", {20}, {20});
    }
    void reply(const std::vector<uint8_t>& message) { processReply(message); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> message{client::components::Curve25519SHA256Client::SSH_MSG_KEX_ECDH_REPLY};
    message.insert(message.end(), data, data + size);
    ReplyProbe probe;
    try {
        probe.reply(message);
        if (probe.getExchangeHash().size() != 32) __builtin_trap();
    } catch (const common::util::IOException&) {
    } catch (const common::ssh::SshException&) {
    }
    // The id check: anything but 31 is not the method's and changes nothing.
    ReplyProbe other;
    std::vector<uint8_t> raw(data, data + size);
    if (!raw.empty() && raw[0] != 31 && other.processMessage(raw)) __builtin_trap();
    return 0;
}
