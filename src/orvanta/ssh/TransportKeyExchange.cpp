// The key exchange (RFC 4253 sections 7 to 9, with strict mode and RFC 8308),
// reaching its transport only through Host.
#include "orvanta/ssh/TransportKeyExchange.hpp"

#include "common/config/AdaptiveConfiguration.hpp"
#include "common/events/Event.hpp"
#include "common/events/EventCodes.hpp"
#include "common/events/EventServiceImplementation.hpp"
#include "common/logger/Log.hpp"
#include "common/policy/SignaturePolicy.hpp"
#include "common/publickey/OpenSshCertificate.hpp"
#include "common/ssh/SshException.hpp"
#include "common/ssh/components/ComponentManager.hpp"
#include "common/ssh/components/Digest.hpp"
#include "common/ssh/components/SshCipher.hpp"
#include "common/ssh/components/SshHmac.hpp"
#include "common/ssh/components/SshPublicKey.hpp"
#include "common/ssh/compression/SshCompression.hpp"
#include "common/util/ByteArrayReader.hpp"
#include "common/util/ByteBuffer.hpp"
#include "common/util/Errors.hpp"
#include "common/sshd/SshMessage.hpp"
#include "orvanta/ssh/PacketCodec.hpp"
#include "orvanta/ssh/SshContext.hpp"
#include "orvanta/ssh/TransportProtocolHelper.hpp"
#include "orvanta/ssh/TransportSupport.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <utility>

