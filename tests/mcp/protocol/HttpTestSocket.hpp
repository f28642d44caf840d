#pragma once
// A raw loopback client for the HTTP server's tests: it sends bytes exactly as
// given and reads answers as they come, so refusals and framing can be seen.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace mcp::protocol::testing {

struct RawResponse {
    int status = 0;
    std::string head; // status line and headers, names as sent
    std::string body; // de-chunked

    // The first value of a header, names compared without case; "" when absent.
    std::string header(std::string_view name) const {
        std::string lowerHead = head;
        std::transform(lowerHead.begin(), lowerHead.end(), lowerHead.begin(), [](unsigned char c) { return std::tolower(c); });
        std::string key = "\r\n" + std::string(name) + ":";
        std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
        const auto at = lowerHead.find(key);
        if (at == std::string::npos) return {};
        const auto start = head.find_first_not_of(' ', at + key.size());
        return head.substr(start, head.find("\r\n", start) - start);
    }
};

class RawSocket {
public:
    explicit RawSocket(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (fd_ < 0) throw std::runtime_error("socket");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            throw std::runtime_error("connect");
        }
    }
    RawSocket(const RawSocket&) = delete;
    RawSocket& operator=(const RawSocket&) = delete;
    ~RawSocket() { ::close(fd_); }

    // False once the server has closed its end.
    bool send(std::string_view data) {
        while (!data.empty()) {
            const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // One whole answer (Content-Length or chunked); none when the connection
    // ends or the time runs out first.
    std::optional<RawResponse> readResponse(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::size_t end;
        while ((end = buffered_.find("\r\n\r\n")) == std::string::npos)
            if (!fill(deadline)) return std::nullopt;
        RawResponse response;
        response.head = buffered_.substr(0, end);
        buffered_.erase(0, end + 4);
        const auto space = response.head.find(' ');
        response.status = std::stoi(response.head.substr(space + 1, 3));
        if (response.status == 100) return readResponse(timeout); // an interim answer
        if (response.header("Transfer-Encoding") == "chunked") {
            while (true) {
                std::size_t line;
                while ((line = buffered_.find("\r\n")) == std::string::npos)
                    if (!fill(deadline)) return std::nullopt;
                const std::size_t size = std::stoul(buffered_.substr(0, line), nullptr, 16);
                while (buffered_.size() < line + 2 + size + 2)
                    if (!fill(deadline)) return std::nullopt;
                response.body += buffered_.substr(line + 2, size);
                buffered_.erase(0, line + 2 + size + 2);
                if (size == 0) return response;
            }
        }
        const std::string length = response.header("Content-Length");
        const std::size_t size = length.empty() ? 0 : std::stoul(length);
        while (buffered_.size() < size)
            if (!fill(deadline)) return std::nullopt;
        response.body = buffered_.substr(0, size);
        buffered_.erase(0, size);
        return response;
    }

    // Bytes as they come, up to the time given; what came so far.
    std::string readSome(std::chrono::milliseconds timeout) {
        fill(std::chrono::steady_clock::now() + timeout);
        return std::exchange(buffered_, {});
    }

    // True when the server closes the connection within the time (what it
    // sends first is read and dropped).
    bool waitClosed(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (fill(deadline)) buffered_.clear();
        return closed_;
    }

private:
    bool fill(std::chrono::steady_clock::time_point deadline) {
        if (closed_) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char chunk[16384];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        buffered_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int fd_;
    std::string buffered_;
    bool closed_ = false;
};

} // namespace mcp::protocol::testing
