#include "client/scp/ScpClientIO.hpp"

#include "client/SessionChannelNG.hpp"
#include "common/files/AbstractFile.hpp"
#include "common/logger/Log.hpp"
#include "common/ssh/ChannelRequestFuture.hpp"
#include "common/ssh/SshException.hpp"
#include "common/util/Errors.hpp"
#include "orvanta/ssh/ChannelOutputStream.hpp"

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
using common::util::EOFException;
using common::util::IOException;

template <class Stream>
void closeAfterFailure(Stream& stream) noexcept {
    try {
        stream.close();
    } catch (...) {
    }
}

} // namespace

ScpClientIO::ScpEngineIO::ScpEngineIO(std::string command, std::shared_ptr<client::SessionChannelNG> session)
    : command_(std::move(command)), session_(std::move(session)), buffer_(BUFFER_SIZE) {
    in_ = session_->getInputStream();
    out_ = session_->getOutputStream();
    const auto future = session_->executeCommand(command_);
    future->waitFor(EXEC_TIMEOUT);
    if (!future->isDone() || !future->isSuccess()) {
        session_->close();
        closed_ = true;
        throw SshException("Failed to execute the command " + command_, SshException::CHANNEL_FAILURE);
    }
}

ScpClientIO::ScpEngineIO::~ScpEngineIO() { closeQuietly(); }

void ScpClientIO::ScpEngineIO::close() {
    if (closed_) return;
    closed_ = true;
    try {
        out_->close();
    } catch (const IOException&) {
        throw SshException(std::current_exception());
    }
    // The remote scp reports its status and the peer closes once it has seen
    // our EOF; waiting longer gains nothing. A failed status waits on for the
    // CLOSE as well: standard error that went before it has then landed.
    const auto& closeFuture = session_->getCloseFuture();
    const auto deadline = std::chrono::steady_clock::now() + CLOSE_WAIT;
    while (!closeFuture->isDone()) {
        if (session_->getExitCode() == 0) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        closeFuture->waitFor(std::min(left, EXIT_STATUS_STEP));
    }
    session_->close();
}

void ScpClientIO::ScpEngineIO::finish() {
    closeQuietly();
    const auto status = session_->getExitCode();
    if (!status || *status == 0) return;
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

void ScpClientIO::ScpEngineIO::parseCommand(const std::string& line, Command& result) {
    const auto first = line.find(' ');
    const auto second = first == std::string::npos ? std::string::npos : line.find(' ', first + 1);
    if (second == std::string::npos) {
        writeError("Syntax error in cmd");
        throw IOException("Syntax error in cmd");
    }
    result.mode = line.substr(1, first - 1);
    result.size = line.substr(first + 1, second - first - 1);
    result.name = line.substr(second + 1);
}

std::string ScpClientIO::ScpEngineIO::readString() {
    std::size_t length = 0;
    while (true) {
        const int32_t b = in_->read();
        if (b < 0) throw EOFException("Unexpected EOF");
        if (b == '\n') break;
        if (length == buffer_.size()) throw IOException("SCP line too long");
        buffer_[length++] = static_cast<uint8_t>(b);
    }
    if (length == 0) throw IOException("Unexpected <NL>");
    const auto* begin = reinterpret_cast<const char*>(buffer_.data());
    if (buffer_[0] == 2) throw IOException(std::string(begin + 1, length - 1));
    if (buffer_[0] == 1) throw IOException("SCP returned an unexpected error: " + std::string(begin + 1, length - 1));
    return std::string(begin, length);
}

void ScpClientIO::ScpEngineIO::waitForResponse() {
    const int32_t b = in_->read();
    if (b == 0) return;
    if (b < 0) throw EOFException("SCP returned unexpected EOF");
    const std::string text = readString();
    if (b == 2) throw IOException(text);
    throw IOException("SCP returned an unexpected error: " + text);
}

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

void ScpClientIO::ScpEngineIO::writeLine(const std::string& line) {
    const std::vector<uint8_t> bytes(line.begin(), line.end());
    out_->write(bytes, 0, bytes.size());
}

void ScpClientIO::ScpEngineIO::readCompleteFile(common::files::OutputStream& out, int64_t length) {
    try {
        int64_t remaining = length;
        while (remaining > 0) {
            const auto want = static_cast<std::size_t>(std::min<int64_t>(remaining, BUFFER_SIZE));
            const int64_t n = in_->read(std::span<uint8_t>(buffer_.data(), want));
            if (n < 0) throw EOFException("SCP received an unexpected EOF");
            out.write(std::span<const uint8_t>(buffer_.data(), static_cast<std::size_t>(n)));
            remaining -= n;
        }
    } catch (...) {
        closeAfterFailure(out);
        throw;
    }
    out.close();
}

void ScpClientIO::ScpEngineIO::writeCompleteFile(common::files::InputStream& in, int64_t length) {
    try {
        int64_t remaining = length;
        while (remaining > 0) {
            const auto want = static_cast<std::size_t>(std::min<int64_t>(remaining, BUFFER_SIZE));
            const int64_t n = in.read(std::span<uint8_t>(buffer_.data(), want));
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
