/*
 * Drives one SCP copy over an exec channel. The constructor takes the channel's streams and starts
 * the remote command; after that lines, status units and counted file bytes share the single
 * buffer_, so a line or block must be used up before the next read. Reads from the server pass
 * through readSome(), which turns silence into a timeout and sets abandoned_, and close() looks at
 * that flag to decide whether waiting for the peer is worthwhile. A copy that went through ends
 * with finish(), which judges the remote status; a failed one ends with closeAfter().
 */
#include "client/scp/ScpClientIO.hpp"

#include "client/SessionChannelNG.hpp"
#include "common/files/AbstractFile.hpp"
#include "common/logger/Log.hpp"
#include "common/ssh/ChannelRequestFuture.hpp"
#include "common/ssh/SshException.hpp"
#include "common/util/BlockingWaits.hpp"
#include "common/util/Cancellation.hpp"
#include "common/util/Errors.hpp"
#include "orvanta/ssh/ChannelOutputStream.hpp"
#include "orvanta/ssh/SshContext.hpp"

#include <algorithm>
#include <exception>
#include <span>
#include <string_view>
#include <utility>

namespace client::scp {
namespace {

using common::ssh::SshException;
// How often close() looks for an exit status while the CLOSE has not come.
constexpr std::chrono::milliseconds EXIT_STATUS_STEP{10};
using common::util::CancelledException;
using common::util::EOFException;
using common::util::IOException;
using common::util::ReplyTimeoutException;

// Called from catch blocks that rethrow: a second failure from close() is swallowed so that the
// first one reaches the caller.
template <class Stream>
void closeAfterFailure(Stream& stream) noexcept {
    try {
        stream.close();
    } catch (...) {
    }
}

// A failure whose chain holds a silence past the bound or a cancellation.
bool leftUnanswered(std::exception_ptr failure) noexcept {
    // Sixteen links bound the walk, even for a chain that leads back to itself. A null failure
    // ends it at once with false.
    for (int depth = 0; failure && depth < 16; ++depth) {
        try {
            std::rethrow_exception(failure);
        } catch (const ReplyTimeoutException&) {
            return true;
        } catch (const CancelledException&) {
            return true;
        } catch (const std::exception& e) {
            // Neither kind at this level, so look one cause deeper; a timeout wrapped in another
            // exception is still found.
            failure = common::util::causeOf(e);
        } catch (...) {
            return false;
        }
    }
    return false;
}

} // namespace

ScpClientIO::ScpEngineIO::ScpEngineIO(std::string command, std::shared_ptr<client::SessionChannelNG> session)
    : command_(std::move(command)), session_(std::move(session)), buffer_(BUFFER_SIZE) {
    in_ = session_->getInputStream();
    out_ = session_->getOutputStream();
    // Without a context replyTimeoutMs_ stays 0, which means reads wait without a bound.
    try {
        replyTimeoutMs_ = session_->getContext().getReplyTimeoutMs();
    } catch (const std::exception& e) {
        common::logger::Log::debug("No context for the SCP channel, its reads unbounded: {}", std::string(e.what()));
    }
    const auto future = session_->executeCommand(command_);
    try {
        common::util::BlockingWaits::assertMayBlock("SCP exec reply");
        future->waitFor(EXEC_TIMEOUT);
    } catch (...) {
        // A cancelled call or an ended connection: the engine never existed, so nobody else closes.
        session_->close();
        closed_ = true;
        throw;
    }
    // The wait can end with no answer at all, so isDone() is asked first; silence and refusal get
    // the same exception.
    if (!future->isDone() || !future->isSuccess()) {
        session_->close();
        closed_ = true;
        throw SshException("Failed to execute the command " + command_, SshException::CHANNEL_FAILURE);
    }
}

ScpClientIO::ScpEngineIO::~ScpEngineIO() { closeQuietly(); }

void ScpClientIO::ScpEngineIO::close() {
    if (closed_) return;
    // Set before the work, so the steps below run at most once: after finish() the destructor's
    // call returns immediately.
    closed_ = true;
    try {
        out_->close();
    } catch (const IOException&) {
        throw SshException(std::current_exception());
    }
    // The remote scp reports its status and the peer closes once it has seen
    // our EOF; waiting longer gains nothing. A failed status waits on for the
    // CLOSE as well: standard error that went before it has then landed.
    // A peer that already left us unanswered is not waited for again.
    std::exception_ptr cancelled;
    if (!abandoned_ && !common::util::Cancellation::currentIsCancelled()) {
        common::util::BlockingWaits::assertMayBlock("SCP close");
        const auto& closeFuture = session_->getCloseFuture();
        // One deadline for the whole loop; the short steps below share CLOSE_WAIT and do not
        // restart it.
        const auto deadline = std::chrono::steady_clock::now() + CLOSE_WAIT;
        try {
            while (!closeFuture->isDone()) {
                // The exit code is optional, and an empty one does not equal 0. So a reported
                // success ends the wait, while no status yet or a failed status keeps waiting for
                // the CLOSE.
                if (session_->getExitCode() == 0) break;
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) break;
                // With 4 ms left this waits 4 ms, otherwise 10, so the exit code is looked at
                // again soon and the deadline is kept.
                closeFuture->waitFor(std::min(left, EXIT_STATUS_STEP));
            }
        } catch (const CancelledException&) {
            // Held back until our own CLOSE has gone out below; rethrowing here would leave the
            // session open.
            cancelled = std::current_exception();
        } catch (const std::exception& e) {
            common::logger::Log::debug("SCP close wait ended: {}", std::string(e.what()));
        }
    }
    session_->close();
    if (cancelled) std::rethrow_exception(cancelled);
}

