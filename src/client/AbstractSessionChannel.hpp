#pragma once
// The SSH "session" channel of RFC 4254 section 6: the session requests the
// client sends ("pty-req", "shell", "exec", "subsystem") and the server's
// ("exit-status", "exit-signal", "xon-xoff").
//
// The request operations only post; each answers a future that the channel
// completes on the server's reply, replies matched to requests in order.
#include "orvanta/ssh/ChannelNG.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace client {

class AbstractSessionChannel : public orvanta::ssh::ChannelNG {
public:
    using ChannelNG::ChannelNG;

    // "pty-req": the terminal type, its size in characters; no pixel size and no modes.
    std::shared_ptr<common::ssh::ChannelRequestFuture> allocatePseudoTerminal(const std::string& terminalType,
                                                                              int32_t columns, int32_t rows);
    std::shared_ptr<common::ssh::ChannelRequestFuture> startShell();
    std::shared_ptr<common::ssh::ChannelRequestFuture> executeCommand(const std::string& command);
    std::shared_ptr<common::ssh::ChannelRequestFuture> startSubsystem(const std::string& name);

    // What the server reported when the command ended; kept after the close.
    std::optional<int64_t> getExitCode() const;
    // "Signal=X CoreDump=false Message=Y", once the server sent "exit-signal".
    std::optional<std::string> getExitSignal() const;

    // The server's requests. IllegalStateException "Unexpected I/O error
    // reading channel request" for a body that runs past its data; then no
    // answer is sent.
    void onChannelRequest(const std::string& type, bool wantReply, std::optional<std::vector<uint8_t>> data) override;

protected:
    std::optional<std::vector<uint8_t>> createChannel() override { return std::nullopt; }

private:
    std::shared_ptr<common::ssh::ChannelRequestFuture> request(const std::string& type,
                                                               std::optional<std::vector<uint8_t>> data);

    mutable std::mutex exitMutex_;
    std::optional<int64_t> exitCode_;
    std::optional<std::string> exitSignal_;
};

} // namespace client
