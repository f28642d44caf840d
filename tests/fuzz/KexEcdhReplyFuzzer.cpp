// KEX_ECDH_REPLY as the Curve25519 exchange reads it, fed in memory with a
// fixed client key: K_S, Q_S and the signature, K and H. One probe serves
// every input: the reply sets each field before it is read, and the fixed
// key, wiped by a reply that got as far as K, is set again after one that
// may have; making the key costs a scalar multiplication, most of an input's time.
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
        useFixedKey();
        storeInitArguments(nullptr, "SSH-2.0-ZentropeOrvanta", "SSH-2.0-fuzz", {20}, {20});
    }
    void useFixedKey() {
        std::array<uint8_t, 32> fixed{};
        for (std::size_t i = 0; i < fixed.size(); ++i) fixed[i] = static_cast<uint8_t>(i * 13 + 1);
        useKeyPair(fixed);
    }
    void reply(const std::vector<uint8_t>& message) { processReply(message); }
};

ReplyProbe& probe() {
    static ReplyProbe* made = new ReplyProbe(); // lives for the process
    return *made;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> message{client::components::Curve25519SHA256Client::SSH_MSG_KEX_ECDH_REPLY};
    message.insert(message.end(), data, data + size);
    auto& kex = probe();
    try {
        kex.reply(message);
        if (kex.getExchangeHash().size() != 32) __builtin_trap();
    } catch (const common::util::IOException&) {
    } catch (const common::ssh::SshException&) {
    }
    // Past the length of Q_S the key may have been used and wiped.
    if (kex.getServerPublic().size() == 32) kex.useFixedKey();
    // The id check: anything but 31 is not the method's and changes nothing.
    std::vector<uint8_t> raw(data, data + size);
    if (!raw.empty() && raw[0] != 31 && kex.processMessage(raw)) __builtin_trap();
    return 0;
}
