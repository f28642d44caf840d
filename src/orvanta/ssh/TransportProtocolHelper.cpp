/*
 * Builds the client's KEXINIT payload from the algorithm names the context supports and prefers.
 * One overload gathers the lists and passes them to the other, which serialises them in wire order
 * behind a new random cookie. Nothing is kept between calls, so the payload that was sent must be
 * saved for the exchange hash; a second call would not reproduce it.
 */
#include "orvanta/ssh/TransportProtocolHelper.hpp"

#include "common/ssh/components/ComponentManager.hpp"
#include "common/ssh/components/SecureRND.hpp"
#include "common/util/ByteArrayWriter.hpp"
#include "orvanta/ssh/SshContext.hpp"

#include <array>

namespace orvanta::ssh {
namespace {
constexpr int32_t SSH_MSG_KEX_INIT = 20;
} // namespace

std::vector<std::string> TransportProtocolHelper::localLists(SshContext& context) {
    // createDelimitedList holds the table's lock for its call.
    return {
        context.supportedKeyExchanges().createDelimitedList(context.getPreferredKeyExchange(), {}),
        context.getSupportedPublicKeys(),
        context.supportedCiphersCS().createDelimitedList(context.getPreferredCipherCS(), {}),
        context.supportedCiphersSC().createDelimitedList(context.getPreferredCipherSC(), {}),
        context.supportedMacsCS().createDelimitedList(context.getPreferredMacCS(), {}),
        context.supportedMacsSC().createDelimitedList(context.getPreferredMacSC(), {}),
        context.supportedCompressionsCS().createDelimitedList(context.getPreferredCompressionCS(), {}),
        context.supportedCompressionsSC().createDelimitedList(context.getPreferredCompressionSC(), {}),
    };
}

std::vector<uint8_t> TransportProtocolHelper::generateKexInit(SshContext& context) {
    return generateKexInit(context, localLists(context));
}

std::vector<uint8_t> TransportProtocolHelper::generateKexInit(SshContext& context, std::vector<std::string> lists) {
    common::util::ByteArrayWriter writer;
    writer.write(SSH_MSG_KEX_INIT);
    std::array<uint8_t, 16> cookie{};
    context.getComponentManager().getRND().nextBytes(cookie);
    writer.write(cookie);
    lists[0] += std::string(",") + EXT_INFO_CLIENT + "," + STRICT_KEX_CLIENT;
    // The peer tells the lists apart by position alone, so their order must match localLists.
    for (const auto& list : lists) writer.writeString(list, "UTF-8");
    writer.writeString("", "UTF-8");
    writer.writeString("", "UTF-8");
    // No guessed key-exchange packet follows, so the peer has none to discard.
    writer.write(0);
    writer.writeInt(0);
    return writer.toByteArray();
}

} // namespace orvanta::ssh
