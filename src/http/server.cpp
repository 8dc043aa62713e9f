#include "http/server.hpp"

#include "base/text.hpp"
#include "http/request_reading.hpp"
#include "http/target.hpp"
#include "log/log.hpp"
#include "platform/memory.hpp"
#include "platform/platform.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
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

// How long after a connection ends the heap's free pages go back to the
// system. A burst's connections end within moments of each other, so one
// return covers them all; under steady load the returns stay this far apart.
constexpr auto memoryReturnDelay = std::chrono::seconds(1);

class connectionTable;
asio::awaitable<void> returnFreedMemoryShortly(std::shared_ptr<connectionTable> table);

// A spawned coroutine's end: an exception that escaped it is logged, and
// serving goes on.
struct logUnexpectedEnd {
    const char* what;
    void operator()(const std::exception_ptr& failure) const {
        if (!failure) return;
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            logLine(std::string("http: ") + what + " ended by an unexpected error: " + e.what());
        } catch (...) {
            logLine(std::string("http: ") + what + " ended by an unexpected error");
        }
    }
};

// The connections one serve() holds, oldest first, from the moment each is
// accepted. Each is touched only on its own loop (one thread each), so a
// close is posted there.
class connectionTable : public std::enable_shared_from_this<connectionTable> {
public:
    struct connection {
        asio::any_io_executor loop;
        // What a close to make room closes: the session's socket, or the one a
        // handler waits on its client with; null before the session starts and
        // once it has ended.
        tcp::socket* socket = nullptr;
        bool closing = false;                // on the loop: closed to make room, perhaps before it started
        std::atomic<bool> inHandler{false};  // handlers are bounded by their own limits, unless waiting on the client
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
    }
    bool full() {
        std::scoped_lock lock(mu_);
        return held_.size() >= capacity_;
    }
    // Closes the oldest connection that waits on its client (for a request or
    // for the client to take its answer, or not yet started); false when
    // there is none.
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
            victim->closing = true;
            boost::system::error_code ignored;
            if (victim->socket) victim->socket->close(ignored);
        });
        return true;
    }

    // Called on its loop once a connection's session has ended. The first
    // end after a return arms the next one; later ends find it armed. So
    // nothing wakes while no connection ends, and every end is followed by
    // a return within the delay.
    void ended(const asio::any_io_executor& loop) {
        if (memoryReturnArmed_.exchange(true)) return;
        asio::co_spawn(loop, returnFreedMemoryShortly(shared_from_this()), logUnexpectedEnd{"memory return"});
    }
    void disarmMemoryReturn() { memoryReturnArmed_ = false; }

private:
    std::mutex mu_;
    std::list<entry> held_;
    const std::size_t capacity_;
    std::atomic<bool> memoryReturnArmed_{false};
};

// The heap pages that ended connections freed go back to the system: small
// buffers freed in no particular order leave whole free pages between blocks
// still in use (a relay's, say), which freeing alone never returns. Blocks
// from 128 KiB on are mapped apart and go back as they are freed.
asio::awaitable<void> returnFreedMemoryShortly(std::shared_ptr<connectionTable> table) {
    auto loop = co_await asio::this_coro::executor;
    asio::steady_timer timer(loop, memoryReturnDelay);
    auto [ec] = co_await timer.async_wait(noThrow);
    // Disarmed first: a connection that ends during the return arms the next.
    table->disarmMemoryReturn();
    if (!ec) platform::returnFreeMemory();
}

// A connection's place in the table, held by its session; given up when the
// session ends, or when it never starts.
class heldConnection {
public:
    heldConnection(std::shared_ptr<connectionTable> table, connectionTable::entry c)
        : table_(std::move(table)), c_(std::move(c)) {}
    heldConnection(heldConnection&& other) noexcept = default;
    heldConnection& operator=(heldConnection&&) = delete;
    ~heldConnection() {
        if (!table_) return;
        c_->socket = nullptr;
        table_->remove(c_);
    }
    connectionTable::connection* operator->() const { return c_.get(); }

private:
    std::shared_ptr<connectionTable> table_;
    connectionTable::entry c_;
};

enum class readOutcome { request, answered, closed };

// An answer to HEAD carries no content (RFC 9110 section 9.3.2), nor a length:
// its length would have to be that of the answer to GET.
void fitToMethod(response& answer, bhttp::verb method) {
    if (method != bhttp::verb::head) return;
    answer.body().clear();
    answer.erase(bhttp::field::content_length);
}

