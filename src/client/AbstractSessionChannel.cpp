/*
 * Encodes the client's session requests into SSH payloads and records what the server says about
 * how the command ended. Outgoing calls build a body with requestData, where one is needed, and
 * pass it through request, which returns a future without waiting for the reply. Incoming requests
 * arrive at onChannelRequest, which stores the exit code or signal under exitMutex_, the lock the
 * getters also take. Both stay empty until such a request has been parsed.
 */
#include "client/AbstractSessionChannel.hpp"

#include "common/logger/Log.hpp"
#include "common/util/ByteArrayReader.hpp"
#include "common/util/ByteArrayWriter.hpp"
#include "common/util/Errors.hpp"

namespace client {

using common::logger::Log;
using common::ssh::ChannelRequestFuture;
using common::util::ByteArrayReader;
using common::util::ByteArrayWriter;

namespace {

// Runs build before returning, so the callers' lambdas may capture their arguments by reference.
// An IOException from the writer leaves as an IllegalStateException with the original nested
// inside.
template <class Build>
std::vector<uint8_t> requestData(Build build) {
    try {
        ByteArrayWriter writer;
        build(writer);
        return writer.toByteArray();
    } catch (const common::util::IOException& e) {
        std::throw_with_nested(common::util::IllegalStateException(e.what()));
    }
}

} // namespace

std::shared_ptr<ChannelRequestFuture> AbstractSessionChannel::request(const std::string& type,
                                                                      std::optional<std::vector<uint8_t>> data) {
    auto future = std::make_shared<ChannelRequestFuture>();
    // The true asks the server for a reply, which is what completes the future; channel and caller
    // share it.
    sendChannelRequest(type, true, std::move(data), future);
    return future;
}

std::shared_ptr<ChannelRequestFuture> AbstractSessionChannel::allocatePseudoTerminal(const std::string& terminalType,
                                                                                     int32_t columns, int32_t rows) {
    return request("pty-req", requestData([&](ByteArrayWriter& w) {
                       w.writeString(terminalType);
                       w.writeInt(columns);
                       w.writeInt(rows);
                       // Pixel width and height: zero tells the server to ignore them and go by
                       // columns and rows.
                       w.writeInt(0);
                       w.writeInt(0);
                       // A zero length prefix, which encodes the modes as an empty string.
                       w.writeInt(0); // no encoded terminal modes
                   }));
}

// No body at all, as "shell" has no fields of its own.
std::shared_ptr<ChannelRequestFuture> AbstractSessionChannel::startShell() { return request("shell", std::nullopt); }

std::shared_ptr<ChannelRequestFuture> AbstractSessionChannel::executeCommand(const std::string& command) {
    return request("exec", requestData([&](ByteArrayWriter& w) { w.writeString(command); }));
}

std::shared_ptr<ChannelRequestFuture> AbstractSessionChannel::startSubsystem(const std::string& name) {
    return request("subsystem", requestData([&](ByteArrayWriter& w) { w.writeString(name, "UTF-8"); }));
}

std::optional<int64_t> AbstractSessionChannel::getExitCode() const {
    std::scoped_lock lock(exitMutex_);
    return exitCode_;
}

std::optional<std::string> AbstractSessionChannel::getExitSignal() const {
    std::scoped_lock lock(exitMutex_);
    return exitSignal_;
}

void AbstractSessionChannel::onChannelRequest(const std::string& type, bool wantReply,
                                              std::optional<std::vector<uint8_t>> data) {
    // Stays true for a recognised type even when its body is absent or too short to use; only an
    // unrecognised type turns it false.
    bool known = true;
    try {
        if (type == "exit-status") {
            // The status is a four-byte big-endian integer, so 00 00 00 02 gives 2. With fewer
            // bytes exitCode_ keeps its previous value.
            if (data && data->size() >= 4) {
                const auto code = ByteArrayReader::readInt(*data, 0);
                Log::debug("Channel {} exit status {}", getLocalId(), code);
                std::scoped_lock lock(exitMutex_);
                exitCode_ = code;
            }
        } else if (type == "exit-signal") {
            if (data) {
                ByteArrayReader reader{std::span<const uint8_t>(*data)};
                // Fields must be read in wire order. All are parsed before the lock is taken, so a
                // truncated body throws with exitSignal_ unchanged.
                const auto name = reader.readString();
                const bool core = reader.readBoolean();
                const auto message = reader.readString();
                std::scoped_lock lock(exitMutex_);
                exitSignal_ = "Signal=" + name + " CoreDump=" + (core ? "true" : "false") + " Message=" + message;
            }
        } else if (type == "xon-xoff") {
            // The server's leave to handle flow control here; nothing to do with it.
        } else {
            known = false;
        }
    } catch (const common::util::IOException&) {
        std::throw_with_nested(common::util::IllegalStateException("Unexpected I/O error reading channel request"));
    }
    if (wantReply) sendRequestResponse(known);
}

} // namespace client
