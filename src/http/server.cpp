#include "http/server.hpp"

#include "http/request_reading.hpp"
#include "http/target.hpp"
#include "log/log.hpp"
#include "platform/memory.hpp"
#include "platform/platform.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace quayline::http {
namespace {

namespace bhttp = beast::http;
using clock = std::chrono::steady_clock;

// Bytes asked of the socket while waiting for a kept-alive connection's next request.
constexpr std::size_t idleReadBytes = 4096;

// After a refusal the client may still be sending. Closing with its bytes
// unread would make the kernel reset the connection and drop the answer on
// the way, so its bytes are read and dropped for a short while first.
constexpr auto refusalLinger = std::chrono::seconds(1);
constexpr std::size_t refusalLingerBytes = std::size_t{256} * 1024;

// Descriptors kept for what is not an HTTP connection: the relays' game
// connections, the resolver's sockets, the event loops' own, files.
constexpr std::size_t reservedDescriptors = 128;

// The connections one serve() holds, oldest first. Each is touched only on
// its own loop (one thread each), so a close is posted there.
class connectionTable {
public:
    struct connection {
        asio::any_io_executor loop;
        beast::tcp_stream* stream = nullptr;  // null once the session has ended
        std::atomic<bool> inHandler{false};   // handlers are bounded by their own limits
    };
    using entry = std::shared_ptr<connection>;

    explicit connectionTable(std::size_t capacity) : capacity_(capacity) {}

    entry add(asio::any_io_executor loop) {
        auto c = std::make_shared<connection>();
        c->loop = std::move(loop);
        std::scoped_lock lock(mu_);
        held_.push_back(c);
        return c;
    }
    void remove(const entry& c) {
        std::scoped_lock lock(mu_);
        std::erase(held_, c);
        if (held_.empty()) fellIdle_ = true;
    }
    // Whether the last connection has ended since the last call, and none has come since.
    bool fellIdleSinceLastLook() {
        std::scoped_lock lock(mu_);
        return held_.empty() && fellIdle_.exchange(false);
    }
    bool full() {
        std::scoped_lock lock(mu_);
        return held_.size() >= capacity_;
    }
    // Closes the oldest connection that waits on its client (for a request or
    // for the client to take its answer); false when there is none.
    bool closeOldestWaiting() {
        entry victim;
        {
            std::scoped_lock lock(mu_);
            auto it = std::find_if(held_.begin(), held_.end(), [](const entry& c) { return !c->inHandler; });
            if (it == held_.end()) return false;
            victim = *it;
            held_.erase(it);
        }
        asio::post(victim->loop, [victim] {
            boost::system::error_code ignored;
            if (victim->stream) victim->stream->socket().close(ignored);
        });
        return true;
    }

private:
    std::mutex mu_;
    std::list<entry> held_;
    const std::size_t capacity_;
    std::atomic<bool> fellIdle_{false};
};

// Forgets the connection when the session ends, whichever way.
struct tableEntryGuard {
    connectionTable& table;
    connectionTable::entry c;
    ~tableEntryGuard() {
        c->stream = nullptr;
        table.remove(c);
    }
};

enum class readOutcome { request, answered, closed };

asio::awaitable<void> writeRefusal(beast::tcp_stream& stream, response answer, const serverLimits& limits) {
    stream.expires_after(limits.idle);
    co_await bhttp::async_write(stream, answer, noThrow);
}

// Reads one request within the header and whole-request limits, measured from
// `started`. Malformed, oversized or ambiguously framed requests are answered here.
asio::awaitable<readOutcome> readRequest(beast::tcp_stream& stream, beast::flat_buffer& buffer, requestParser& parser,
                                         clock::time_point started, const serverLimits& limits) {
    limitParser(parser, limits);
    stream.expires_at(started + limits.readHeader);
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, noThrow);
    if (!ec) {
        if (auto refusal = framingRefusal(parser)) {
            co_await writeRefusal(stream, *std::move(refusal), limits);
            co_return readOutcome::answered;
        }
    }
    if (!ec && !parser.is_done()) {
        stream.expires_at(started + limits.readRequest);
        std::tie(ec, n) = co_await bhttp::async_read(stream, buffer, parser, noThrow);
    }
    stream.expires_never();
    if (!ec) co_return readOutcome::request;

    auto refusal = readRefusal(ec);
    if (!refusal) co_return readOutcome::closed;  // the peer went away or ran out of time
    co_await writeRefusal(stream, *std::move(refusal), limits);
    co_return readOutcome::answered;
}