// readSome() has already set the flag for its own timeouts and cancellations. This also covers a
// failure raised elsewhere, or one wrapped in other exceptions. The flag must be set before the
// close, which reads it.
void ScpClientIO::ScpEngineIO::closeAfter(const std::exception_ptr& failure) noexcept {
    if (leftUnanswered(failure)) abandoned_ = true;
    closeQuietly();
}

void ScpClientIO::ScpEngineIO::finish() {
    try {
        // Closing first gives the status and standard error time to arrive. A cancellation fails
        // the copy here; other close failures are logged, and the remote status decides.
        close();
    } catch (const CancelledException&) {
        throw SshException(std::nullopt, SshException::CHANNEL_FAILURE, std::current_exception());
    } catch (const std::exception& e) {
        common::logger::Log::debug("SCP close failed after the copy: {}", std::string(e.what()));
    }
    const auto status = session_->getExitCode();
    if (!status || *status == 0) return;
    // The copy is over, so buffer_ is free for the error text. Status 1 with "scp: x: denied"
    // gives "Remote scp exited with status 1: scp: x: denied".
    const std::string line = firstStderrLine();
    throw SshException("Remote scp exited with status " + std::to_string(*status) + (line.empty() ? "" : ": " + line),
                       SshException::CHANNEL_FAILURE);
}

std::string ScpClientIO::ScpEngineIO::firstStderrLine() {
    std::size_t length = 0;
    try {
        length = session_->getStderrInputStream()->readCached(std::span<uint8_t>(buffer_));
    } catch (const std::exception& e) {
        common::logger::Log::debug("No standard error of the remote scp: {}", std::string(e.what()));
        return "";
    }
    const auto* begin = reinterpret_cast<const char*>(buffer_.data());
    std::string_view text(begin, length);
    // Without a line feed find() gives npos and substr() keeps the whole text. A carriage return
    // before the line feed goes too.
    text = text.substr(0, text.find('\n'));
    if (text.ends_with('\r')) text.remove_suffix(1);
    return std::string(text);
}

void ScpClientIO::ScpEngineIO::closeQuietly() noexcept {
    try {
        close();
    } catch (...) {
    }
}

// "C0644 120 a b.txt" has its first two spaces at 5 and 9, which gives mode "0644", size "120" and
// name "a b.txt". Later spaces belong to the name. Mode and size stay text for the caller to
// convert.
void ScpClientIO::ScpEngineIO::parseCommand(const std::string& line, Command& result) {
    const auto first = line.find(' ');
    const auto second = first == std::string::npos ? std::string::npos : line.find(' ', first + 1);
    if (second == std::string::npos) {
        // The peer is told before the throw; writeError() swallows an IOException of its own, so
        // the syntax error is what the caller sees.
        writeError("Syntax error in cmd");
        throw IOException("Syntax error in cmd");
    }
    result.mode = line.substr(1, first - 1);
    result.size = line.substr(first + 1, second - first - 1);
    result.name = line.substr(second + 1);
}

int64_t ScpClientIO::ScpEngineIO::readSome(std::span<uint8_t> target, const char* awaited) {
    common::util::BlockingWaits::assertMayBlock(awaited);
    try {
        // Each read is one wait: the bound restarts with every byte.
        const int64_t n = in_->readWithin(target, std::chrono::milliseconds(replyTimeoutMs_));
        // Zero bytes for a non-empty target means the bound passed in silence; the end of the
        // stream is negative. The throw lands in the handler below, which sets abandoned_.
        if (n == 0 && !target.empty()) throw ReplyTimeoutException(replyTimeoutMs_, awaited);
        return n;
    } catch (const ReplyTimeoutException&) {
        abandoned_ = true;
        throw;
    } catch (const CancelledException&) {
        abandoned_ = true;
        throw;
    }
}