asio::awaitable<void> writeRefusal(beast::tcp_stream& stream, response answer, bhttp::verb method,
                                   const serverLimits& limits) {
    fitToMethod(answer, method);
    stream.expires_after(limits.idle);
    co_await bhttp::async_write(stream, answer, noThrow);
}

// A client that sent "Expect: 100-continue" waits for a word before it sends
// the content. The server reads every request whole before answering (its
// content is small), so it always asks for the content (RFC 9110 section
// 10.1.1): unless none is due, or some has come already, or the client
// speaks HTTP/1.0.
bool awaitsContinue(const requestParser& parser, const beast::flat_buffer& buffer) {
    const request& req = parser.get();
    if (parser.is_done() || buffer.size() > 0 || req.version() < 11) return false;
    std::string_view expectation = req[bhttp::field::expect];
    const auto first = expectation.find_first_not_of(" \t");
    if (first == std::string_view::npos) return false;
    expectation = expectation.substr(first, expectation.find_last_not_of(" \t") - first + 1);
    return lowerAscii(expectation) == "100-continue";
}

// Reads one request within the header and whole-request limits, measured from
// `started`. Malformed, oversized or ambiguously framed requests are answered here.
asio::awaitable<readOutcome> readRequest(beast::tcp_stream& stream, beast::flat_buffer& buffer, requestParser& parser,
                                         clock::time_point started, const serverLimits& limits) {
    limitParser(parser, limits);
    stream.expires_at(started + limits.readHeader);
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, noThrow);
    const bhttp::verb method = parser.get().method();
    if (!ec) {
        if (auto refusal = framingRefusal(parser)) {
            co_await writeRefusal(stream, *std::move(refusal), method, limits);
            co_return readOutcome::answered;
        }
    }
    if (!ec && !parser.is_done()) {
        stream.expires_at(started + limits.readRequest);
        if (awaitsContinue(parser, buffer)) {
            bhttp::response<bhttp::empty_body> goOn{status::continue_, 11};
            std::tie(ec, n) = co_await bhttp::async_write(stream, goOn, noThrow);
        }
        if (!ec) std::tie(ec, n) = co_await bhttp::async_read(stream, buffer, parser, noThrow);
    }
    stream.expires_never();
    if (!ec) co_return readOutcome::request;

    auto refusal = readRefusal(ec);
    if (!refusal) co_return readOutcome::closed;  // the peer went away or ran out of time
    co_await writeRefusal(stream, *std::move(refusal), method, limits);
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

asio::awaitable<void> session(tcp::socket socket, handler handle, serverLimits limits, heldConnection registered) {
    auto started = clock::now();
    boost::system::error_code ec;
    tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec || registered->closing) co_return;

    beast::tcp_stream stream(std::move(socket));
    registered->socket = &stream.socket();
    // A handler's wait on its client makes the connection one that may be closed to make room.
    auto clientWaits = [&registered, &stream](tcp::socket* waiting) {
        registered->socket = waiting ? waiting : &stream.socket();
        registered->inHandler = waiting == nullptr;
    };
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
        bool keepAlive = req.keep_alive();
        std::string escapedTarget;
        auto target = parseTarget(req.target(), escapedTarget);
        // Lives until its answer has been written.
        std::optional<exchange> ex;
        response res;
        if (req.method() == bhttp::verb::options && req.target() == "*") {
            res = response{status::ok, req.version()};
        } else if (!target) {
            res = badRequest();
            keepAlive = false;
            refused = true;
        } else {
            ex.emplace(req, *target, peer, stream, buffer, clientWaits);
            registered->inHandler = true;
            co_await handle(*ex);
            registered->inHandler = false;
            if (ex->takenOver()) co_return;
            res = std::move(ex->res);
        }
        res.keep_alive(keepAlive);
        if (res.result() == status::no_content) res.erase(beast::http::field::content_length);  // 204 carries no length
        else res.prepare_payload();
        fitToMethod(res, req.method());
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
        if (table->full() && !table->closeOldestWaiting()) {
            // Every connection held is busy in its handler, each within its own limits.
            boost::system::error_code ignored;
            socket.close(ignored);
            continue;
        }
        auto executor = socket.get_executor();
        heldConnection registered(table, table->add(executor));
        asio::co_spawn(executor, session(std::move(socket), handle, limits, std::move(registered)),
                       [table, executor](const std::exception_ptr& failure) {
                           logUnexpectedEnd{"connection"}(failure);
                           table->ended(executor);
                       });
    }
}

}  // namespace quayline::http
