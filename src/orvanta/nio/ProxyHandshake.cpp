#include "orvanta/nio/ProxyHandshake.hpp"

#include "common/logger/Log.hpp"
#include "common/net/HttpRequest.hpp"
#include "common/net/HttpResponse.hpp"
#include "common/net/Resolver.hpp"
#include "common/util/ByteBuffer.hpp"
#include "common/util/Cancellation.hpp"
#include "common/util/Deadline.hpp"
#include "common/util/Errors.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace orvanta::nio {

using common::logger::Log;
using common::util::IOException;

const std::array<const char*, 9> ProxyHandshake::SOCKS5_REPLY_TEXTS = {
    "Success",
    "General SOCKS server failure",
    "Connection not allowed by ruleset",
    "Network unreachable",
    "Host unreachable",
    "Connection refused",
    "TTL expired",
    "Command not supported",
    "Address type not supported",
};

const char* ProxyHandshake::socks4ReplyText(int code) noexcept {
    switch (code) {
    case 91: return "Request rejected or failed";
    case 92: return "SOCKS server cannot connect to identd on the client";
    case 93: return "The client program and identd report different user-ids";
    default: return nullptr;
    }
}

namespace {

constexpr std::size_t MAX_SOCKS5_FIELD = 255;

void checkPort(int32_t port) {
    if (port < 0 || port > 65535) throw IOException("Invalid target port " + std::to_string(port));
}

void appendPort(auto& out, int32_t port) {
    out.push_back(static_cast<uint8_t>((port >> 8) & 0xFF));
    out.push_back(static_cast<uint8_t>(port & 0xFF));
}

bool isBlank(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) > 32) return false;
    return true;
}

// The first IPv4 address the host resolves to on this machine.
std::array<uint8_t, 4> firstIPv4Address(const std::string& host) {
    common::net::ResolveOptions options{.family = AF_INET, .failureText = [&](const std::string& reason) {
        return "SOCKS4 proxies reach IPv4 targets only, and " + host + " has no IPv4 address: " + reason;
    }};
    const auto addresses = common::net::resolve(host, 0, options);
    std::array<uint8_t, 4> address{};
    const auto* in = reinterpret_cast<const sockaddr_in*>(addresses.front().get());
    std::memcpy(address.data(), &in->sin_addr, 4);
    return address;
}

} // namespace

std::string ProxyHandshake::proxyName() const { return proxy_.host + ":" + std::to_string(proxy_.port); }

void ProxyHandshake::timedOut() const {
    throw IOException("The proxy " + proxyName() + " did not answer in time (" + std::to_string(timeoutMs_) + " ms)");
}

void ProxyHandshake::waitFor(short events) const {
    // Errors and hang-ups show in the call that follows.
    if (!common::util::pollUntil(fd_, events, common::util::Deadline::after(timeoutMs_))) timedOut();
}

void ProxyHandshake::writeFully(std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        waitFor(POLLOUT);
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            throw IOException("Failed to write to proxy " + proxyName() + ": " + std::strerror(errno));
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
}

std::size_t ProxyHandshake::readSome(uint8_t* out, std::size_t n, bool peek) {
    for (;;) {
        waitFor(POLLIN);
        const ssize_t got = ::recv(fd_, out, n, MSG_DONTWAIT | (peek ? MSG_PEEK : 0));
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        throw IOException("Failed to read from proxy " + proxyName() + ": " + std::strerror(errno));
    }
}

int ProxyHandshake::readByte() {
    uint8_t b = 0;
    waitFor(POLLIN);
    const ssize_t got = ::recv(fd_, &b, 1, MSG_DONTWAIT);
    if (got == 0) throw IOException("Socket disconnected whilst expecting data");
    if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            throw IOException("Unexecpted zero bytes returned from socket");
        throw IOException("Failed to read from proxy " + proxyName() + ": " + std::strerror(errno));
    }
    return b;
}

// ---- SOCKS4 ----

