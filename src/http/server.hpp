#pragma once
// The HTTP/1.1 server: the listener's accept loop and one coroutine per
// connection, with the read, request and idle time limits and the header
// size and field limits. Every request goes to one handler.
#include "base/prelude.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/url/url_view.hpp>

#include <chrono>
#include <cstddef>
#include <functional>

namespace quayline::http {

namespace beast = boost::beast;
using request = beast::http::request<beast::http::string_body>;
using response = beast::http::response<beast::http::string_body>;
using status = beast::http::status;

struct serverLimits {
    std::chrono::steady_clock::duration readHeader = std::chrono::seconds(5);
    std::chrono::steady_clock::duration readRequest = std::chrono::seconds(10);  // body included
    // Between kept-alive requests, and for writing one answer: a client that
    // never reads its answers does not hold its connection for ever.
    std::chrono::steady_clock::duration idle = std::chrono::seconds(30);
    std::size_t headerBytes = 8192 + 4096;  // the header block plus a fixed margin, as browsers expect
    // Fields in one request, trailer included. Browsers send about twenty;
    // past this a request is refused like one beyond `headerBytes`.
    std::size_t headerFields = 100;
    // No endpoint looks past the first 128 bytes of a body; this leaves pages
    // room for whatever else they send along.
    std::size_t bodyBytes = std::size_t{16} * 1024;
    // The most one connection holds unparsed: a header block, or a chunk-size
    // line with its extensions, or the trailer block.
    std::size_t bufferBytes = std::size_t{16} * 1024;
    // Connections held at once, counted from the moment they are accepted,
    // handlers' included. Beyond it (or the descriptors the process may hold),
    // the oldest one that waits on its client is closed to make room, or the
    // new one when every one held is busy in its handler: browsers keep a few,
    // and a local process holding many cannot shut everyone else out.
    std::size_t maxConnections = 512;
};

// The connection a handler takes over: the socket, and any bytes the server
// read past the request.
struct takenConnection {
    tcp::socket socket;
    beast::flat_buffer readAhead;
};

// One request being answered. The handler fills `res` (the server writes it
// after the handler returns) or takes the connection over, after which the
// server forgets the connection.
class exchange {
public:
    // `clientWaits` learns which socket a handler waits on its client with
    // (see waitOnClient), and null when that wait ends.
    using clientWaitReport = std::function<void(tcp::socket*)>;

    exchange(request& received, boost::urls::url_view parsedTarget, tcp::endpoint from, beast::tcp_stream& stream,
             beast::flat_buffer& buffer, clientWaitReport clientWaits = {})
        : req(received),
          target(parsedTarget),
          peer(std::move(from)),
          res(status::ok, received.version()),
          stream_(stream),
          buffer_(buffer),
          clientWaits_(std::move(clientWaits)) {}
    exchange(const exchange&) = delete;
    exchange& operator=(const exchange&) = delete;
    ~exchange() {
        if (answered_) answered_();
    }

    request& req;
    boost::urls::url_view target;  // the parsed request target; path() and params() are decoded
    tcp::endpoint peer;
    response res;

    // For a WebSocket upgrade: the server writes no answer and leaves the connection alone.
    takenConnection takeOver() {
        takenOver_ = true;
        return {stream_.release_socket(), std::move(buffer_)};
    }
    bool takenOver() const { return takenOver_; }

    // While it lives, a handler that has taken the connection over waits only
    // on its client (a refusal's Close answer): the server may then close
    // `socket` to make room, as it closes a connection that waits for its
    // next request. The socket outlives it.
    class clientWait {
    public:
        explicit clientWait(clientWaitReport report) : report_(std::move(report)) {}
        clientWait(const clientWait&) = delete;
        clientWait& operator=(const clientWait&) = delete;
        ~clientWait() {
            if (report_) report_(nullptr);
        }

    private:
        clientWaitReport report_;
    };
    [[nodiscard]] clientWait waitOnClient(tcp::socket& socket) {
        if (clientWaits_) clientWaits_(&socket);
        return clientWait(clientWaits_);
    }

    // `done` runs once the answer has been written, or the connection has
    // ended without it.
    void whenAnswered(std::function<void()> done) { answered_ = std::move(done); }

private:
    beast::tcp_stream& stream_;
    beast::flat_buffer& buffer_;
    bool takenOver_ = false;
    std::function<void()> answered_;
    clientWaitReport clientWaits_;
};

using handler = std::function<asio::awaitable<void>(exchange&)>;

// Where the next accepted connection runs.
using executorSource = std::function<asio::any_io_executor()>;

// Accepts until the listener fails and returns that error. Each connection
// runs on the executor that `connectionExecutor` gives.
asio::awaitable<boost::system::error_code> acceptConnections(tcp::acceptor& listener, handler handle,
                                                             serverLimits limits, executorSource connectionExecutor);

}  // namespace quayline::http