// Reads and drops what the client still sends, for a bounded time and amount.
asio::awaitable<void> lingerAfterRefusal(beast::tcp_stream& stream) {
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.expires_after(refusalLinger);
    std::array<char, 4096> dropped;
    for (std::size_t total = 0; total < refusalLingerBytes;) {
        auto [readError, n] = co_await stream.async_read_some(asio::buffer(dropped), noThrow);
        if (readError) break;
        total += n;
    }
}

asio::awaitable<void> session(tcp::socket socket, handler handle, serverLimits limits,
                              std::shared_ptr<connectionTable> table) {
    tableEntryGuard registered{*table, table->add(socket.get_executor())};
    auto started = clock::now();
    boost::system::error_code ec;
    tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec) co_return;

    beast::tcp_stream stream(std::move(socket));
    registered.c->stream = &stream;
    beast::flat_buffer buffer = requestBuffer(limits);
    bool refused = false;
    for (bool first = true;; first = false) {
        if (!first && buffer.size() == 0) {
            stream.expires_after(limits.idle);
            auto [readError, n] = co_await stream.async_read_some(buffer.prepare(idleReadBytes), noThrow);
            if (readError) break;
            buffer.commit(n);
            started = clock::now();
        }

        requestParser parser;
        auto outcome = co_await readRequest(stream, buffer, parser, started, limits);
        refused = outcome == readOutcome::answered;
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
            refused = true;
        } else {
            exchange ex(req, *target, peer, stream, buffer);
            registered.c->inHandler = true;
            co_await handle(ex);
            registered.c->inHandler = false;
            if (ex.takenOver()) co_return;
            res = std::move(ex.res);
        }
        res.keep_alive(keepAlive);
        if (res.result() == status::no_content) res.erase(beast::http::field::content_length);  // 204 carries no length
        else res.prepare_payload();
        stream.expires_after(limits.idle);
        auto [writeError, n] = co_await bhttp::async_write(stream, res, noThrow);
        if (writeError || !keepAlive) break;
    }
    if (refused) co_await lingerAfterRefusal(stream);
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.socket().close(ec);
}

// Accept errors that concern one connection (or a momentary lack of file
// descriptors) do not end serving.
bool temporary(const boost::system::error_code& ec) {
    return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
           ec == asio::error::no_buffer_space || ec == asio::error::no_memory || ec == asio::error::try_again ||
           ec == asio::error::interrupted;
}

// Once a second: when the server has fallen idle since the last look, the
// heap pages that its connections freed go back to the system. Small buffers
// freed in no particular order leave whole free pages between blocks still in
// use, which freeing alone never returns.
asio::awaitable<void> returnMemoryWhenIdle(std::shared_ptr<connectionTable> table) {
    constexpr auto interval = std::chrono::seconds(1);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(interval);
        auto [ec] = co_await timer.async_wait(noThrow);
        if (ec) co_return;
        if (table->fellIdleSinceLastLook()) platform::returnFreeMemory();
    }
}

std::size_t connectionCapacity(const serverLimits& limits) {
    const std::size_t descriptors = platform::descriptorLimit();
    const std::size_t room =
        descriptors > 2 * reservedDescriptors ? descriptors - reservedDescriptors : descriptors / 2;
    return std::max<std::size_t>(1, std::min(limits.maxConnections, room));
}

}  // namespace

asio::awaitable<boost::system::error_code> acceptConnections(tcp::acceptor& listener, handler handle,
                                                             serverLimits limits, executorSource connectionExecutor) {
    constexpr std::chrono::milliseconds firstPause(5), longestPause(1000);
    // Long enough for a posted close to run on its loop.
    constexpr std::chrono::milliseconds afterClosing(1);
    auto pause = firstPause;
    asio::steady_timer timer(listener.get_executor());
    auto table = std::make_shared<connectionTable>(connectionCapacity(limits));
    asio::co_spawn(listener.get_executor(), returnMemoryWhenIdle(table), asio::detached);
    for (;;) {
        auto home = connectionExecutor();
        auto [ec, socket] = co_await listener.async_accept(home, noThrow);
        if (ec) {
            if (!temporary(ec)) co_return ec;
            // Out of descriptors: a waiting connection makes room at once.
            if (ec == asio::error::no_descriptors && table->closeOldestWaiting()) {
                timer.expires_after(afterClosing);
            } else {
                logLine("http: Accept error: " + ec.message() + "; retrying in " + std::to_string(pause.count()) +
                        "ms");
                timer.expires_after(pause);
                pause = std::min(pause * 2, longestPause);
            }
            co_await timer.async_wait(noThrow);
            continue;
        }
        pause = firstPause;
        if (table->full()) table->closeOldestWaiting();
        auto executor = socket.get_executor();
        asio::co_spawn(executor, session(std::move(socket), handle, limits, table), asio::detached);
    }
}

}  // namespace quayline::http