std::vector<uint8_t> ProxyHandshake::socks4Request(int32_t port, const std::array<uint8_t, 4>& address,
                                                   std::string_view userId) {
    checkPort(port);
    if (userId.find('\0') != std::string_view::npos)
        throw IOException("The SOCKS4 user id must not contain a zero byte");
    if (8 + userId.size() + 1 > SOCKS4_REQUEST_CAPACITY)
        throw IOException("The SOCKS4 user id is longer than " + std::to_string(SOCKS4_REQUEST_CAPACITY - 9) +
                          " bytes");
    std::vector<uint8_t> out;
    out.reserve(8 + userId.size() + 1);
    out.push_back(4);
    out.push_back(1);
    appendPort(out, port);
    out.insert(out.end(), address.begin(), address.end());
    out.insert(out.end(), userId.begin(), userId.end());
    out.push_back(0);
    return out;
}

void ProxyHandshake::sendSOCKS4ProxyRequest(const std::string& host, int32_t port) {
    Log::debug("Connecting via SOCKS4 proxy {}:{}", proxy_.host, proxy_.port);
    const auto request = socks4Request(port, firstIPv4Address(host), proxy_.username);
    writeFully(request);
    std::array<int, 8> reply{};
    for (auto& b : reply) b = readByte();
    const int cd = reply[1];
    if (cd == 90) return;
    if (const char* text = socks4ReplyText(cd))
        throw IOException(std::string("SOCKS4 proxy failed to connect: ") + text);
    throw IOException("SOCKS4 proxy failed to connect, reply code " + std::to_string(cd));
}

// ---- SOCKS5 ----

std::vector<uint8_t> ProxyHandshake::socks5Greeting() { return {5, 2, 0, 2}; }

common::util::SecureBytes ProxyHandshake::socks5Authentication(std::string_view username, std::string_view password) {
    if (username.size() > MAX_SOCKS5_FIELD)
        throw IOException("The SOCKS5 user name is longer than 255 bytes");
    if (password.size() > MAX_SOCKS5_FIELD)
        throw IOException("The SOCKS5 password is longer than 255 bytes");
    common::util::SecureBytes out;
    out.reserve(3 + username.size() + password.size());
    out.push_back(1);
    out.push_back(static_cast<uint8_t>(username.size()));
    out.insert(out.end(), username.begin(), username.end());
    out.push_back(static_cast<uint8_t>(password.size()));
    out.insert(out.end(), password.begin(), password.end());
    return out;
}

std::vector<uint8_t> ProxyHandshake::socks5ConnectRequest(std::string_view host, int32_t port) {
    checkPort(port);
    if (host.size() > MAX_SOCKS5_FIELD)
        throw IOException("The target host name is longer than the 255 bytes SOCKS5 can carry");
    std::vector<uint8_t> out;
    out.reserve(5 + host.size() + 2);
    for (const uint8_t b : {uint8_t{5}, uint8_t{1}, uint8_t{0}, uint8_t{3}, static_cast<uint8_t>(host.size())})
        out.push_back(b);
    out.insert(out.end(), host.begin(), host.end());
    appendPort(out, port);
    return out;
}

void ProxyHandshake::sendSOCKS5ProxyRequest(const std::string& host, int32_t port) {
    Log::debug("Connecting via SOCKS5 proxy {}:{}", proxy_.host, proxy_.port);
    // Built first, so a target that cannot be sent fails before the proxy hears anything.
    const auto connect = socks5ConnectRequest(host, port);
    auto invalidVersion = [this](int version) {
        return IOException("Invalid response from SOCKS5 server (" + std::to_string(version) + ") " + proxyName());
    };

    writeFully(socks5Greeting());
    if (const int version = readByte(); version != 5) throw invalidVersion(version);
    const int method = readByte();
    if (method == 2) {
        writeFully(socks5Authentication(proxy_.username, proxy_.password));
        readByte(); // the sub-negotiation's version
        if (readByte() != 0)
            throw IOException("The SOCKS5 proxy " + proxyName() + " refused the user name and password");
    } else if (method != 0) {
        throw IOException("SOCKS5 server does not support our authentication methods");
    }

    writeFully(connect);
    if (const int version = readByte(); version != 5) throw invalidVersion(version);
    const int rep = readByte();
    if (rep != 0) {
        const std::string reason = rep < static_cast<int>(SOCKS5_REPLY_TEXTS.size()) ? SOCKS5_REPLY_TEXTS[rep]
                                                                                      : std::to_string(rep);
        throw IOException("SOCKS5 server unable to connect, reason: " + reason);
    }
    readByte(); // reserved
    const int type = readByte();
    std::size_t addressLength = 0;
    if (type == 1) {
        addressLength = 4;
    } else if (type == 3) {
        addressLength = static_cast<std::size_t>(readByte());
    } else {
        throw IOException("SOCKS5 gave unsupported address type: " + std::to_string(type));
    }
    for (std::size_t i = 0; i < addressLength; ++i) readByte();
    try {
        readByte();
        readByte();
    } catch (const common::util::CancelledException&) {
        throw;
    } catch (const IOException&) {
        throw IOException("SOCKS5 error reading port");
    }
}

