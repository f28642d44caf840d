#pragma once
// The client's transport driven in memory to where a server's messages meet it
// most of the time: the first key exchange done, the user authenticated and
// three session channels open, each at another point of its life. The key
// exchange is the test method of fixed K and H, and the server's KEXINIT
// offers only the identity cipher and the empty MAC, so what follows stays
// plaintext packets, a re-key's too. The context is made once, the
// connection whenever an input has ended it (forInput, afterInput); what the
// client writes is taken and dropped. The queues' work runs on the stepped
// pool after each read and write.
#include "../orvanta/ssh/TransportTestSupport.hpp"
#include "InMemoryWire.hpp"
#include "MemoryClientTransport.hpp"
#include "SteppedPool.hpp"
#include "client/ConnectionProtocolClient.hpp"
#include "client/SessionChannelNG.hpp"
#include "common/ssh/components/ComponentInstanceFactory.hpp"
#include "common/ssh/components/NoneCipher.hpp"
#include "common/ssh/components/NoneHmac.hpp"
#include "orvanta/ssh/Connection.hpp"
#include "orvanta/ssh/ConnectionManager.hpp"
#include "orvanta/ssh/ConnectionWire.hpp"
#include "orvanta/ssh/PacketCodec.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace fuzz_support {

// The identity cipher and the empty MAC under a name of their own: "none"
// itself is never offered, so it could never be agreed.
constexpr const char* PLAINTEXT = "plaintext@fuzz.zentrope.dev";

template <class Component, class Made>
class PlaintextFactory final : public common::ssh::components::ComponentInstanceFactory<Component> {
public:
    std::unique_ptr<Component> create() const override { return std::make_unique<Made>(); }
    std::vector<std::string> getKeys() const override { return {PLAINTEXT}; }
};

// The server's KEXINIT that the test method and the plaintext cipher and MAC
// satisfy; with strict, the strict key exchange is agreed too.
inline Bytes serverKexInit(bool strict) {
    Bytes out{20};
    out.insert(out.end(), 16, 0x5a); // cookie
    putString(out, strict ? "test-kex@zentrope.dev,kex-strict-s-v00@openssh.com" : "test-kex@zentrope.dev");
    putString(out, "ssh-ed25519");
    for (int i = 0; i < 4; ++i) putString(out, PLAINTEXT); // ciphers and MACs
    putString(out, "none");                               // compressions
    putString(out, "none");
    putString(out, "");
    putString(out, "");
    out.push_back(0); // no guess follows
    putUint32(out, 0);
    return out;
}

class AuthenticatedClient {
public:
    // Our side of each channel: packets and window small enough that an input
    // can reach their limits.
    static constexpr int32_t LOCAL_PACKET = 1024;
    static constexpr uint32_t LOCAL_WINDOW = 2048;
    static constexpr uint32_t REMOTE_WINDOW = 65536;
    static constexpr uint32_t REMOTE_PACKET = 32768;
    // Channel 0 runs a shell, 1 the "sftp" subsystem, 2 waits for the answer to its "exec".
    static constexpr int CHANNELS = 3;
    // Ids an input may have had the peer's opens take, freed with ours.
    static constexpr int32_t IDS_RENEWED = 8;

    // The connection of the mode for the next input. Set up once, it is
    // reused while inputs leave it as the set-up made it, its channels apart,
    // which afterInput makes again; setting it up anew costs about ten inputs.
    static AuthenticatedClient& forInput(bool strictKex) {
        auto& slot = held(strictKex);
        if (!slot) replace(slot, strictKex);
        return *slot;
    }
    // Fresh channels on the same connection, or, when the input ended it or
    // left it mid-way, a new connection. Done now, so that an input frees
    // about what it makes.
    static void afterInput(bool strictKex) {
        auto& slot = held(strictKex);
        if (!slot) return;
        slot->write();
        // Bytes too few for a packet never reached the transport.
        if (slot->transport_->getCodec().isExpectingNewPacket()) slot->pending_.clear();
        if (slot->reusable() && slot->renewChannels()) return;
        replace(slot, strictKex);
    }

