/*
 * Negotiates a Diffie-Hellman group with the server and derives the shared secret and exchange
 * hash. init probes the supported prime range, fixes the three sizes and posts the request;
 * processMessage then answers the group with e and finishes on the reply. The sizes, p, g and e
 * stay in the object between messages, because the reply checks and the hash need them. Whether
 * plain_ was created for the group decides which of the two implementations computes K. The probed
 * range is shared by the whole process under a mutex, while the rest belongs to one exchange.
 */
#include "client/components/DiffieHellmanGroupExchange.hpp"

#include "client/components/DhKeyAgreement.hpp"
#include "common/logger/Log.hpp"
#include "common/ssh/SshException.hpp"
#include "common/ssh/SshIOException.hpp"
#include "common/ssh/components/DiffieHellmanGroups.hpp"
#include "common/ssh/components/Digest.hpp"
#include "common/util/ByteArrayReader.hpp"
#include "common/util/ByteArrayWriter.hpp"
#include "common/util/Errors.hpp"
#include "common/util/ProcessSettings.hpp"
#include "orvanta/ssh/ByteArrayMessage.hpp"
#include "orvanta/ssh/DisconnectReasons.hpp"
#include "orvanta/ssh/SshContext.hpp"
#include "orvanta/ssh/SshContext.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace client::components {
namespace {

using common::logger::Log;
using common::ssh::SshException;
using common::util::BigInteger;

// Counts the first try too, so a group gets two retries at most before the exchange fails.
constexpr int MAX_E_ATTEMPTS = 3;

class GexRequestMessage final : public orvanta::ssh::ByteArrayMessage {
public:
    using ByteArrayMessage::ByteArrayMessage;
    void messageSent(uint64_t) override { Log::debug("Sent SSH_MSG_KEY_DH_GEX_REQUEST"); }
};

class GexInitMessage final : public orvanta::ssh::ByteArrayMessage {
public:
    using ByteArrayMessage::ByteArrayMessage;
    void messageSent(uint64_t) override { Log::debug("Sent SSH_MSG_KEXDH_INIT"); }
};

// The process-wide range, published only once a probe has completed; a failed
// probe leaves nothing, so the next exchange probes again.
struct PrimeRangeState {
    std::mutex lock;
    std::optional<DiffieHellmanGroupExchange::PrimeRange> range;
    std::function<void(const BigInteger&)> trial;
};

// Initialisation of a local static is thread-safe, so threads arriving together get the same
// object.
PrimeRangeState& primeRangeState() {
    static auto* state = new PrimeRangeState; // workers may reach it while statics go
    return *state;
}

// Generating a key pair is the whole test: the result is dropped, and an exception means the prime
// is refused.
void libraryTrial(const BigInteger& p) {
    DhKeyAgreement agreement;
    agreement.generate(p, BigInteger(common::ssh::components::DiffieHellmanGroups::GENERATOR));
}

// The value -1 means nothing accepted yet. The minimum is the first accepted size and the maximum
// the last, so the list must run from small to large. If 1024 is refused and 2048 to 8192 pass,
// the range is 2048 to 8192; a refusal in between does not show in the result.
DiffieHellmanGroupExchange::PrimeRange probe(const std::function<void(const BigInteger&)>& trial) {
    DiffieHellmanGroupExchange::PrimeRange range;
    for (const auto& p : common::ssh::components::DiffieHellmanGroups::allDefaultGroups()) {
        try {
            trial(p);
            if (range.minimum == -1) range.minimum = p.bitLength();
            range.maximum = p.bitLength();
        } catch (const std::exception& e) {
            Log::warn("DH prime size {} will not be supported because {}", p.bitLength(), e.what());
        }
    }
    if (range.maximum == -1)
        throw common::util::IllegalStateException(
            "The diffie hellman algorithm does not appear to be configured correctly on this machine");
    // Only the upper end is tested: a range of 1024 to 8192 is fine here, since requestSizes
    // raises the minimum it sends.
    if (range.maximum < DiffieHellmanGroupExchange::MINIMUM_PRIME_BITS)
        throw common::util::IllegalStateException("The maximum supported DH prime is " + std::to_string(range.maximum)
                                                  + " bits which is smaller than this algorithm requires");
    Log::info("The supported DH prime range is {} to {} bits", range.minimum, range.maximum);
    return range;
}

bool bypassLibrary() { return common::util::ProcessSettings::isTrue("zentrope.dhBypassJCE"); }

} // namespace

DiffieHellmanGroupExchange::DiffieHellmanGroupExchange(std::string name, std::string hashAlgorithm,
                                                       common::ssh::SecurityLevel level, int32_t priority)
    : SshKeyExchangeClient(std::move(hashAlgorithm), level, priority), name_(std::move(name)) {}

