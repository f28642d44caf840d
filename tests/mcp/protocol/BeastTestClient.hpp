#pragma once
// A small blocking HTTP/1.1 client over Boost.Beast for the HTTP transport's
// tests: whole requests on one kept-alive connection, and a streamed GET that
// hands over the body as it arrives. Every step has a time limit, so a broken
// server fails a test instead of hanging it. Test code only.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace testsupport {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
    int status = 0;
    HttpHeaders headers;
    std::string body;

    // The first value of a header, any case of its name; empty when absent.
    std::string header(std::string_view name) const {
        for (const auto& [key, value] : headers)
            if (boost::beast::iequals(key, view(name))) return value;
        return {};
    }
    bool hasHeader(std::string_view name) const {
        for (const auto& header : headers)
            if (boost::beast::iequals(header.first, view(name))) return true;
        return false;
    }

private:
    static boost::beast::string_view view(std::string_view text) { return {text.data(), text.size()}; }
};

class BeastTestClient {
public:
    using Verb = boost::beast::http::verb;
    // A piece of a streamed body; false stops the stream.
    using Receiver = std::function<bool(const char* data, std::size_t size)>;

    BeastTestClient(std::string host, int port, std::chrono::milliseconds timeout = std::chrono::seconds(10))
        : host_(std::move(host)), port_(port), timeout_(timeout), stream_(io_) {}
    BeastTestClient(const BeastTestClient&) = delete;
    BeastTestClient& operator=(const BeastTestClient&) = delete;

    // One request and its whole answer; empty when the connection failed. On a
    // kept connection the server closed before answering, it goes once more.
    std::optional<HttpResponse> request(Verb verb, const std::string& target, const HttpHeaders& headers,
                                        const std::string& body = {}, const std::string& contentType = {}) {
        const bool reused = stream_.socket().is_open();
        auto response = exchange(verb, target, headers, body, contentType, {});
        if (!response && reused && unanswered_ && !stopped_)
            response = exchange(verb, target, headers, body, contentType, {});
        return response;
    }

    std::optional<HttpResponse> post(const std::string& target, const HttpHeaders& headers, const std::string& body,
                                     const std::string& contentType) {
        return request(Verb::post, target, headers, body, contentType);
    }
    std::optional<HttpResponse> get(const std::string& target, const HttpHeaders& headers) {
        return request(Verb::get, target, headers);
    }
    std::optional<HttpResponse> del(const std::string& target, const HttpHeaders& headers) {
        return request(Verb::delete_, target, headers);
    }

    // A GET whose body goes to the receiver piece by piece until it ends. The
    // answer (with an empty body) comes back only when the body ended whole.
    std::optional<HttpResponse> stream(const std::string& target, const HttpHeaders& headers,
                                       const Receiver& receiver) {
        return exchange(Verb::get, target, headers, {}, {}, receiver);
    }

    // Ends what the client is doing, from any thread: a blocked step returns.
    void stop() {
        stopped_ = true;
        boost::asio::post(io_, [this] { close(); });
    }

private:
    using error_code = boost::beast::error_code;

    std::optional<HttpResponse> exchange(Verb verb, const std::string& target, const HttpHeaders& headers,
                                         const std::string& body, const std::string& contentType,
                                         const Receiver& receiver) {
        namespace http = boost::beast::http;
        if (stopped_) return std::nullopt;
        if (!stream_.socket().is_open() && !open()) return std::nullopt;

        http::request<http::string_body> request{verb, target, 11};
        bool hostGiven = false;
        for (const auto& [name, value] : headers) {
            request.insert(name, value);
            hostGiven = hostGiven || boost::beast::iequals(name, "Host");
        }
        if (!hostGiven) request.set(http::field::host, host_ + ":" + std::to_string(port_));
        if (!contentType.empty()) request.set(http::field::content_type, contentType);
        request.body() = body;
        request.prepare_payload();

        error_code ec;
        unanswered_ = true;
        stream_.expires_after(timeout_);
        http::async_write(stream_, request, [&ec](error_code e, std::size_t) { ec = e; });
        if (!run(ec)) return failed();

        HttpResponse response;
        http::response_parser<http::buffer_body> parser;
        // Boost 1.74 compares a Content-Length with an empty limit as larger, so no none here.
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        stream_.expires_after(timeout_);
        http::async_read_header(stream_, buffer_, parser, [&ec](error_code e, std::size_t) { ec = e; });
        const bool headRead = run(ec);
        unanswered_ = ec == http::error::end_of_stream || ec == boost::asio::error::connection_reset;
        if (!headRead) return failed();
        response.status = parser.get().result_int();
        for (const auto& field : parser.get())
            response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));

        char piece[16384];
        while (!parser.is_done()) {
            parser.get().body().data = piece;
            parser.get().body().size = sizeof piece;
            stream_.expires_after(timeout_);
            http::async_read_some(stream_, buffer_, parser, [&ec](error_code e, std::size_t) { ec = e; });
            run(ec);
            if (ec == http::error::need_buffer) ec = {};
            if (ec || stopped_) return failed();
            const std::size_t got = sizeof piece - parser.get().body().size;
            if (receiver) {
                if (got > 0 && !receiver(piece, got)) return failed();
            } else {
                response.body.append(piece, got);
            }
        }
        if (!parser.keep_alive()) close();
        return response;
    }

    bool open() {
        error_code ec;
        boost::asio::ip::tcp::resolver resolver(io_);
        const auto endpoints = resolver.resolve(host_, std::to_string(port_), ec);
        if (ec) return false;
        stream_.expires_after(timeout_);
        stream_.async_connect(endpoints, [&ec](error_code e, const auto&) { ec = e; });
        buffer_.clear();
        return run(ec);
    }

    // Runs the one step started; false when it failed or the client stopped.
    bool run(error_code& ec) {
        io_.restart();
        io_.run();
        return !ec && !stopped_;
    }

    std::nullopt_t failed() {
        close();
        return std::nullopt;
    }

    void close() {
        error_code ignored;
        stream_.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
        stream_.close();
    }

    const std::string host_;
    const int port_;
    std::chrono::milliseconds timeout_;
    boost::asio::io_context io_;
    boost::beast::tcp_stream stream_;
    boost::beast::flat_buffer buffer_;
    std::atomic<bool> stopped_{false};
    bool unanswered_ = false; // the last failure came before any byte of an answer
};

} // namespace testsupport