namespace orvanta::ssh {
namespace {

using common::logger::Log;
using common::util::ByteBuffer;
using transport_support::printTrace;
using transport_support::putUint32;
using transport_support::trimmed;

// Every piece between commas; a list without one is a single piece.
std::vector<std::string> splitList(const std::string& list) {
    // Empty pieces are kept: "a,,b" gives "a", "" and "b", a trailing comma gives a last empty
    // piece, and an empty list gives one empty piece. Callers that don't want them drop them
    // themselves.
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        const auto comma = list.find(',', start);
        pieces.push_back(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return pieces;
}

// The names of a negotiation list: trimmed pieces, or the whole untrimmed list
// when it holds no comma.
std::vector<std::string> negotiationNames(const std::string& list) {
    // A lone name keeps its blanks: " none" stays as it is, while " none,zlib" gives "none" and
    // "zlib".
    if (list.find(',') == std::string::npos) return {list};
    auto pieces = splitList(list);
    for (auto& piece : pieces) piece = trimmed(piece);
    return pieces;
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

void wipe(std::vector<uint8_t>& bytes) {
    // OPENSSL_cleanse is not optimised away as a plain memset before a free may be. The vector
    // keeps its size, so it holds zeros afterwards.
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

// A certificate counts as the key it certifies.
std::vector<uint8_t> plainKeyBlob(const common::ssh::components::SshPublicKey& key) {
    // Lets verifyHostKey see a certificate and its bare key, or two certificates over one key, as
    // the same host key. A certificate that yields no certified key is compared by its own
    // encoding.
    if (const auto* certificate = dynamic_cast<const common::publickey::OpenSshCertificate*>(&key))
        if (const auto* certified = certificate->getCertifiedKey()) return certified->getEncoded();
    return key.getEncoded();
}

} // namespace

// The host is kept by reference and must outlive this object, while the context is shared.
TransportKeyExchange::TransportKeyExchange(Host& host, std::shared_ptr<SshContext> context)
    : host_(host), context_(std::move(context)) {}
TransportKeyExchange::~TransportKeyExchange() = default;

// Holds its own copy of the payload, so what goes on the wire stays the bytes that enter the
// exchange hash even after complete() resets localKexInit_.
class TransportKeyExchange::KexInitMessage final : public common::sshd::SshMessage {
public:
    explicit KexInitMessage(std::vector<uint8_t> payload) : payload_(std::move(payload)) {}
    bool writeMessageIntoBuffer(ByteBuffer& buffer) override {
        buffer.put(payload_);
        return true;
    }
    void messageSent(uint64_t) override { Log::debug("Sent SSH_MSG_KEX_INIT"); }
    std::size_t heldBytes() const override { return payload_.size(); }

private:
    const std::vector<uint8_t> payload_;
};

// Switches our sending side to the new keys at the moment NEWKEYS has been written: that packet
// still goes out under the old keys, and what follows it uses the new ones. The method is
// remembered at construction, so that a message written late can be told from one of a newer
// exchange.
class TransportKeyExchange::NewKeysMessage final : public common::sshd::SshMessage {
public:
    // owner keeps the host, and so this exchange, alive until it is written.
    NewKeysMessage(TransportKeyExchange& exchange, std::shared_ptr<void> owner)
        : exchange_(exchange), owner_(std::move(owner)), method_(exchange.getKeyExchange()) {}
    bool writeMessageIntoBuffer(ByteBuffer& buffer) override {
        const uint8_t id = static_cast<uint8_t>(SSH_MSG_NEWKEYS);
        buffer.put(std::span(&id, 1));
        return true;
    }
    void messageSent(uint64_t) override {
        // Posted without a running method, there are no keys to switch to.
        if (!method_) return;
        // takeNewKeys holds the same monitor over its own flag and installation, so the two
        // directions cannot interleave, and the later one finds the earlier one's flag set and
        // reports the exchange as done.
        std::scoped_lock lock(method_->monitor());
        Log::debug("Sent SSH_MSG_NEWKEYS");
        method_->setSentNewKeys(true);
        // The keys are the exchange's that posted it, never a later one's.
        if (method_ == exchange_.getKeyExchange()) exchange_.generateNewKeysOut();
    }
    std::size_t heldBytes() const override { return 0; }

private:
    TransportKeyExchange& exchange_;
    const std::shared_ptr<void> owner_;
    const std::shared_ptr<SshKeyExchange> method_;
};

void TransportKeyExchange::sendNewKeys() {
    // methodTransport() becomes the message's owner pointer, which keeps the plain reference to
    // this exchange valid while the message waits in a queue.
    host_.sendKeyExchangeMessage(std::make_shared<NewKeysMessage>(*this, host_.methodTransport()));
}

// ---- Key exchange: KEXINIT and negotiation -------------------------------

void TransportKeyExchange::sendKexInit() {
    // Held over the check, the building and the posting, so two threads that both ask for an
    // exchange, say one at a byte limit and one answering the server, produce a single KEXINIT.
    std::scoped_lock lock(host_.outgoingLock());
    if (!host_.exchangeMayStart()) return;
    host_.resetExchangeCounters();
    host_.exchangeStarted();
    if (localKexInit_) return; // this exchange's KEXINIT is out already
    try {
        checkAlgorithms(); // so that the lists offered are the ones negotiated
        // The lists are kept beside the payload built from them, because takeKexInit negotiates
        // over them later and the context's tables may have changed by then.
        localLists_ = TransportProtocolHelper::localLists(*context_);
        // Kept whole for the duration of the exchange: the method hashes this payload into H, and
        // one differing byte would make the server's signature fail.
        localKexInit_ = TransportProtocolHelper::generateKexInit(*context_, localLists_);
        // Has to come before our KEXINIT is posted, or it would clear that message too.
        host_.clearKeyExchangeQueue();
        Log::debug("Posting SSH_MSG_KEX_INIT");
        host_.sendKeyExchangeMessage(std::make_shared<KexInitMessage>(*localKexInit_));
    } catch (const common::ssh::SshException&) {
        // A failure to build ends the connection with a DISCONNECT instead of reaching the caller;
        // the two exception types differ only in the reason and text sent. Other exceptions pass
        // through.
        Log::debug("Failed to build SSH_MSG_KEX_INIT", std::current_exception());
        host_.sendDisconnect(reasons::BY_APPLICATION, reasons::INTERNAL_ERROR);
    } catch (const common::util::IOException&) {
        Log::debug("Failed to build SSH_MSG_KEX_INIT", std::current_exception());
        host_.sendDisconnect(reasons::PROTOCOL_ERROR, reasons::KEX_INIT_FAILED);
    }
}

void TransportKeyExchange::takeKexInit(const std::vector<uint8_t>& message) {
    // exchange returns the old value, so this is true for the connection's first KEXINIT alone. It
    // also stops the count that admit keeps of packets arriving before it.
    const bool firstKexInit = !remoteKexInitSeen_.exchange(true);
    // Our line first, should the server's KEXINIT have come before we posted it.
    host_.sendIdentification();
    checkAlgorithms();
    host_.exchangeStarted();
    common::util::ByteArrayReader reader(message);
    // One byte of message id and 16 bytes of cookie make 17.
    reader.skip(17); // the id and the cookie, not examined
    std::string remote[8];
    {
        std::scoped_lock lock(mutex_);
        // Stored with its id byte, as received, since the method hashes the payload in this form.
        remoteKexInit_ = message;
    }
    static constexpr const char* FIRST_CHECKED[] = {"key exchange", "public key", "client->server cipher",
                                                    "server->client cipher"};
    // The order is fixed by the protocol: key exchange, host key, then ciphers, MACs and
    // compressions, each client to server before server to client. Indexes 0 to 3 are checked for
    // content here; 2 to 7 are checked in the later loop, just before each is negotiated.
    for (int i = 0; i < 8; ++i) {
        remote[i] = reader.readString(CHARSET_ENCODING);
        if (i < 4) checkValidString(FIRST_CHECKED[i], remote[i]);
    }
    // Strict mode is settled during the first exchange and then stays, so a re-key whose list
    // lacks the marker does not switch it off.
    if (!host_.firstExchangeComplete()) strict_.store(remote[0].find(STRICT_KEX_SERVER) != std::string::npos);
    // Under strict mode nothing may precede the server's KEXINIT, not even an ignore or debug
    // message. Those packets were already admitted when the mode was still unknown, so admit
    // counted them and the verdict falls here.
    if (strict_.load() && firstKexInit && packetsBeforeKexInit_.load() > 0) {
        host_.refuse(reasons::STRICT_KEX_REFUSAL); // the server's KEXINIT was not its first packet
        return;
    }
    {
        std::scoped_lock lock(mutex_);
        remoteKeyExchanges_ = remote[0];
        remotePublicKeys_ = remote[1];
        // Later KEXINITs overwrite remotePublicKeys_ but leave this one, so the list of the first
        // exchange can still be asked for after a re-key.
        if (firstKexInit) firstRemotePublicKeys_ = remote[1];
        remoteCiphersCS_ = remote[2];
        remoteCiphersSC_ = remote[3];
        remoteMacsCS_ = remote[4];
        remoteMacsSC_ = remote[5];
        remoteCompressionsCS_ = remote[6];
        remoteCompressionsSC_ = remote[7];
    }
    reader.readString(CHARSET_ENCODING); // languages client to server
    const std::string languages = reader.readString(CHARSET_ENCODING);
    const bool firstPacketFollows = reader.read() != 0; // -1 at the end counts as set

    host_.startKeyExchange(); // a server-started exchange gets our KEXINIT now

    // Negotiated over the lists our KEXINIT carried, not the tables as they are now.
    const auto local = [this] {
        // localKexInit_ and localLists_ belong to the outgoing lock. The lambda returns a copy, so
        // negotiation and the events below run without holding it. The tables serve only when no
        // KEXINIT of ours is there.
        std::scoped_lock lock(host_.outgoingLock());
        return localKexInit_ ? localLists_ : TransportProtocolHelper::localLists(*context_);
    }();
    if (Log::isDebugEnabled()) {
        Log::debug("Remote Key Exchanges: {}", remote[0]);
        Log::debug("Remote Public Keys: {}", remote[1]);
        Log::debug("Remote Ciphers CS: {}", remote[2]);
        Log::debug("Remote Ciphers SC: {}", remote[3]);
        Log::debug("Remote Macs CS: {}", remote[4]);
        Log::debug("Remote Macs SC: {}", remote[5]);
        Log::debug("Remote Compression CS: {}", remote[6]);
        Log::debug("Remote Compression SC: {}", remote[7]);
        Log::debug("Lang: {}", languages);
        Log::debug("First Packet Follows: {}", firstPacketFollows ? "true" : "false");
        Log::debug("Local Key Exchanges: {}", local[0]);
        Log::debug("Local Public Keys: {}", local[1]);
        Log::debug("Local Ciphers CS: {}", local[2]);
        Log::debug("Local Ciphers SC: {}", local[3]);
        Log::debug("Local Macs CS: {}", local[4]);
        Log::debug("Local Macs SC: {}", local[5]);
        Log::debug("Local Compression CS: {}", local[6]);
        Log::debug("Local Compression SC: {}", local[7]);
    }
    try {
        // Key exchange and host key come first because the method cannot start without them;
        // ciphers, MACs and compressions are settled after init.
        const std::string kex = selectNegotiatedComponent(local[0], remote[0]);
        std::shared_ptr<SshKeyExchange> method = context_->supportedKeyExchanges().getInstance(kex);
        const std::string publicKey = selectNegotiatedComponent(local[1], remote[1]);
        {
            // Published before init runs: init posts the method's first message, and from the
            // reply on, verifyHostKey and makeSshKey read these fields.
            std::scoped_lock lock(mutex_);
            keyExchangeAlgorithm_ = kex;
            method_ = method;
            publicKeyAlgorithm_ = publicKey;
        }
        // True when both of the server's lists begin with our preferred names, which is when a
        // guessed first packet would count. It is handed to init as useFirstPacket.
        const bool guess = startsWith(remote[0], context_->getPreferredKeyExchange()) &&
                           startsWith(remote[1], context_->getPreferredPublicKey());
        {
            // Fired before the remaining algorithms are negotiated, so listeners have both sides'
            // full lists even when a cipher or MAC cannot be agreed.
            common::events::Event event(host_.eventSource(), common::events::EventCodes::EVENT_KEY_EXCHANGE_INIT, true);
            host_.describeConnection(event);
            static constexpr const char* NAMES[8][2] = {
                {"REMOTE_KEY_EXCHANGES", "LOCAL_KEY_EXCHANGES"}, {"REMOTE_PUBLICKEYS", "LOCAL_PUBLICKEYS"},
                {"REMOTE_CIPHERS_CS", "LOCAL_CIPHERS_CS"},       {"REMOTE_CIPHERS_SC", "LOCAL_CIPHERS_SC"},
                {"REMOTE_CS_MACS", "LOCAL_CS_MACS"},             {"REMOTE_SC_MACS", "LOCAL_SC_MACS"},
                {"REMOTE_CS_COMPRESSIONS", "LOCAL_CS_COMPRESSIONS"},
                {"REMOTE_SC_COMPRESSIONS", "LOCAL_SC_COMPRESSIONS"}};
            for (int i = 0; i < 8; ++i) {
                event.addAttribute(NAMES[i][0], remote[i]);
                event.addAttribute(NAMES[i][1], local[i]);
            }
            common::events::EventServiceImplementation::getInstance().fireEvent(event);
        }
        // Both payloads are copied out under their own locks and init is called with neither held,
        // since it posts a message through the transport.
        std::vector<uint8_t> localInit;
        {
            std::scoped_lock lock(host_.outgoingLock());
            if (localKexInit_) localInit = *localKexInit_;
        }
        std::vector<uint8_t> remoteInit;
        {
            std::scoped_lock lock(mutex_);
            remoteInit = remoteKexInit_;
        }
        method->init(host_.methodTransport(), host_.localIdentificationLine(), host_.remoteIdentificationLine(),
                     localInit, remoteInit, nullptr, nullptr, firstPacketFollows, guess);

        static constexpr const char* LATER_CHECKED[] = {
            "client->server cipher list", "server->client cipher list", "client->server hmac list",
            "server->client hmac list",   "client->server compression list", "server->client compression list"};
        std::string chosen[6];
        // Entry i belongs to list i + 2: i = 0 is the client to server cipher in remote[2], i = 5
        // the server to client compression in remote[7]. LATER_CHECKED and fields must keep that
        // order. The names are in place before installDirection needs them, because the server's
        // reply is processed on this same incoming task, after this method returns.
        for (int i = 0; i < 6; ++i) {
            checkValidString(LATER_CHECKED[i], remote[i + 2]);
            // Chosen before mutex_ is taken, because a failed choice fires an event, and listeners
            // should not run under the lock.
            chosen[i] = selectNegotiatedComponent(local[i + 2], remote[i + 2]);
            std::scoped_lock lock(mutex_);
            std::string* fields[] = {&cipherCS_, &cipherSC_,      &macCS_,
                                     &macSC_,    &compressionCS_, &compressionSC_};
            *fields[i] = chosen[i];
        }
        if (Log::isDebugEnabled()) {
            Log::debug("Negotiated Key Exchange: {}", kex);
            Log::debug("Negotiated Public Key: {}", publicKey);
            Log::debug("Negotiated Cipher CS: {}", chosen[0]);
            Log::debug("Negotiated Cipher SC: {}", chosen[1]);
            Log::debug("Negotiated Mac CS: {}", chosen[2]);
            Log::debug("Negotiated Mac SC: {}", chosen[3]);
            Log::debug("Negotiated Compression CS: {}", chosen[4]);
            Log::debug("Negotiated Compression SC: {}", chosen[5]);
        }
    } catch (const common::ssh::SshException& e) {
        // The IOException thrown below carries only this exception's text, so a nested cause is
        // printed here or lost.
        if (e.nested_ptr()) printTrace(e.nested_ptr());
        common::events::Event event(host_.eventSource(), common::events::EventCodes::EVENT_KEY_EXCHANGE_FAILURE, true);
        host_.describeConnection(event);
        common::events::EventServiceImplementation::getInstance().fireEvent(event);
        throw common::util::IOException(std::string("Unexpected protocol termination: ") + e.what());
    }
}

std::string TransportKeyExchange::selectNegotiatedComponent(const std::string& localList, const std::string& remoteList) const {
    // Our list is the outer loop, so our order decides, as the protocol prescribes for the client.
    // With local "aes256-ctr,aes128-ctr" and remote "aes128-ctr,aes256-ctr" the result is
    // aes256-ctr.
    const auto remote = negotiationNames(remoteList);
    for (const auto& name : negotiationNames(localList))
        if (std::find(remote.begin(), remote.end(), name) != remote.end()) return name;
    // Nothing in common: listeners get both lists before the exception ends the negotiation.
    common::events::Event event(host_.eventSource(),
                                common::events::EventCodes::EVENT_FAILED_TO_NEGOTIATE_TRANSPORT_COMPONENT, true);
    host_.describeConnection(event);
    event.addAttribute("LOCAL_COMPONENT_LIST", localList);
    event.addAttribute("REMOTE_COMPONENT_LIST", remoteList);
    common::events::EventServiceImplementation::getInstance().fireEvent(event);
    throw common::util::IOException("Failed to negotiate a transport component from " + localList + " and " +
                                    remoteList);
}

std::string TransportKeyExchange::checkValidString(const std::string& what, const std::string& list) {
    // Refuses a list that names nothing, such as "", "  " or ",,", but lets ",none" through
    // because one name is there. The trimmed copy serves the test alone; the list comes back
    // unchanged.
    const std::string blank = trimmed(list);
    if (blank.empty() || blank.find_first_not_of(',') == std::string::npos)
        throw common::util::IOException("Client sent invalid " + what + " value '" + list + "'");
    return list;
}

void TransportKeyExchange::checkAlgorithms() {
    const auto configuration = host_.configuration();
    // Without a configuration, or with Isolate off, the tables stay as they are.
    if (!configuration || !configuration->getBooleanOrDefault("Isolate", false)) return;
    const auto setting = [&](const char* key, const char* fallback) {
        return configuration->getProperty(key, std::string(fallback)).value_or(fallback);
    };
    // Each setting holds one name, and the cipher, MAC and compression names apply to both
    // directions.
    const std::string kex = setting("IsolatedKex", "ecdh-sha2-nistp256");
    const std::string cipher = setting("IsolatedCipher", "aes128-ctr");
    const std::string mac = setting("IsolatedMac", "hmac-sha1");
    const std::string compression = setting("IsolatedCompression", "none");
    const std::string publicKey = setting("IsolatedPublicKey", "ssh-rsa");
    // Cuts the context's own tables down to the one name; nothing here puts entries back. Both
    // sendKexInit and takeKexInit come through here before they use the tables, so the offer and
    // the choice rest on the same names.
    context_->supportedKeyExchanges().removeAllBut(kex);
    context_->supportedCiphersCS().removeAllBut(cipher);
    context_->supportedCiphersSC().removeAllBut(cipher);
    context_->supportedMacsCS().removeAllBut(mac);
    context_->supportedMacsSC().removeAllBut(mac);
    context_->supportedCompressionsCS().removeAllBut(compression);
    context_->supportedCompressionsSC().removeAllBut(compression);
    context_->supportedPublicKeys().removeAllBut(publicKey);
}

// ---- Key exchange: host key, new keys, strict mode -----------------------

bool TransportKeyExchange::verifyHostKey(SshKeyExchange& method) {
    try {
        // The checks run in order: the blob must parse as a key for the negotiated algorithm, its
        // type must fit, the signature over H must verify, and in a re-key the key must be the
        // first exchange's. The method sends NEWKEYS only on true.
        const auto blob = method.getHostKey();
        const std::string algorithm = getPublicKeyAlgorithm();
        std::shared_ptr<common::ssh::components::SshPublicKey> key =
            context_->supportedPublicKeys().getInstance(algorithm);
        key->init(blob, 0, blob.size());
        common::util::ByteArrayReader reader(blob);
        const std::string blobType = reader.readString(CHARSET_ENCODING);
        // Compared with the key's encoding name and not with the negotiated one, as the two can
        // differ: rsa-sha2-256 is a signature algorithm whose key blob says "ssh-rsa".
        if (blobType != key->getEncodingAlgorithm())
            throw common::ssh::SshException("Host key of type " + blobType + " offered for " + algorithm,
                                            common::ssh::SshException::KEY_EXCHANGE_FAILED);
        // H covers both identification lines, both KEXINIT payloads and the key exchange values,
        // so a valid signature proves that the holder of this key took part in this very exchange.
        if (!key->verifySignature(method.getSignature(), method.getExchangeHash()))
            throw common::ssh::SshException(std::string(reasons::HOST_KEY_REFUSAL),
                                            common::ssh::SshException::KEY_EXCHANGE_FAILED);
        bool changed = false;
        {
            std::scoped_lock lock(mutex_);
            // The first exchange records the key that later ones are measured against. In a re-key
            // a missing first key counts as changed, and verifiedHostKey_ keeps its old value when
            // the key differs.
            if (!host_.firstExchangeComplete()) firstHostKey_ = key;
            else changed = !firstHostKey_ || plainKeyBlob(*firstHostKey_) != plainKeyBlob(*key);
            if (!changed) verifiedHostKey_ = key;
        }
        // Proven, but in a re-key it must be the key this connection trusted.
        if (changed)
            throw common::ssh::SshException("The host key of " + host_.remoteEndpoint() + " changed on re-key to " +
                                                key->getFingerprint(),
                                            common::ssh::SshException::KEY_EXCHANGE_FAILED);
        return true;
    } catch (...) {
        // Every failure, whatever its type, goes to the host and becomes false, so no exception
        // passes through the method that asked.
        host_.refuseHostKey(std::current_exception());
        return false;
    }
}

std::shared_ptr<common::ssh::components::SshPublicKey> TransportKeyExchange::getVerifiedHostKey() const {
    std::scoped_lock lock(mutex_);
    return verifiedHostKey_;
}

std::vector<uint8_t> TransportKeyExchange::makeSshKey(char letter, int32_t length) const {
    // Derives key material as RFC 4253 section 7.2 lays down: a first block HASH(K, H, letter,
    // session id), then further blocks HASH(K, H, all material so far) until there are enough
    // bytes.
    const auto method = getKeyExchange();
    if (!method) throw common::util::IllegalStateException("No key exchange to derive keys from");
    std::vector<uint8_t> secret = method->getSecret();
    const std::vector<uint8_t> hash = method->getExchangeHash();
    if (secret.empty() || hash.empty())
        throw common::util::IllegalStateException("The key exchange has not computed its secret");
    // K as an mpint: leading zero bytes dropped, one zero before a set top bit.
    std::size_t first = 0;
    while (first < secret.size() && secret[first] == 0) ++first;
    std::vector<uint8_t> k;
    // Four length bytes and a possible zero byte are the 5 extra. With room for everything
    // reserved, k never reallocates, which would leave an unwiped copy of the secret in freed
    // memory.
    k.reserve(secret.size() - first + 5);
    // For the secret 00 00 80 01, first is 2 and two bytes remain; 80 has its top bit set, so the
    // body length is 3 and k becomes 00 00 00 03 00 80 01. A secret of zeros only gives length 0
    // and no body.
    const std::size_t bodyLength = secret.size() - first + (first < secret.size() && secret[first] & 0x80 ? 1 : 0);
    putUint32(k, bodyLength);
    if (bodyLength > secret.size() - first) k.push_back(0);
    k.insert(k.end(), secret.begin() + static_cast<std::ptrdiff_t>(first), secret.end());
    wipe(secret);
    const auto sessionId = getSessionIdentifier();

    // The digest is the one the key exchange method names, the same that made H, and not one tied
    // to the cipher or MAC.
    auto digest = context_->getComponentManager().supportedDigests().getInstance(method->getHashAlgorithm());
    digest->putBytes(k);
    digest->putBytes(hash);
    // The letter is all that sets the six keys of one exchange apart, since K, H and the session
    // id are the same for each.
    digest->putByte(static_cast<uint8_t>(letter));
    digest->putBytes(sessionId);
    std::vector<uint8_t> material = digest->doFinal();
    // With a 32-byte digest and length 64, one extra round brings the material from 32 to 64
    // bytes. The result is not cut: length 24 still returns 32 bytes, so callers get at least what
    // they asked for. A negative length counts as 0 and returns the first block.
    while (material.size() < static_cast<std::size_t>(std::max(length, 0))) {
        digest->reset();
        digest->putBytes(k);
        digest->putBytes(hash);
        digest->putBytes(material);
        std::vector<uint8_t> block = digest->doFinal();
        material.insert(material.end(), block.begin(), block.end());
        wipe(block);
    }
    wipe(k);
    return material;
}

void TransportKeyExchange::generateNewKeysOut() {
    const auto method = getKeyExchange();
    try {
        // Held while cipher, MAC, compression and sequence number change, so no packet is written
        // with a mixture of old and new. It is released before the completion is reported.
        std::scoped_lock lock(host_.outgoingLock());
        installDirection(PacketDirection::OUTGOING);
    } catch (...) {
        host_.keysFailed(std::current_exception());
        return;
    }
    // Runs under the method's monitor, taken by NewKeysMessage. If the server's NEWKEYS is still
    // to come, the flag is false and generateNewKeysIn reports the completion later; if it came
    // first, the report is made here.
    if (method && method->hasReceivedNewKeys()) host_.keysExchanged(method);
}

void TransportKeyExchange::generateNewKeysIn() {
    // The mirror of generateNewKeysOut, with takeNewKeys holding the monitor.
    const auto method = getKeyExchange();
    try {
        std::scoped_lock lock(host_.incomingLock());
        installDirection(PacketDirection::INCOMING);
    } catch (...) {
        host_.keysFailed(std::current_exception());
        return;
    }
    if (method && method->hasSentNewKeys()) host_.keysExchanged(method);
}

// The caller holds the lock of the given direction. Everything is derived and initialised before
// the host is handed the new objects, so a failure in the derivation leaves the old keys in place.
void TransportKeyExchange::installDirection(PacketDirection direction) {
    const bool out = direction == PacketDirection::OUTGOING;
    const auto method = getKeyExchange();
    if (!method) throw common::util::IllegalStateException("No key exchange to install keys from");
    std::string cipherName, macName, compressionName;
    {
        std::scoped_lock lock(mutex_);
        // The session identifier is H of the first exchange and stays for the whole connection,
        // though each re-key has its own H. Whichever direction is installed first sets it, and it
        // must be set before makeSshKey reads it.
        if (sessionIdentifier_.empty()) sessionIdentifier_ = method->getExchangeHash();
        cipherName = out ? cipherCS_ : cipherSC_;
        macName = out ? macCS_ : macSC_;
        compressionName = out ? compressionCS_ : compressionSC_;
    }
    auto cipher = (out ? context_->supportedCiphersCS() : context_->supportedCiphersSC()).getInstance(cipherName);
    {
        // Letters A, C and E are the IV, cipher key and MAC key from client to server; B, D and F
        // are the same from server to client. Swapping a pair would leave the two sides with
        // different keys.
        auto iv = makeSshKey(out ? 'A' : 'B', cipher->getBlockSize());
        auto key = makeSshKey(out ? 'C' : 'D', cipher->getKeyLength());
        cipher->init(out ? common::ssh::components::SshCipher::ENCRYPT_MODE
                         : common::ssh::components::SshCipher::DECRYPT_MODE,
                     iv, key);
        wipe(iv);
        wipe(key);
    }
    std::unique_ptr<common::ssh::components::SshHmac> mac;
    if (!cipher->isMAC()) { // an authenticating cipher carries its own tag
        mac = (out ? context_->supportedMacsCS() : context_->supportedMacsSC()).getInstance(macName);
        auto key = makeSshKey(out ? 'E' : 'F', mac->getMacSize());
        mac->init(key);
        wipe(key);
    }
    std::unique_ptr<common::ssh::compression::SshCompression> compression;
    // With "none" the pointer stays null, which is also how the host is told below to use no
    // compression.
    if (compressionName != "none") {
        compression = (out ? context_->supportedCompressionsCS() : context_->supportedCompressionsSC())
                          .getInstance(compressionName);
        compression->init(out ? 1 : 0, context_->getCompressionLevel());
    }
    auto& delayed = out ? delayedOutgoingCompression_ : delayedIncomingCompression_;
    host_.installDirectionKeys(direction, std::move(cipher), std::move(mac));
    // Drops an object still held back from an earlier exchange, which enablePostAuthCompression
    // would otherwise install over this one's.
    delayed.reset();
    if (compression && compression->isDelayedUntilAuthenticated() && !postAuthCompressionEnabled_.load()) {
        Log::debug(out ? "Deferring outgoing {} compression until after authentication"
                       : "Deferring incoming {} compression until after authentication",
                   compression->getAlgorithm());
        delayed = std::move(compression);
        host_.installCompression(direction, nullptr);
    } else {
        host_.installCompression(direction, std::move(compression));
    }
    // Strict mode restarts the count at each key change, in re-keys too. NEWKEYS itself was still
    // counted under the old keys, so the first packet under the new ones has number 0.
    if (strict_.load()) {
        const uint64_t previous = host_.resetSequence(direction);
        Log::debug(out ? "Resetting OUTGOING sequence from {} to zero for strict transport protocol requirements"
                       : "Resetting INCOMING sequence from {} to zero for strict transport protocol requirements",
                   previous);
    }
}

IncomingPhase TransportKeyExchange::incomingPhase(const SshKeyExchange* method) const {
    IncomingPhase phase;
    // Strict filtering of the first exchange lasts until the first NEWKEYS from the server has
    // been taken; takeNewKeys sets the flag, and a re-key does not clear it.
    phase.strictFirstExchange = strict_.load() && !newKeysReceived_.load();
    phase.exchangeRunning = host_.exchangeRunning();
    // Without a method, or before it has handled the reply, phase.method keeps its default.
    if (method && method->hasHandledReply())
        phase.method = method->hasReceivedNewKeys() ? IncomingPhase::Method::NEWKEYS_RECEIVED
                                                    : IncomingPhase::Method::REPLY_HANDLED;
    return phase;
}

Admission TransportKeyExchange::admit(uint8_t id, std::shared_ptr<SshKeyExchange>& method) {
    // Counts what comes ahead of the server's KEXINIT. takeKexInit reads the count once it knows
    // whether strict mode applies.
    if (!remoteKexInitSeen_.load() && id != SSH_MSG_KEX_INIT) packetsBeforeKexInit_.fetch_add(1);
    // The method is asked only where its progress decides: no lock per packet otherwise.
    IncomingPhase phase = incomingPhase(nullptr);
    if (AdmittedMessages::dependsOnMethod(phase, id)) {
        // Handed back through the parameter, so the caller has the very method the decision was
        // based on; it is left untouched when the phase alone decides.
        method = getKeyExchange();
        phase = incomingPhase(method.get());
    }
    return AdmittedMessages::of(phase, id);
}

bool TransportKeyExchange::takeMethodMessage(const std::vector<uint8_t>& message) {
    const auto method = getKeyExchange();
    // False both when no exchange has a method and when the method does not know the message.
    return method && method->processMessage(message);
}

void TransportKeyExchange::takeNewKeys() {
    if (const auto method = getKeyExchange()) {
        // The monitor is recursive, which this relies on: incomingPhase calls hasHandledReply, and
        // that locks it again.
        std::scoped_lock lock(method->monitor());
        // Judged again where it is taken: under the method's monitor, which the
        // key installers hold too.
        if (AdmittedMessages::of(incomingPhase(method.get()), SSH_MSG_NEWKEYS) == Admission::NEWKEYS) {
            // The flags are set before the keys are installed. From here the strict first exchange
            // is over, and the wait that newKeysAwaitedSince reports has ended.
            newKeysReceived_.store(true);
            newKeysAwaited_.store(false);
            method->setReceivedNewKeys(true);
            generateNewKeysIn();
            return;
        }
    }
    // Reached without a method or when NEWKEYS is not due yet, for instance before the server's
    // reply was handled; no flag or key has changed by then.
    host_.refuse(reasons::NEWKEYS_REFUSAL);
}

void TransportKeyExchange::takeExtensionInfo(const std::vector<uint8_t>& message) {
    common::util::ByteArrayReader reader(message);
    reader.skip(1);
    // The count is read as a signed number, so 0xFFFFFFFF becomes -1 and the loop does not run.
    const auto count = static_cast<int32_t>(static_cast<uint32_t>(reader.readInt()));
    if (Log::isDebugEnabled()) Log::debug("Server supports {} extensions", count);
    for (int32_t i = 0; i < count; ++i) {
        const std::string name = reader.readString(CHARSET_ENCODING);
        const std::string value = reader.readString(CHARSET_ENCODING);
        if (name == "server-sig-algs") {
            // Trailing empty pieces are dropped: "ssh-ed25519,rsa-sha2-256," gives two names, and
            // an empty value gives none.
            auto pieces = splitList(value);
            while (!pieces.empty() && pieces.back().empty()) pieces.pop_back();
            const auto current = context_->getPolicy<common::policy::SignaturePolicy>();
            common::policy::SignaturePolicy::SignaturePolicyBuilder builder;
            // The names are added to those of the current policy, and a new policy object takes
            // its place in the context instead of the old one being changed while others may be
            // reading it.
            builder.fromPolicy(*current).addSupportedSignatures(pieces);
            context_->setPolicy(std::make_shared<common::policy::SignaturePolicy>(builder.build()));
            Log::debug("Remote side supports the signature algorithms {}", value);
        } else if (name == "no-flow-control") {
            // This extension and the three after it are logged and change nothing else.
            Log::debug("Remote side requested no flow control");
        } else if (name == "accept-channels") {
            Log::debug("Remote side accepts the following channels {}", value);
        } else if (name == "elevation") {
            Log::debug("Remote side requested elevation value of {}", value);
        } else if (name == "delay-compression") {
            Log::debug("Remote side supports compression re-negotiation");
        } else {
            Log::debug("Remote side reported unsupported element {} in ext-info with a value of {}", name, value);
        }
    }
}

// ---- Key exchange: accessors ---------------------------------------------

#define ZENTROPE_KEX_FIELD(getter, field)                                                                              \
    std::string TransportKeyExchange::getter() const {                                                                    \
        std::scoped_lock lock(mutex_);                                                                             \
        return field;                                                                                                  \
    }
// Each getter returns a copy made under mutex_, since takeKexInit may be rewriting the names on
// the incoming task. During a re-key they already name the newly negotiated algorithms while
// packets still use the old keys.
ZENTROPE_KEX_FIELD(getKeyExchangeAlgorithm, keyExchangeAlgorithm_)
ZENTROPE_KEX_FIELD(getPublicKeyAlgorithm, publicKeyAlgorithm_)
ZENTROPE_KEX_FIELD(getCipherCS, cipherCS_)
ZENTROPE_KEX_FIELD(getCipherSC, cipherSC_)
ZENTROPE_KEX_FIELD(getMacCS, macCS_)
ZENTROPE_KEX_FIELD(getMacSC, macSC_)
ZENTROPE_KEX_FIELD(getCompressionCS, compressionCS_)
ZENTROPE_KEX_FIELD(getCompressionSC, compressionSC_)
#undef ZENTROPE_KEX_FIELD

std::shared_ptr<SshKeyExchange> TransportKeyExchange::getKeyExchange() const {
    std::scoped_lock lock(mutex_);
    return method_;
}

std::vector<uint8_t> TransportKeyExchange::getSessionIdentifier() const {
    // Empty until the first keys are installed or setSessionIdentifier is called.
    std::scoped_lock lock(mutex_);
    return sessionIdentifier_;
}

std::string TransportKeyExchange::getFirstRemotePublicKeys() const {
    std::scoped_lock lock(mutex_);
    return firstRemotePublicKeys_;
}

std::vector<uint8_t> TransportKeyExchange::getLocalKexInit() const {
    std::scoped_lock lock(host_.outgoingLock());
    // Empty outside an exchange, because complete() resets the payload.
    return localKexInit_ ? *localKexInit_ : std::vector<uint8_t>{};
}

std::shared_ptr<common::ssh::components::SshPublicKey> TransportKeyExchange::getHostKey() const {
    std::scoped_lock lock(mutex_);
    return hostKey_;
}

void TransportKeyExchange::setHostKey(std::shared_ptr<common::ssh::components::SshPublicKey> key) {
    std::scoped_lock lock(mutex_);
    // The first key set stays; later calls are ignored. This field is separate from
    // verifiedHostKey_, which verifyHostKey keeps.
    if (!hostKey_) hostKey_ = std::move(key);
}

void TransportKeyExchange::complete() {
    {
        std::scoped_lock lock(mutex_);
        remoteKexInit_.clear();
    }
    {
        // One step under the lock sendKexInit takes: a byte limit
        // reached on another thread then finds the exchange either still
        // running or over. Were the state set after the lock, a KEXINIT sent in
        // between would be followed by data the re-key hold should have kept.
        std::scoped_lock lock(host_.outgoingLock());
        // Clearing this allows the next exchange: while it is set, sendKexInit takes our KEXINIT
        // as already sent and returns.
        localKexInit_.reset();
        localLists_.clear();
        newKeysAwaited_.store(false);
        host_.exchangeEnded();
    }
    // Fired once both locks are released, so a listener may call back into the transport. The
    // getters used below take mutex_ themselves.
    common::events::Event event(host_.eventSource(), common::events::EventCodes::EVENT_KEY_EXCHANGE_COMPLETE, true);
    host_.describeConnection(event);
    event.addAttribute("USING_PUBLICKEY", getPublicKeyAlgorithm());
    event.addAttribute("USING_KEY_EXCHANGE", getKeyExchangeAlgorithm());
    event.addAttribute("USING_CS_CIPHER", getCipherCS());
    event.addAttribute("USING_SC_CIPHERC", getCipherSC());
    event.addAttribute("USING_CS_MAC", getMacCS());
    event.addAttribute("USING_SC_MAC", getMacSC());
    event.addAttribute("USING_CS_COMPRESSION", getCompressionCS());
    event.addAttribute("USING_SC_COMPRESSION", getCompressionSC());
    common::events::EventServiceImplementation::getInstance().fireEvent(event);
}

void TransportKeyExchange::enablePostAuthCompression() {
    // The flag goes up before the held objects are looked at. An installation on another thread,
    // under its direction's lock, either sees the flag and installs its compression directly, or
    // has already stored it where the code below finds it.
    if (postAuthCompressionEnabled_.exchange(true)) return;
    {
        std::scoped_lock lock(host_.outgoingLock());
        if (delayedOutgoingCompression_)
            host_.installCompression(PacketDirection::OUTGOING, std::move(delayedOutgoingCompression_));
    }
    // Taken after the outgoing lock has been released, so this method never holds both and adds no
    // lock order between them.
    std::scoped_lock lock(host_.incomingLock());
    if (delayedIncomingCompression_)
        host_.installCompression(PacketDirection::INCOMING, std::move(delayedIncomingCompression_));
}

void TransportKeyExchange::installKeys(PacketDirection direction,
                                    std::unique_ptr<common::ssh::components::SshCipher> cipher,
                                    std::unique_ptr<common::ssh::components::SshHmac> mac,
                                    std::unique_ptr<common::ssh::compression::SshCompression> compression) {
    // Installs ready-made objects by the same compression rule as installDirection, but derives
    // nothing and leaves the session identifier and sequence numbers alone. It takes the
    // direction's lock itself, where installDirection expects its caller to hold it.
    const auto install = [&](std::unique_ptr<common::ssh::compression::SshCompression>& delayed) {
        host_.installDirectionKeys(direction, std::move(cipher), std::move(mac));
        delayed.reset();
        // The flag is read under the lock enablePostAuthCompression takes before
        // it looks at the held object, so none is left behind.
        if (compression && compression->isDelayedUntilAuthenticated() && !postAuthCompressionEnabled_.load()) {
            delayed = std::move(compression);
            host_.installCompression(direction, nullptr);
        } else {
            host_.installCompression(direction, std::move(compression));
        }
    };
    if (direction == PacketDirection::OUTGOING) {
        std::scoped_lock lock(host_.outgoingLock());
        install(delayedOutgoingCompression_);
    } else {
        std::scoped_lock lock(host_.incomingLock());
        install(delayedIncomingCompression_);
    }
}

void TransportKeyExchange::checkRekeyLimits(PacketDirection direction) {
    // A negative limit is raised to 0 before the cast; unclamped, -1 would turn into the largest
    // 64-bit value.
    const auto bytes = static_cast<uint64_t>(std::max<int64_t>(context_->getKeyExchangeTransferLimit(), 0));
    const auto packets = static_cast<uint64_t>(std::max<int64_t>(context_->getKeyExchangePacketLimit(), 0));
    if (host_.limitReached(direction, bytes, packets)) host_.startKeyExchange();
}

void TransportKeyExchange::messagePosted(int64_t nowMs) {
    if (!host_.firstExchangeComplete() || !host_.exchangeRunning()) return;
    // Only messages posted during a re-key count. The time is stored before the flag, so a reader
    // that finds the flag set also finds a time to go with it.
    lastPosted_.store(nowMs);
    newKeysAwaited_.store(true);
}

std::optional<int64_t> TransportKeyExchange::newKeysAwaitedSince() const {
    // Gives the time of the latest post, not of the start of the re-key, so each further message
    // moves it forward. Once NEWKEYS has arrived or the exchange is over there is no value.
    if (!newKeysAwaited_.load() || !host_.exchangeRunning()) return std::nullopt;
    return lastPosted_.load();
}

void TransportKeyExchange::setSessionIdentifier(std::vector<uint8_t> identifier) {
    // Replaces whatever is there. Set to a non-empty value before the first keys are installed, it
    // stays, since installDirection takes H only when the field is empty.
    std::scoped_lock lock(mutex_);
    sessionIdentifier_ = std::move(identifier);
}

} // namespace orvanta::ssh