    explicit AuthenticatedClient(bool strictKex) {
        const auto& context = clientContext();
        transport_ = std::dynamic_pointer_cast<client::TransportProtocolClient>(
            context->createEngine(std::make_shared<orvanta::nio::ConnectRequestFuture>("127.0.0.1")));
        transport_->onSocketConnect(nullptr);
        write();
        const std::string line = "SSH-2.0-fuzz\r\n";
        read(Bytes(line.begin(), line.end()));
        read(frame(serverKexInit(strictKex)));
        read(frame({transport_test::TestKeyExchange::REPLY}));
        read(frame({21}));
        // The first exchange asked for "ssh-userauth"; the accept starts its "none".
        Bytes accept{6};
        putString(accept, "ssh-userauth");
        read(frame(accept));
        // The rest of the set-up goes to the active service here, as its task would take it.
        serve({52});
        protocol_ = std::dynamic_pointer_cast<client::ConnectionProtocolClient>(transport_->getActiveService());
        if (!protocol_ || !openChannels()) __builtin_trap();
    }

    // The close runs on the transport's queues, here; what still holds the
    // connection after it is waited for before the next one is made, or the
    // process ends.
    ~AuthenticatedClient() {
        transport_->kill();
        write();
        auto& ending = closing();
        ending.push_back(transport_);
        ending.push_back(protocol_);
        ending.insert(ending.end(), channels_.begin(), channels_.end());
    }

    AuthenticatedClient(const AuthenticatedClient&) = delete;
    AuthenticatedClient& operator=(const AuthenticatedClient&) = delete;

    // Bytes from the server's socket: one read, then the work it queued and the writes.
    void read(std::span<const uint8_t> bytes) {
        readThenWrite(*transport_, pending_, bytes);
        write();
    }
    // What the transport has queued written, then the work queued meanwhile
    // run on the stepped pool, until a write leaves none.
    void write() {
        do writeAll(*transport_, pending_);
        while (steppedPool().runPending() != 0);
    }
    // What a channel message of the input names; only those channels are
    // made again after it. The fuzzer tells each message it sends.
    void sending(std::span<const uint8_t> message) {
        if (message.size() < 5 || message[0] < orvanta::ssh::wire::SSH_MSG_CHANNEL_OPEN_CONFIRMATION ||
            message[0] > orvanta::ssh::wire::SSH_MSG_CHANNEL_FAILURE)
            return; // names no channel of ours
        const uint32_t id = (uint32_t{message[1]} << 24) | (uint32_t{message[2]} << 16) | (uint32_t{message[3]} << 8) | message[4];
        if (id < CHANNELS) named_[id] = true;
    }

    // One message to the active service on this thread, as the transport's
    // task hands it on; a refusal escapes to the caller. The work it queues
    // runs at the next write.
    bool serve(const Bytes& message) {
        const auto service = transport_->getActiveService();
        return service && service->processSharedMessage(std::make_shared<const Bytes>(message));
    }

    client::TransportProtocolClient& transport() { return *transport_; }

private:
    static std::unique_ptr<AuthenticatedClient>& held(bool strictKex) {
        static std::unique_ptr<AuthenticatedClient>* made = new std::unique_ptr<AuthenticatedClient>[2];
        return made[strictKex ? 1 : 0];
    }

    // What closed connections still hold, until their close has run.
    static std::vector<std::weak_ptr<const void>>& closing() {
        static auto* made = new std::vector<std::weak_ptr<const void>>;
        return *made;
    }
    static void awaitClosing() {
        for (const auto& held : closing())
            while (!held.expired()) std::this_thread::yield();
        closing().clear();
    }

    // The connection ended (its close left running while the new one is made,
    // the one before it waited for), and a new one.
    static void replace(std::unique_ptr<AuthenticatedClient>& slot, bool strictKex) {
        awaitClosing();
        slot.reset();
        slot = std::make_unique<AuthenticatedClient>(strictKex);
        static const bool hooked = [] {
            // After the pool and the registries the first connection made, so
            // that they are still there when the connections close at the exit.
            std::atexit([] {
                held(false).reset();
                held(true).reset();
                awaitClosing();
            });
            return true;
        }();
        (void)hooked;
    }

    static Bytes success(int channel) {
        Bytes out{orvanta::ssh::wire::SSH_MSG_CHANNEL_SUCCESS};
        putUint32(out, static_cast<uint32_t>(channel));
        return out;
    }

    // Connected, between key exchanges, at a packet boundary with nothing
    // unread or unwritten, and still serving the same connection protocol.
    bool reusable() {
        return transport_->isConnected() &&
               transport_->getTransportState() == orvanta::ssh::TransportState::STATE_CONNECTED && pending_.empty() &&
               transport_->getCodec().isExpectingNewPacket() && transport_->queuedMessages() == 0 &&
               !protocol_->isStopped() && transport_->getActiveService() == protocol_;
    }

