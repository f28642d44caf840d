#pragma once
// Test doubles for TransportProtocol: a subclass that fills the client's hooks
// and registers with a test manager, a driver that plays the socket
// connection's part in memory, a peer's own plaintext framing (RFC 4253
// section 6, written for the tests), log and event capture. Test code only.
#include "common/events/Event.hpp"
#include "common/events/EventListener.hpp"
#include "common/logger/Log.hpp"
#include "common/logger/LogLevel.hpp"
#include "common/ssh/SshException.hpp"
#include "common/util/ByteBuffer.hpp"
#include "orvanta/nio/ConnectRequestFuture.hpp"
#include "orvanta/nio/SocketWriteCallback.hpp"
#include "orvanta/ssh/Connection.hpp"
#include "orvanta/ssh/ConnectionManager.hpp"
#include "orvanta/ssh/Service.hpp"
#include "orvanta/ssh/TransportProtocol.hpp"
#include "orvanta/ssh/TransportTestSupport.hpp"

#include "../../common/logger/LogTestSupport.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace transport_test {

using Bytes = std::vector<uint8_t>;

inline Bytes bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

inline void putUint32(Bytes& out, uint64_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

inline uint32_t uint32At(const Bytes& bytes, std::size_t at) {
    if (at + 4 > bytes.size()) throw std::out_of_range("uint32 past the end");
    return (uint32_t{bytes[at]} << 24) | (uint32_t{bytes[at + 1]} << 16) | (uint32_t{bytes[at + 2]} << 8) |
           uint32_t{bytes[at + 3]};
}

inline Bytes sshString(std::string_view text) {
    Bytes out;
    putUint32(out, text.size());
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

// The peer's framing: packet_length, padding_length, payload, zero padding.
// The default padding aligns to 8 with at least 4 bytes.
inline Bytes frame(const Bytes& payload, std::optional<uint8_t> padding = std::nullopt) {
    const std::size_t pad = padding ? *padding : 4 + ((8 - (payload.size() + 9) % 8) % 8);
    Bytes out;
    putUint32(out, 1 + payload.size() + pad);
    out.push_back(static_cast<uint8_t>(pad));
    out.insert(out.end(), payload.begin(), payload.end());
    out.insert(out.end(), pad, 0);
    return out;
}

inline Bytes disconnectPayload(uint32_t reason, std::string_view text) {
    Bytes out{1};
    putUint32(out, reason);
    const Bytes description = sshString(text);
    out.insert(out.end(), description.begin(), description.end());
    putUint32(out, 0);
    return out;
}

inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// What the peer reads from us: our identification line, then packets decoded
// with the peer's own framing checks.
struct PeerView {
    std::string line;         // up to and including the first LF
    std::vector<Bytes> packets; // payloads
    std::size_t trailing = 0; // bytes of an incomplete packet at the end
    std::vector<std::size_t> paddings;
};

inline PeerView readOutput(const Bytes& out) {
    PeerView view;
    std::size_t at = 0;
    if (out.size() >= 4 && std::string(out.begin(), out.begin() + 4) == "SSH-") {
        while (at < out.size() && out[at] != '\n') ++at;
        if (at == out.size()) throw std::runtime_error("identification line without LF");
        view.line.assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(++at));
    }
    while (at < out.size()) {
        if (out.size() - at < 4) {
            view.trailing = out.size() - at;
            break;
        }
        const uint32_t length = uint32At(out, at);
        if ((length + 4) % 8 != 0) throw std::runtime_error("packet not aligned to 8: " + std::to_string(length));
        if (out.size() - at - 4 < length) {
            view.trailing = out.size() - at;
            break;
        }
        const uint8_t pad = out[at + 4];
        if (pad < 4 || pad + 1u > length) throw std::runtime_error("bad padding " + std::to_string(pad));
        view.packets.emplace_back(out.begin() + static_cast<std::ptrdiff_t>(at + 5),
                                  out.begin() + static_cast<std::ptrdiff_t>(at + 4 + length - pad));
        view.paddings.push_back(pad);
        at += 4 + length;
    }
    return view;
}

// A service that answers the ids it is given and records what reaches it.
class RecordingService final : public orvanta::ssh::Service {
public:
    explicit RecordingService(std::set<int32_t> consumed = {}) : consumed_(std::move(consumed)) {}
    std::string getIdleLog() override { return "recording service"; }
    int32_t getIdleTimeoutSeconds() override { return 0; }
    bool idle() override { return false; }
    bool processMessage(const Bytes& message) override {
        std::scoped_lock lock(mutex_);
        received_.push_back(message);
        if (failWith) throw common::ssh::SshException(*failWith, common::ssh::SshException::PROTOCOL_VIOLATION);
        return consumed_.contains(static_cast<int8_t>(message.at(0)));
    }
    void stop() override { stops++; }
    std::vector<Bytes> received() {
        std::scoped_lock lock(mutex_);
        return received_;
    }

    std::optional<std::string> failWith; // set before use
    std::atomic<int> stops{0};

private:
    const std::set<int32_t> consumed_;
    std::mutex mutex_;
    std::vector<Bytes> received_;
};

// The client's hooks: registration with the test manager in onConnected,
// removal in onDisconnected, and a record of every call.
class TestTransportProtocol final : public orvanta::ssh::TransportProtocol {
public:
    TestTransportProtocol(std::shared_ptr<orvanta::ssh::SshContext> context,
                          std::shared_ptr<orvanta::nio::ConnectRequestFuture> future,
                          orvanta::ssh::ConnectionManager& manager)
        : TransportProtocol(context, std::move(future)), context_(std::move(context)), manager_(manager) {}

    void onConnected() override {
        connectedCalls++;
        try {
            setConnection(manager_.registerTransport(shared_from_this(), context_));
        } catch (...) {
            // A failed connect never reaches onDisconnected: the hook undoes its own registration.
            manager_.unregisterTransport(*this);
            throw;
        }
    }
    bool processTransportMessage(int32_t id, const Bytes&) override {
        std::scoped_lock lock(mutex_);
        hookIds_.push_back(id);
        return consumedByHook.contains(id);
    }
    void disconnected() override { disconnectedCalls++; }
    void onDisconnected() override {
        // Counted last: a test that waits for the count may then drop the manager.
        manager_.unregisterTransport(*this);
        onDisconnectedCalls++;
    }
    std::string getName() override { return "transport-test"; }
    void sendKeyExchangeInit() override { keyExchangeInits++; }
    void performKeyExchange(const Bytes&) override { kexInitsReceived++; }

    std::vector<int32_t> hookIds() {
        std::scoped_lock lock(mutex_);
        return hookIds_;
    }

    std::set<int32_t> consumedByHook; // set before use
    std::atomic<int> connectedCalls{0};
    std::atomic<int> disconnectedCalls{0};
    std::atomic<int> onDisconnectedCalls{0};
    std::atomic<int> keyExchangeInits{0};
    std::atomic<int> kexInitsReceived{0};

private:
    const std::shared_ptr<orvanta::ssh::SshContext> context_;
    orvanta::ssh::ConnectionManager& manager_;
    std::mutex mutex_;
    std::vector<int32_t> hookIds_;
};

// Plays the socket connection in memory: unread input stays at the front and
// is offered again after each write, one message per write event, callbacks
// once the bytes have "left".
class MemoryPipe {
public:
    static constexpr std::size_t BUFFER = 69632;

    explicit MemoryPipe(std::shared_ptr<orvanta::ssh::TransportProtocol> transport)
        : transport_(std::move(transport)) {}

    // Connects in memory and writes what the transport has to say.
    void connect() {
        transport_->onSocketConnect(nullptr);
        flush();
    }
    // The bytes arrive in one read; then pending output is written.
    void feed(const Bytes& bytes, bool thenFlush = true) {
        pending_.insert(pending_.end(), bytes.begin(), bytes.end());
        offer();
        if (thenFlush) flush();
    }
    void feed(std::string_view text, bool thenFlush = true) { feed(bytesOf(text), thenFlush); }
    // Each byte in a read of its own.
    void feedBytewise(const Bytes& bytes) {
        for (uint8_t b : bytes) feed(Bytes{b});
    }
    void flush() {
        while (transport_->isConnected() && transport_->wantsToWrite()) writeOne();
    }
    // One write event.
    void writeOne() {
        common::util::ByteBuffer buffer(BUFFER);
        auto callback = transport_->onSocketWrite(buffer);
        buffer.flip();
        const auto written = buffer.remainingBytes();
        if (!transport_->isConnected()) return; // closed: nothing leaves
        output_.insert(output_.end(), written.begin(), written.end());
        writes_++;
        if (!pending_.empty()) offer();
        if (callback) callback->completedWrite();
    }

    const Bytes& output() const { return output_; }
    PeerView peer() const { return readOutput(output_); }
    std::size_t unread() const { return pending_.size(); }
    int writes() const { return writes_; }

private:
    void offer() {
        if (!transport_->isConnected()) return;
        common::util::ByteBuffer buffer(std::max<std::size_t>(pending_.size(), 1));
        buffer.put(pending_);
        buffer.flip();
        transport_->onSocketRead(buffer);
        const auto left = buffer.remainingBytes();
        pending_.assign(left.begin(), left.end());
    }

    const std::shared_ptr<orvanta::ssh::TransportProtocol> transport_;
    Bytes pending_;
    Bytes output_;
    int writes_ = 0;
};

// Records the events of every connection made with the context.
class EventRecorder final : public common::events::EventListener {
public:
    struct Entry {
        uint32_t code;
        std::string reason; // "REASON", when present
    };
    void processEvent(const common::events::Event& event) override {
        std::scoped_lock lock(mutex_);
        const auto* reason = event.getAttributeAs<std::string>("REASON");
        events_.push_back({event.getCode(), reason ? *reason : std::string()});
    }
    std::vector<Entry> events() {
        std::scoped_lock lock(mutex_);
        return events_;
    }
    int count(uint32_t code) {
        std::scoped_lock lock(mutex_);
        int n = 0;
        for (const auto& e : events_) n += e.code == code;
        return n;
    }

private:
    std::mutex mutex_;
    std::vector<Entry> events_;
};

// The thread's log goes to the recording context for the scope.
class ThreadLogScope {
public:
    explicit ThreadLogScope(std::shared_ptr<common::logger::LoggerContext> context) {
        common::logger::Log::setupCurrentContext(std::move(context));
    }
    ~ThreadLogScope() { common::logger::Log::clearCurrentContext(); }
};

inline bool hasMessage(log_test::RecordingContext& log, const std::string& text) {
    for (const auto& e : log.entries())
        if (e.message == text) return true;
    return false;
}

inline int countMessage(log_test::RecordingContext& log, const std::string& text) {
    int n = 0;
    for (const auto& e : log.entries()) n += e.message == text;
    return n;
}

} // namespace transport_test