DiffieHellmanGroupExchange::~DiffieHellmanGroupExchange() = default;

std::string DiffieHellmanGroupExchange::getProvider() const {
    return agreement_ ? agreement_->getProviderName() : "";
}

int64_t DiffieHellmanGroupExchange::maybeLog(const std::string& label, int64_t value) {
    Log::debug("{} size is {}", label, value);
    return value;
}

DiffieHellmanGroupExchange::PrimeRange DiffieHellmanGroupExchange::verifyDHPrimeThresholds() {
    auto& state = primeRangeState();
    // The probe runs with this non-recursive mutex held, so a trial must not call back into this
    // method or setPrimeTrialForTests.
    std::scoped_lock lock(state.lock);
    if (!state.range) state.range = probe(state.trial ? state.trial : libraryTrial);
    return *state.range;
}

void DiffieHellmanGroupExchange::setPrimeTrialForTests(std::function<void(const BigInteger&)> trial) {
    auto& state = primeRangeState();
    std::scoped_lock lock(state.lock);
    state.trial = std::move(trial);
    // Without this reset a range measured with the previous trial would still be returned.
    state.range.reset();
}

DiffieHellmanGroupExchange::RequestSizes DiffieHellmanGroupExchange::requestSizes(
    const orvanta::ssh::SshContext& context, const PrimeRange& range) {
    // A prime under the floor would be refused, so it is never asked for;
    // preferred and maximum are kept at or above the minimum sent.
    const int64_t supported = range.maximum;
    // With 8192 supported, a setting of 1024 becomes 2048; with 3072 supported, a setting of 4096
    // becomes 3072. The result cannot fall under 2048 for a probed range, because probe throws
    // when its maximum is smaller.
    const int64_t minimum = std::min<int64_t>(
        supported, std::max<int64_t>(MINIMUM_PRIME_BITS, context.getMinDHGroupExchangeKeySize()));
    // A preferred setting of 1024 with a minimum of 2048 gives 2048, and 16384 with 8192 supported
    // gives 8192.
    const int64_t preferred =
        std::max(minimum, std::min<int64_t>(supported, context.getPreferredDHGroupExchangeKeySize()));
    const int64_t maximum = std::max(minimum, std::min<int64_t>(supported, context.getMaxDHGroupExchangeKeySize()));
    // Braced initialisers are evaluated left to right, so the three log lines appear in the order
    // of the fields.
    return {static_cast<uint32_t>(maybeLog("Minimum DH prime", minimum)),
            static_cast<uint32_t>(maybeLog("Preferred DH prime", preferred)),
            static_cast<uint32_t>(maybeLog("Maximum DH prime", maximum))};
}

// Replaces an earlier agreement together with its key pair, so it must not run between e and K.
void DiffieHellmanGroupExchange::initCrypto() { agreement_ = std::make_unique<DhKeyAgreement>(); }

void DiffieHellmanGroupExchange::prepareRequest(const orvanta::ssh::SshContext& context) {
    try {
        initCrypto();
    } catch (const SshException& e) {
        throw common::ssh::SshIOException(e);
    }
    // Assigned last, so a failure in the crypto setup or the probe leaves the previous sizes in
    // place.
    requested_ = requestSizes(context, verifyDHPrimeThresholds());
}

void DiffieHellmanGroupExchange::init(std::shared_ptr<orvanta::ssh::SshKeyExchange::Transport> transport,
                                      const std::string& clientId, const std::string& serverId,
                                      const std::vector<uint8_t>& clientKexInit,
                                      const std::vector<uint8_t>& serverKexInit,
                                      std::shared_ptr<common::ssh::components::SshPrivateKey>,
                                      std::shared_ptr<common::ssh::components::SshPublicKey>, bool, bool) {
    // The key and first-packet arguments are unnamed because this exchange does not use them. The
    // sizes must be settled by prepareRequest before the message is built from them.
    storeInitArguments(transport, clientId, serverId, clientKexInit, serverKexInit);
    prepareRequest(transport->getContext());
    transport->postMessage(std::make_shared<GexRequestMessage>(requestMessage(requested_)), true);
}

// The server reads the sizes by position: the id byte, then minimum, preferred and maximum as four
// bytes each, 13 bytes in total.
std::vector<uint8_t> DiffieHellmanGroupExchange::requestMessage(const RequestSizes& sizes) {
    common::util::ByteArrayWriter writer;
    writer.write(SSH_MSG_KEX_DH_GEX_REQUEST);
    writer.writeInt(sizes.minimum);
    writer.writeInt(sizes.preferred);
    writer.writeInt(sizes.maximum);
    return writer.toByteArray();
}

