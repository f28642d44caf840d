#pragma once
// A client transport for testing the user-authentication service, with no
// socket: it registers its connection with the "client" manager as a connect
// would, records every posted message instead of queueing it, and can be
// given a session identifier. Test code only.
#include "client/SshClientContext.hpp"
#include "client/TransportProtocolClient.hpp"
#include "common/sshd/SshMessage.hpp"
#include "common/util/ByteBuffer.hpp"
#include "orvanta/nio/ConnectRequestFuture.hpp"
#include "orvanta/ssh/ConnectionManager.hpp"

#include "../common/util/Eventually.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace auth_test {

using Bytes = std::vector<uint8_t>;

inline void putUint32(Bytes& out, uint64_t n) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(n >> shift));
}
inline void putString(Bytes& out, const std::string& text) {
    putUint32(out, text.size());
    out.insert(out.end(), text.begin(), text.end());
}
inline void putBytes(Bytes& out, const Bytes& bytes) {
    putUint32(out, bytes.size());
    out.insert(out.end(), bytes.begin(), bytes.end());
}
// USERAUTH_FAILURE with the list and, when partial is 0 or more, that byte.
inline Bytes failure(const std::string& methods, int partial = 0) {
    Bytes out{51};
    putString(out, methods);
    if (partial >= 0) out.push_back(static_cast<uint8_t>(partial));
    return out;
}

class RecordingTransport final : public client::TransportProtocolClient {
public:
    using TransportProtocolClient::TransportProtocolClient;

    // What the socket's connect does first: the connection registered.
    void connectInMemory() { onConnected(); }
    // A transport message with no body, as the incoming task hands it over.
    bool transportMessage(int32_t id) { return processTransportMessage(id, {static_cast<uint8_t>(id)}); }
    void postMessage(std::shared_ptr<common::sshd::SshMessage> message) override { record(std::move(message)); }
    void postMessage(std::shared_ptr<common::sshd::SshMessage> message, bool) override { record(std::move(message)); }

    std::size_t postedCount() const {
        std::scoped_lock lock(mutex_);
        return posted_.size();
    }
    // The payload the posted message writes, id first.
    Bytes payload(std::size_t index) const {
        std::shared_ptr<common::sshd::SshMessage> message;
        {
            std::scoped_lock lock(mutex_);
            message = posted_.at(index);
        }
        common::util::ByteBuffer buffer(65536);
        message->writeMessageIntoBuffer(buffer);
        buffer.flip();
        const auto bytes = buffer.remainingBytes();
        return {bytes.begin(), bytes.end()};
    }
    // A posted DISCONNECT holds its transport: let go of everything at the end.
    void clearPosted() {
        std::scoped_lock lock(mutex_);
        posted_.clear();
    }
    std::vector<Bytes> payloads() const {
        std::vector<Bytes> out;
        for (std::size_t i = 0; i < postedCount(); ++i) out.push_back(payload(i));
        return out;
    }

private:
    void record(std::shared_ptr<common::sshd::SshMessage> message) {
        {
            std::scoped_lock lock(mutex_);
            posted_.push_back(std::move(message));
        }
        if (afterPost) afterPost();
    }

public:
    // Runs after each post, on the posting thread: what the transport's own
    // thread does with a fast reply while the poster has not yet gone on.
    std::function<void()> afterPost;

private:

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<common::sshd::SshMessage>> posted_;
};

// A context over a configuration file of the test's, a recording transport
// whose connection is registered, and its connect future.
struct RecordingConnection {
    explicit RecordingConnection(std::shared_ptr<client::SshClientContext> context)
        : context(std::move(context)), future(std::make_shared<orvanta::nio::ConnectRequestFuture>("127.0.0.1")),
          transport(std::make_shared<RecordingTransport>(this->context, future)) {
        transport->connectInMemory();
    }
    ~RecordingConnection() {
        transport->kill();
        transport->clearPosted();
        // The clean-up runs on the executor and ends with the manager letting go.
        testsupport::eventually([&] {
            return client::SshClientContext::getConnectionManager().getConnectionById(transport->getUUID()) ==
                   nullptr;
        });
    }
    RecordingConnection(const RecordingConnection&) = delete;
    RecordingConnection& operator=(const RecordingConnection&) = delete;

    std::shared_ptr<client::SshClientContext> context;
    std::shared_ptr<orvanta::nio::ConnectRequestFuture> future;
    std::shared_ptr<RecordingTransport> transport;
};

} // namespace auth_test