    // The channels the input may have changed dropped from the table,
    // unclosed: closing would queue work, and nothing of theirs reaches the
    // peer. Then made again with the same ids; the others stay as they were.
    bool renewChannels() {
        for (int32_t id = CHANNELS; id < IDS_RENEWED; ++id) // the peer's opens, all refused
            if (const auto channel = protocol_->getChannel(id)) protocol_->freeChannel(*channel);
        for (int i = 0; i < CHANNELS; ++i)
            if (named_[i]) protocol_->freeChannel(*channels_[i]);
        for (int i = 0; i < CHANNELS; ++i)
            if (named_[i] && !openChannel(i)) return false;
        named_.fill(false);
        return transport_->getTransportState() == orvanta::ssh::TransportState::STATE_CONNECTED;
    }

    bool openChannels() {
        channels_.resize(CHANNELS);
        for (int i = 0; i < CHANNELS; ++i)
            if (!openChannel(i)) return false;
        named_.fill(false);
        return transport_->getTransportState() == orvanta::ssh::TransportState::STATE_CONNECTED;
    }

    // Channel i, open with the id i, and in its state.
    bool openChannel(int i) {
        auto channel = std::make_shared<client::SessionChannelNG>(
            LOCAL_PACKET, common::util::UnsignedInteger32(LOCAL_WINDOW), common::util::UnsignedInteger32(LOCAL_WINDOW),
            common::util::UnsignedInteger32(LOCAL_WINDOW / 4), nullptr, false);
        protocol_->getConnection()->openChannel(channel);
        Bytes confirmation{orvanta::ssh::wire::SSH_MSG_CHANNEL_OPEN_CONFIRMATION};
        putUint32(confirmation, static_cast<uint32_t>(channel->getLocalId()));
        putUint32(confirmation, 100 + i);
        putUint32(confirmation, REMOTE_WINDOW);
        putUint32(confirmation, REMOTE_PACKET);
        serve(confirmation);
        switch (i) {
        case 0:
            channel->startShell();
            serve(success(0));
            break;
        case 1:
            channel->startSubsystem("sftp");
            serve(success(1));
            break;
        default:
            channel->executeCommand("true");
            break;
        }
        write();
        channels_[i] = std::move(channel);
        return channels_[i]->isOpen() && channels_[i]->getLocalId() == i;
    }

    // The client context of every connection: the test method and the
    // plaintext cipher and MAC added to its tables, packets capped where no
    // input of the fuzzers reaches.
    static const std::shared_ptr<client::SshClientContext>& clientContext() {
        static const auto* made = [] {
            steppedPool(); // before the first connection
            auto context = makeClientContext();
            context->setUsername("fuzz");
            context->supportedKeyExchanges().add(std::make_shared<transport_test::TestKeyExchange::Factory>());
            namespace components = common::ssh::components;
            const auto cipher = std::make_shared<PlaintextFactory<components::SshCipher, components::NoneCipher>>();
            const auto mac = std::make_shared<PlaintextFactory<components::SshHmac, components::NoneHmac>>();
            context->supportedCiphersCS().add(cipher);
            context->supportedCiphersSC().add(cipher);
            context->supportedMacsCS().add(mac);
            context->supportedMacsSC().add(mac);
            // Only what the set-up agrees is offered: each connection's KEXINIT
            // then costs little (the KEXINIT fuzzer covers the negotiation).
            context->supportedKeyExchanges().removeAllBut("test-kex@zentrope.dev");
            context->supportedPublicKeys().removeAllBut("ssh-ed25519");
            for (auto* table : {&context->supportedCiphersCS(), &context->supportedCiphersSC()}) table->removeAllBut(PLAINTEXT);
            for (auto* table : {&context->supportedMacsCS(), &context->supportedMacsSC()}) table->removeAllBut(PLAINTEXT);
            return new std::shared_ptr<client::SshClientContext>(std::move(context));
        }();
        return *made;
    }

    std::shared_ptr<client::TransportProtocolClient> transport_;
    std::shared_ptr<client::ConnectionProtocolClient> protocol_;
    std::vector<std::shared_ptr<client::SessionChannelNG>> channels_;
    std::array<bool, CHANNELS> named_{}; // by a message of the input: made again after it
    Bytes pending_;
};

} // namespace fuzz_support