// Tries the message as a group, then as a reply, and returns false if it is neither or is empty.
// Errors from the group step reach the caller as thrown, while those from the reply step are
// wrapped.
bool DiffieHellmanGroupExchange::processMessage(const std::vector<uint8_t>& message) {
    if (message.empty()) return false;
    std::vector<uint8_t> initPayload;
    if (exchangeGroup(message, initPayload)) {
        const auto owner = transport();
        if (!owner) throw common::util::IllegalStateException("The key exchange has no transport");
        owner->postMessage(std::make_shared<GexInitMessage>(initPayload), true);
        return true;
    }
    try {
        if (!processReply(message)) return false;
        completeExchange();
    } catch (...) {
        // Catches failures of the checks and of completeExchange as well as of reading; the nested
        // exception holds the real cause.
        throw SshException("Failed to read SSH_MSG_KEXDH_REPLY from message buffer", SshException::INTERNAL_ERROR,
                           std::current_exception());
    }
    return true;
}

bool DiffieHellmanGroupExchange::exchangeGroup(const std::vector<uint8_t>& message,
                                               std::vector<uint8_t>& initPayload) {
    common::util::ByteArrayReader reader(message);
    if (reader.read() != SSH_MSG_KEX_DH_GEX_GROUP) return false;
    // A second group would overwrite p, g and e after e had been sent, and the hash would no
    // longer match the server's.
    if (groupReceived_)
        throw SshException("Unexpected second SSH_MSG_KEX_DH_GEX_GROUP", SshException::PROTOCOL_VIOLATION);
    p_ = reader.readBigInteger();
    g_ = reader.readBigInteger();
    const int bits = p_.bitLength();
    Log::debug("Received {} bit DH prime with group {}", bits, g_.toHex());
    // The cast keeps the comparison signed, as int against uint32_t would convert to unsigned. The
    // sizes must be set beforehand: the default maximum of 0 refuses a prime of one bit or more.
    if (bits > static_cast<int64_t>(requested_.maximum))
        throw SshException("Server sent a prime larger than our configuration can handle! p=" + std::to_string(bits)
                               + ", max=" + std::to_string(requested_.maximum),
                           SshException::INTERNAL_ERROR);
    // g of 0, 1 or p - 1 (or outside the group) makes K guessable.
    if (!common::ssh::components::DiffieHellmanGroups::verifyParameters(g_, p_))
        throw SshException("Invalid DH g value [" + g_.toHex() + "]", SshException::PROTOCOL_VIOLATION);
    // The floor holds even if useRequestSizes set a lower minimum: with 1024 requested, a 2047-bit
    // prime is still refused.
    if (bits < static_cast<int64_t>(std::max<uint32_t>(requested_.minimum, MINIMUM_PRIME_BITS)))
        throw SshException("Minimum DH p value not provided [" + std::to_string(bits) + "]",
                           SshException::PROTOCOL_VIOLATION);
    // Set once the checks pass but before e is computed, so a failure in computing e does not open
    // the way for another group.
    groupReceived_ = true;
    // A 2048-bit prime leaves remainder 0 and goes to the library; 2056 bits leave 8 and take the
    // plain path.
    if (bypassLibrary() || bits % 64 != 0) calculateE();
    else calculateEwithJCE();
    common::util::ByteArrayWriter writer;
    writer.write(SSH_MSG_KEX_DH_GEX_INIT);
    writer.writeBigInteger(e_);
    initPayload = writer.toByteArray();
    return true;
}

// Disconnects before throwing so that the peer is given a reason; an exchange without a transport
// just throws.
void DiffieHellmanGroupExchange::failToGenerateE() {
    if (const auto owner = transport()) owner->disconnect(orvanta::ssh::reasons::KEY_EXCHANGE_FAILED, orvanta::ssh::reasons::KEY_EXCHANGE_VALUE_FAILED);
    throw SshException("Key exchange failed to generate e value", SshException::INTERNAL_ERROR);
}

namespace {
// A false result makes either path generate a new key pair rather than fail at once.
bool acceptableE(const BigInteger& e, const BigInteger& p) {
    return e.signum() > 0 && e < p; // 1 <= e <= p - 1
}
} // namespace

