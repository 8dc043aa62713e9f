#include "http/server.hpp"

#include "log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>

#include <algorithm>
#include <string>
#include <thread>
#include <utility>

namespace quayline::http {
namespace {

namespace bhttp = beast::http;
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);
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

// Origin form ("/path?query") or absolute form ("http://host/path"); the
// asterisk of OPTIONS * is answered before this. Anything else is refused
// before the handler. Browsers send some characters raw that RFC 3986 wants
// escaped (a query such as "?h=[::1]" among them), so an origin form that
// fails only for those is read as if they had been escaped; `escaped` keeps
// that text alive for the view.
boost::urls::result<boost::urls::url_view> parseTarget(std::string_view target, std::string& escaped) {
    namespace urls = boost::urls;
    if (!target.starts_with('/')) return urls::parse_absolute_uri(target);
    auto parsed = urls::parse_origin_form(target);
    if (parsed) return parsed;
    // Boost.URL's encoder would escape "%" too, so existing escapes would change.
    static constexpr urls::grammar::lut_chars targetChars = urls::pchars + urls::grammar::lut_chars("/?%");
    constexpr std::string_view hex = "0123456789ABCDEF";
    escaped.clear();
    for (unsigned char c : target) {
        if (targetChars(static_cast<char>(c))) {
            escaped += static_cast<char>(c);
        } else {
            escaped += '%';
            escaped += hex[c >> 4];
            escaped += hex[c & 0x0F];
        }
    }
    return urls::parse_origin_form(escaped);
}

// A parse error, as opposed to the peer closing or a time limit passing.
bool malformed(const boost::system::error_code& ec) {
    return ec.category() == make_error_code(bhttp::error::bad_target).category() &&
           ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

enum class readOutcome { request, answered, closed };

// Reads one request within the header and whole-request limits, measured from
// `started`. Malformed or oversized requests are answered here.
asio::awaitable<readOutcome> readRequest(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                         bhttp::request_parser<bhttp::string_body>& parser,
                                         clock::time_point started, const serverLimits& limits) {
    parser.header_limit(static_cast<std::uint32_t>(limits.headerBytes));
    parser.body_limit(limits.bodyBytes);

    stream.expires_at(started + limits.readHeader);
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, useTuple);
    if (!ec && !parser.is_done()) {
        stream.expires_at(started + limits.readRequest);
        std::tie(ec, n) = co_await bhttp::async_read(stream, buffer, parser, useTuple);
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
    co_await bhttp::async_write(stream, answer, useTuple);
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
            auto [readError, n] = co_await stream.async_read_some(buffer.prepare(idleReadBytes), useTuple);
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
            exchange ex{req, *target, peer, response{status::ok, req.version()}, stream, buffer};
            co_await handle(ex);
            if (ex.takenOver) co_return;
            res = std::move(ex.res);
        }
        res.keep_alive(keepAlive);
        if (res.result() == status::no_content) res.erase(beast::http::field::content_length);  // 204 carries no length
        else res.prepare_payload();
        auto [writeError, n] = co_await bhttp::async_write(stream, res, useTuple);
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
    if (!connectionExecutor)
        connectionExecutor = [&listener] { return asio::any_io_executor(asio::make_strand(listener.get_executor())); };
    for (;;) {
        auto home = connectionExecutor();
        auto [ec, socket] = co_await listener.async_accept(home, useTuple);
        if (ec) {
            if (!temporary(ec)) co_return ec;
            logLine("http: Accept error: " + ec.message() + "; retrying in " +
                    std::to_string(pause.count()) + "ms");
            timer.expires_after(pause);
            co_await timer.async_wait(useTuple);
            pause = std::min(pause * 2, longestPause);
            continue;
        }
        pause = firstPause;
        auto executor = socket.get_executor();
        asio::co_spawn(executor, session(std::move(socket), handle, limits), asio::detached);
    }
}

eventLoops::eventLoops(unsigned count) {
    for (unsigned i = 0; i < std::max(count, 1u); ++i) {
        loops_.push_back(std::make_unique<asio::io_context>(1));  // one thread each: no locking needed
        keepRunning_.push_back(asio::make_work_guard(*loops_.back()));
    }
}

asio::any_io_executor eventLoops::next() {
    return loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->get_executor();
}

void eventLoops::run() {
    std::vector<std::jthread> threads;
    for (std::size_t i = 1; i < loops_.size(); ++i) threads.emplace_back([loop = loops_[i].get()] { loop->run(); });
    loops_.front()->run();
}

}  // namespace quayline::http
