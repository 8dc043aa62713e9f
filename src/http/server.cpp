#include "http/server.hpp"

#include "http/target.hpp"
#include "log/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <string>
#include <utility>

namespace quayline::http {
namespace {

namespace bhttp = beast::http;
using clock = std::chrono::steady_clock;

// Bytes asked of the socket while waiting for a kept-alive connection's next request.
constexpr std::size_t idleReadBytes = 4096;

// The server's own answers, for requests that never reach the handler.
response plainAnswer(status code, std::string body) {
    response res{code, 11};
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.keep_alive(false);
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
}

response badRequest() { return plainAnswer(status::bad_request, "400 Bad Request"); }

// A parse error, as opposed to the peer closing or a time limit passing.
bool malformed(const boost::system::error_code& ec) {
    return ec.category() == make_error_code(bhttp::error::bad_target).category() && ec != bhttp::error::end_of_stream &&
           ec != bhttp::error::partial_message;
}

enum class readOutcome { request, answered, closed };

// Reads one request within the header and whole-request limits, measured from
// `started`. Malformed or oversized requests are answered here.
asio::awaitable<readOutcome> readRequest(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                         bhttp::request_parser<bhttp::string_body>& parser, clock::time_point started,
                                         const serverLimits& limits) {
    parser.header_limit(static_cast<std::uint32_t>(limits.headerBytes));
    parser.body_limit(limits.bodyBytes);

    stream.expires_at(started + limits.readHeader);
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, noThrow);
    if (!ec && !parser.is_done()) {
        stream.expires_at(started + limits.readRequest);
        std::tie(ec, n) = co_await bhttp::async_read(stream, buffer, parser, noThrow);
    }
    stream.expires_never();
    if (!ec) co_return readOutcome::request;

    response answer;
    if (ec == bhttp::error::header_limit) {
        answer = plainAnswer(status::request_header_fields_too_large, "431 Request Header Fields Too Large");
    } else if (ec == bhttp::error::body_limit) {
        answer = plainAnswer(status::payload_too_large, "413 Request Entity Too Large");
    } else if (malformed(ec)) {
        answer = badRequest();
    } else {
        co_return readOutcome::closed;  // the peer went away or ran out of time
    }
    co_await bhttp::async_write(stream, answer, noThrow);
    co_return readOutcome::answered;
}

asio::awaitable<void> session(tcp::socket socket, handler handle, serverLimits limits) {
    auto started = clock::now();
    boost::system::error_code ec;
    tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec) co_return;

    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (bool first = true;; first = false) {
        if (!first && buffer.size() == 0) {
            stream.expires_after(limits.idle);
            auto [readError, n] = co_await stream.async_read_some(buffer.prepare(idleReadBytes), noThrow);
            if (readError) break;
            buffer.commit(n);
            started = clock::now();
        }

        bhttp::request_parser<bhttp::string_body> parser;
        auto outcome = co_await readRequest(stream, buffer, parser, started, limits);
        if (outcome != readOutcome::request) break;

        request req = parser.release();
        response res;
        bool keepAlive = req.keep_alive();
        std::string escapedTarget;
        auto target = parseTarget(req.target(), escapedTarget);
        if (req.method() == bhttp::verb::options && req.target() == "*") {
            res = response{status::ok, req.version()};
        } else if (!target) {
            res = badRequest();
            keepAlive = false;
        } else {
            exchange ex(req, *target, peer, stream, buffer);
            co_await handle(ex);
            if (ex.takenOver()) co_return;
            res = std::move(ex.res);
        }
        res.keep_alive(keepAlive);
        if (res.result() == status::no_content) res.erase(beast::http::field::content_length);  // 204 carries no length
        else res.prepare_payload();
        auto [writeError, n] = co_await bhttp::async_write(stream, res, noThrow);
        if (writeError || !keepAlive) break;
    }
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.socket().close(ec);
}

// Accept errors that concern one connection (or a momentary lack of file
// descriptors) do not end serving; they are retried after a growing pause.
bool temporary(const boost::system::error_code& ec) {
    return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
           ec == asio::error::no_buffer_space || ec == asio::error::no_memory || ec == asio::error::try_again ||
           ec == asio::error::interrupted;
}

}  // namespace

asio::awaitable<boost::system::error_code> serve(tcp::acceptor& listener, handler handle, serverLimits limits,
                                                 executorSource connectionExecutor) {
    constexpr std::chrono::milliseconds firstPause(5), longestPause(1000);
    auto pause = firstPause;
    asio::steady_timer timer(listener.get_executor());
    for (;;) {
        auto home = connectionExecutor();
        auto [ec, socket] = co_await listener.async_accept(home, noThrow);
        if (ec) {
            if (!temporary(ec)) co_return ec;
            logLine("http: Accept error: " + ec.message() + "; retrying in " + std::to_string(pause.count()) + "ms");
            timer.expires_after(pause);
            co_await timer.async_wait(noThrow);
            pause = std::min(pause * 2, longestPause);
            continue;
        }
        pause = firstPause;
        auto executor = socket.get_executor();
        asio::co_spawn(executor, session(std::move(socket), handle, limits), asio::detached);
    }
}

}  // namespace quayline::http