void DiffieHellmanGroupExchange::calculateE() {
    if (bypassLibrary())
        Log::debug("Performing DH e parameter calculation manually because it has been forced by system configuration");
    else
        Log::debug("Performing DH e parameter calculation manually because P bit length is not multiple of 64 [{}]",
                   p_.bitLength());
    // Creating this object also selects the path for K in processReply, which must use the same
    // private value that produced e.
    plain_ = std::make_unique<PlainDh>();
    for (int attempt = 0; attempt < MAX_E_ATTEMPTS; ++attempt) {
        e_ = plain_->generate(p_, g_);
        if (acceptableE(e_, p_)) return;
    }
    failToGenerateE();
}

void DiffieHellmanGroupExchange::calculateEwithJCE() {
    // The agreement is absent when the sizes came from useRequestSizes, which does not call
    // initCrypto.
    if (!agreement_) initCrypto();
    for (int attempt = 0; attempt < MAX_E_ATTEMPTS; ++attempt) {
        try {
            e_ = agreement_->generate(p_, g_);
        } catch (const common::util::IllegalArgumentException& e) {
            // A refusal of the parameters ends the loop at once, since further tries would use the
            // same p and g. Other exception types pass through unchanged.
            throw SshException(std::string("Failed to generate DH value: ") + (e.what()[0] ? e.what() : "null"),
                               SshException::JCE_ERROR, std::current_exception());
        }
        if (acceptableE(e_, p_)) return;
    }
    failToGenerateE();
}

bool DiffieHellmanGroupExchange::processReply(const std::vector<uint8_t>& message) {
    common::util::ByteArrayReader reader(message);
    if (reader.read() != SSH_MSG_KEX_DH_GEX_REPLY) return false;
    if (!groupReceived_) throw common::util::IllegalStateException("SSH_MSG_KEX_DH_GEX_REPLY before a group");
    // The fields are read in wire order: host key, f, signature. Swapping two reads would misparse
    // the rest of the message.
    hostKey_ = reader.readBinaryString();
    f_ = reader.readBigInteger();
    signature_ = reader.readBinaryString();
    if (Log::isTraceEnabled()) {
        Log::trace("P: {}", p_.toHex());
        Log::trace("G: {}", g_.toHex());
        Log::trace("F: {}", f_.toHex());
        Log::trace("E: {}", e_.toHex());
    }
    Log::debug("Verifying server DH parameters");
    // f comes from the server, so it is checked against p before it is combined with the private
    // value.
    if (!common::ssh::components::DiffieHellmanGroups::verifyParameters(f_, p_))
        throw SshException("Key exchange detected invalid f value " + f_.toHex(), SshException::PROTOCOL_VIOLATION);
    Log::debug("Verified DH parameters. Performing DH calculations");
    if (plain_) calculateK();
    else calculateKwithJCE();
    Log::debug("Verifying calculated DH parameters");
    if (!common::ssh::components::DiffieHellmanGroups::verifyParameters(secret_, p_))
        // Only 0, 1 and p - 1 get here: values anyone can guess, not a secret.
        throw SshException("Key exchange detected invalid k value "
                               + BigInteger::fromTwosComplement(secret_).toHex(),
                           SshException::PROTOCOL_VIOLATION);
    Log::debug("Calculating exchange hash");
    // Comes last because H covers the host key, f and K, which are not all known until here.
    calculateExchangeHash();
    Log::debug("Completed key exchange calculations");
    return true;
}

// K is stored before clear drops the private value; the hash needs just the public numbers and
// secret_ from then on.
void DiffieHellmanGroupExchange::calculateK() {
    secret_ = plain_->agree(f_);
    plain_->clear();
}

// Needs the agreement that generated e, for its private value is the counterpart of the e already
// sent.
void DiffieHellmanGroupExchange::calculateKwithJCE() {
    secret_ = agreement_->agree(f_);
    agreement_->clear();
}

// Both sides must hash identical fields in identical order, or the server's signature over H will
// not verify. The sizes come from requested_, as sent, and not from the context, whose settings
// might have changed since.
void DiffieHellmanGroupExchange::calculateExchangeHash() {
    auto digest = newDigest();
    putHashPrefix(*digest);
    digest->putInt(requested_.minimum);
    digest->putInt(requested_.preferred);
    digest->putInt(requested_.maximum);
    digest->putBigInteger(p_);
    digest->putBigInteger(g_);
    digest->putBigInteger(e_);
    digest->putBigInteger(f_);
    putSecret(*digest);
    exchangeHash_ = digest->doFinal();
}

// Checks that the key agreement can be constructed, without probing primes or generating keys. A
// failure is rethrown as IOException with the original nested inside.
void DiffieHellmanGroupExchange::test() {
    try {
        initCrypto();
    } catch (const std::exception& e) {
        std::throw_with_nested(common::util::IOException(e.what()));
    }
}

} // namespace client::components
