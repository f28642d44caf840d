#pragma once
// The SCP line protocol over one exec channel: lines, status units, error
// lines and the copy loops that move exactly a file's bytes, never the status
// byte after them. One engine serves one copy on one thread.
#include "orvanta/ssh/ChannelNG.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace common::files {
class InputStream;
class OutputStream;
} // namespace common::files
namespace orvanta::ssh { class ChannelOutputStream; }

namespace client {
class SessionChannelNG;
}

namespace client::scp {

class ScpClientIO {
public:
    virtual ~ScpClientIO() = default;

    class ScpEngineIO {
    public:
        static constexpr std::size_t BUFFER_SIZE = 32768;
        static constexpr std::chrono::milliseconds EXEC_TIMEOUT{10000};
        // How long close() waits for the peer's exit status and CLOSE.
        static constexpr std::chrono::milliseconds CLOSE_WAIT{2000};
        // What a read names when the server stays silent past the context's
        // ReplyTimeout: the stream of a download, an answer to what we sent.
        static constexpr const char* STREAM = "SCP stream";
        static constexpr const char* ACKNOWLEDGEMENT = "SCP acknowledgement";

        // The parts of a "C" or "D" line.
        struct Command {
            std::string mode;
            std::string size;
            std::string name;
        };

        // Executes the command. SshException CHANNEL_FAILURE "Failed to execute
        // the command ..." (the channel closed) unless the peer accepts it in time.
        ScpEngineIO(std::string command, std::shared_ptr<client::SessionChannelNG> session);
        virtual ~ScpEngineIO();
        ScpEngineIO(const ScpEngineIO&) = delete;
        ScpEngineIO& operator=(const ScpEngineIO&) = delete;

        // EOF, then up to CLOSE_WAIT for the peer's exit status or CLOSE, then
        // our CLOSE. Once.
        void close();
        // close(), its failure ignored: for paths that already fail.
        void closeQuietly() noexcept;
        // closeQuietly() for a copy that failed with `failure`; after a silent
        // server or a cancelled call it does not wait for the peer's CLOSE.
        void closeAfter(const std::exception_ptr& failure) noexcept;
        // After a copy that went through: close(), its failure ignored, then
        // SshException CHANNEL_FAILURE "Remote scp exited with status N" (and
        // ": " with the first line of its standard error) for a status other
        // than 0. A peer that reports no status passes.
        void finish();
        // Splits after the letter; a line without two spaces gets the error
        // line "Syntax error in cmd" and IOException with that text.
        void parseCommand(const std::string& line, Command& result);
        // One line without its line feed. IOException for the end of the
        // stream, an empty line, an error line, a line over the buffer;
        // ReplyTimeoutException naming `awaited` for a silence past the bound.
        std::string readString(const char* awaited = STREAM);
        // One status unit: 0 passes, anything else is IOException.
        void waitForResponse(const char* awaited = ACKNOWLEDGEMENT);
        void writeOk();
        // Byte 1, the message and a line feed; a channel that has gone is only logged.
        void writeError(const std::string& message);
        // Exactly length bytes from the channel, each read bounded as a line's;
        // the stream is closed on every path.
        void readCompleteFile(common::files::OutputStream& out, int64_t length);
        // Exactly length bytes to the channel; the stream is closed on every path.
        void writeCompleteFile(common::files::InputStream& in, int64_t length);

        const std::string& getCommand() const noexcept { return command_; }

    protected:
        void writeLine(const std::string& line);

        std::string command_;
        std::shared_ptr<client::SessionChannelNG> session_;
        std::shared_ptr<orvanta::ssh::ChannelNG::ChannelInputStream> in_;
        std::shared_ptr<orvanta::ssh::ChannelOutputStream> out_;
        std::vector<uint8_t> buffer_;
        bool closed_ = false;

    private:
        // Up to target.size() bytes, -1 at the end; the wait for them ends after
        // the context's ReplyTimeout of silence (none for 0) or a cancellation.
        int64_t readSome(std::span<uint8_t> target, const char* awaited);
        int32_t readByte(const char* awaited);

        // The first line of what the remote wrote to standard error so far; empty when none.
        std::string firstStderrLine();

        int64_t replyTimeoutMs_ = 0;
        // The server left a read unanswered or the call was cancelled: close() does not wait.
        bool abandoned_ = false;
    };
};

} // namespace client::scp