// ---- HTTP CONNECT ----

std::string ProxyHandshake::httpConnectRequest(const std::string& host, int32_t port, const ProxySettings& proxy) {
    checkPort(port);
    // An IPv6 literal needs brackets, or the port could not be told apart.
    const bool ipv6 = !host.empty() && host.find(':') != std::string::npos && host.front() != '[';
    common::net::HttpRequest request;
    request.setStartLine("CONNECT " + (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + " HTTP/1.0");
    request.setHeaderField("User-Agent", USER_AGENT);
    request.setHeaderField("Pragma", "No-Cache");
    request.setHeaderField("Host", proxy.host);
    request.setHeaderField("Proxy-Connection", "Keep-Alive");
    if (!isBlank(proxy.username) || !isBlank(proxy.password))
        request.setBasicAuthentication(proxy.username, proxy.password);
    return request.toString();
}

std::size_t ProxyHandshake::httpHeadLength(std::span<const uint8_t> bytes) {
    // Mirrors HttpResponse::process: blank lines before the status line are
    // skipped; after it, the first empty line (carriage returns dropped) ends the head.
    bool haveStatusLine = false;
    bool lineEmpty = true;
    bool lineBlank = true;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const uint8_t b = bytes[i];
        if (b == '\n') {
            if (!haveStatusLine) {
                haveStatusLine = !lineBlank;
            } else if (lineEmpty) {
                return i + 1;
            }
            lineEmpty = lineBlank = true;
        } else if (b != '\r') {
            lineEmpty = false;
            if (b > 32) lineBlank = false;
        }
    }
    return 0;
}

bool ProxyHandshake::isHTTPResponseComplete(const common::util::ByteBuffer& buffer) {
    return httpHeadLength(buffer.array().first(buffer.position())) != 0;
}

void ProxyHandshake::sendHTTPProxyRequest(const std::string& host, int32_t port) {
    Log::debug("Connecting via HTTP proxy {}:{}", proxy_.host, proxy_.port);
    {
        std::string head = httpConnectRequest(host, port, proxy_);
        struct Wipe {
            std::string& s;
            ~Wipe() { common::util::secureWipe(s.data(), s.size()); }
        } wipe{head};
        writeFully(std::span(reinterpret_cast<const uint8_t*>(head.data()), head.size()));
    }

    // Peek, then take only up to the end of the head: what follows is the
    // tunnel's first bytes and stays queued for the connection.
    common::util::ByteBuffer buffer(HTTP_RESPONSE_CAPACITY);
    auto bytes = buffer.array();
    std::size_t filled = 0;
    for (;;) {
        if (filled == bytes.size())
            throw IOException("The HTTP proxy " + proxyName() + " sent an answer head longer than " +
                              std::to_string(HTTP_RESPONSE_CAPACITY) + " bytes");
        const std::size_t peeked = readSome(bytes.data() + filled, bytes.size() - filled, true);
        if (peeked == 0) break; // end of stream: parse what there is
        const std::size_t head = httpHeadLength(bytes.first(filled + peeked));
        const std::size_t take = head != 0 ? head - filled : peeked;
        for (std::size_t done = 0; done < take;) {
            const std::size_t n = readSome(bytes.data() + filled + done, take - done, false);
            if (n == 0) throw IOException("Socket disconnected whilst expecting data");
            done += n;
        }
        filled += take;
        buffer.position(filled);
        if (isHTTPResponseComplete(buffer)) break;
    }

    buffer.limit(filled);
    buffer.position(0);
    common::net::HttpResponse response;
    response.process(buffer);
    if (response.getStatusCode() != 200)
        throw IOException("Invalid HTTP proxy response! " + response.getStartLine());
}

} // namespace orvanta::nio
