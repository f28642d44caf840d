#pragma once
// The SOCKS4, SOCKS5 (RFC 1928, RFC 1929) and HTTP CONNECT handshakes that open
// the way through a proxy, run on the connecting thread over a socket that is
// connected to the proxy and still blocking. Every read and write waits at most
// the connect time-out (0: no limit), so a silent proxy cannot hang the caller.
// After a handshake the socket carries the target's bytes: nothing read past
// the proxy's answer is taken from the socket.
//
// Secrets: the proxy password and the authorization value appear in no log
// line and no error message, and the buffers that held them are wiped.
#include "common/util/SecureBytes.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace common::util { class ByteBuffer; }

namespace orvanta::nio {

// Where the proxy is and who we are to it. The handshake only borrows it; the
// password is wiped when the settings go.
struct ProxySettings {
    std::string host;
    int32_t port = 0;
    std::string username;
    std::string password;

    ~ProxySettings() { common::util::secureWipe(password.data(), password.size()); }
};

class ProxyHandshake {
public:
    static constexpr std::size_t SOCKS4_REQUEST_CAPACITY = 1024;
    static constexpr std::size_t HTTP_RESPONSE_CAPACITY = 4096;
    static constexpr const char* USER_AGENT = "ZentropeOrvanta/3.2.0-SNAPSHOT";

    // By SOCKS5 REP 0 to 8, and SOCKS4 CD 91 to 93.
    static const std::array<const char*, 9> SOCKS5_REPLY_TEXTS;
    static const char* socks4ReplyText(int code) noexcept;

    // fd is connected to the proxy and stays owned by the caller.
    ProxyHandshake(int fd, const ProxySettings& proxy, int64_t timeoutMs) noexcept
        : fd_(fd), proxy_(proxy), timeoutMs_(timeoutMs) {}

    void sendSOCKS4ProxyRequest(const std::string& host, int32_t port);
    void sendSOCKS5ProxyRequest(const std::string& host, int32_t port);
    void sendHTTPProxyRequest(const std::string& host, int32_t port);

    // Exactly one byte, 0 to 255.
    int readByte();

    // Whether the bytes at [0, position) hold a whole answer head: a non-blank
    // status line and then an empty line, as the response parser reads them.
    static bool isHTTPResponseComplete(const common::util::ByteBuffer& buffer);
    // The number of bytes up to and including the head's last line feed, or 0.
    static std::size_t httpHeadLength(std::span<const uint8_t> bytes);

    // The requests as they go on the wire; IOException for what a field cannot hold.
    static std::vector<uint8_t> socks4Request(int32_t port, const std::array<uint8_t, 4>& address,
                                              std::string_view userId);
    static std::vector<uint8_t> socks5Greeting();
    static common::util::SecureBytes socks5Authentication(std::string_view username, std::string_view password);
    static std::vector<uint8_t> socks5ConnectRequest(std::string_view host, int32_t port);
    // The head as text; it carries the credentials, so the caller wipes it.
    static std::string httpConnectRequest(const std::string& host, int32_t port, const ProxySettings& proxy);

private:
    std::string proxyName() const;
    [[noreturn]] void timedOut() const;
    void waitFor(short events) const;
    void writeFully(std::span<const uint8_t> bytes);
    // Up to n bytes into out; 0 at end of stream. With peek the bytes stay queued.
    std::size_t readSome(uint8_t* out, std::size_t n, bool peek);

    int fd_;
    const ProxySettings& proxy_;
    int64_t timeoutMs_;
};

} // namespace orvanta::nio