int32_t ScpClientIO::ScpEngineIO::readByte(const char* awaited) {
    uint8_t byte = 0;
    // For a one-byte target readSome() throws on silence, so less than 1 means the end of the
    // stream. Real bytes come back as 0 to 255 and cannot be mistaken for -1.
    if (readSome(std::span(&byte, 1), awaited) < 1) return -1;
    return byte;
}

std::string ScpClientIO::ScpEngineIO::readString(const char* awaited) {
    std::size_t length = 0;
    while (true) {
        // Read byte by byte so that nothing behind the line feed is taken: after a file's line the
        // next bytes in the stream are its content.
        const int32_t b = readByte(awaited);
        if (b < 0) throw EOFException("Unexpected EOF");
        if (b == '\n') break;
        // Checked before storing: a line of exactly 32768 bytes fits, one more byte is refused.
        if (length == buffer_.size()) throw IOException("SCP line too long");
        buffer_[length++] = static_cast<uint8_t>(b);
    }
    if (length == 0) throw IOException("Unexpected <NL>");
    const auto* begin = reinterpret_cast<const char*>(buffer_.data());
    // A leading 2 or 1 marks an error line, which can come where a command was expected. For 2 the
    // text is thrown as it stands, for 1 behind a prefix.
    if (buffer_[0] == 2) throw IOException(std::string(begin + 1, length - 1));
    if (buffer_[0] == 1) throw IOException("SCP returned an unexpected error: " + std::string(begin + 1, length - 1));
    return std::string(begin, length);
}

void ScpClientIO::ScpEngineIO::waitForResponse(const char* awaited) {
    const int32_t b = readByte(awaited);
    if (b == 0) return;
    if (b < 0) throw EOFException("SCP returned unexpected EOF");
    // A code other than 0 is followed by its text up to a line feed. With no text readString()
    // throws its own IOException, so the caller still fails.
    const std::string text = readString(awaited);
    if (b == 2) throw IOException(text);
    throw IOException("SCP returned an unexpected error: " + text);
}

// Sends the same single 0 that waitForResponse() accepts from the other side.
void ScpClientIO::ScpEngineIO::writeOk() { out_->write(static_cast<uint8_t>(0)); }

void ScpClientIO::ScpEngineIO::writeError(const std::string& message) {
    std::vector<uint8_t> bytes;
    bytes.reserve(message.size() + 2);
    bytes.push_back(1);
    bytes.insert(bytes.end(), message.begin(), message.end());
    bytes.push_back('\n'); // the peer reads the text up to a line feed
    try {
        out_->write(bytes, 0, bytes.size());
    } catch (const IOException& e) {
        // Sent on the way to a failure: a peer that has gone must not replace it.
        common::logger::Log::debug("The error line {} did not reach the peer: {}", message, std::string(e.what()));
    }
}

// Adds no line feed, so the caller's line must carry one. Unlike in writeError(), a failed write
// reaches the caller.
void ScpClientIO::ScpEngineIO::writeLine(const std::string& line) {
    const std::vector<uint8_t> bytes(line.begin(), line.end());
    out_->write(bytes, 0, bytes.size());
}

void ScpClientIO::ScpEngineIO::readCompleteFile(common::files::OutputStream& out, int64_t length) {
    try {
        int64_t remaining = length;
        while (remaining > 0) {
            // Capped by what remains, so the status byte behind the file stays in the stream. For
            // 40000 bytes the first read asks for 32768; if that comes in full, the next asks for
            // 7232.
            const auto want = static_cast<std::size_t>(std::min<int64_t>(remaining, BUFFER_SIZE));
            const int64_t n = readSome(std::span<uint8_t>(buffer_.data(), want), STREAM);
            if (n < 0) throw EOFException("SCP received an unexpected EOF");
            out.write(std::span<const uint8_t>(buffer_.data(), static_cast<std::size_t>(n)));
            remaining -= n;
        }
    } catch (...) {
        closeAfterFailure(out);
        throw;
    }
    // Outside the try, so a failing close reaches the caller and is not followed by a second one.
    // A length of 0 comes straight here and leaves an empty file's stream closed.
    out.close();
}

void ScpClientIO::ScpEngineIO::writeCompleteFile(common::files::InputStream& in, int64_t length) {
    try {
        int64_t remaining = length;
        while (remaining > 0) {
            const auto want = static_cast<std::size_t>(std::min<int64_t>(remaining, BUFFER_SIZE));
            const int64_t n = in.read(std::span<uint8_t>(buffer_.data(), want));
            // The local data ended before length bytes were read, so the count cannot be met and
            // the copy fails. Data beyond length is not sent.
            if (n < 0) throw EOFException("SCP received an unexpected EOF");
            out_->write(std::span<const uint8_t>(buffer_.data(), static_cast<std::size_t>(n)));
            remaining -= n;
        }
    } catch (...) {
        closeAfterFailure(in);
        throw;
    }
    in.close();
}

} // namespace client::scp
