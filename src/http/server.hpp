#pragma once
// The HTTP/1.1 server: the listener's accept loop and one coroutine per
// connection, with the read, request and idle time limits and the header
// size limit. Every request goes to one handler.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/url/url_view.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace quayline::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using request = beast::http::request<beast::http::string_body>;
using response = beast::http::response<beast::http::string_body>;
using status = beast::http::status;

struct serverLimits {
    std::chrono::steady_clock::duration readHeader = std::chrono::seconds(5);
    std::chrono::steady_clock::duration readRequest = std::chrono::seconds(10);  // body included
    std::chrono::steady_clock::duration idle = std::chrono::seconds(30);         // between kept-alive requests
    std::size_t headerBytes = 8192 + 4096;  // the header block plus a fixed margin, as browsers expect
    std::size_t bodyBytes = 1024 * 1024;    // no endpoint reads more than a few hundred bytes
};

// One request being answered. The handler fills `res` (the server writes it
// after the handler returns) or takes the connection over: a WebSocket
// upgrade moves `stream` out and sets `takenOver`, and the server then
// forgets the connection.
struct exchange {
    request& req;
    boost::urls::url_view target;  // the parsed request target; path() and params() are decoded
    tcp::endpoint peer;
    response res;
    beast::tcp_stream& stream;
    beast::flat_buffer& buffer;  // bytes read past the request, if any
    bool takenOver = false;
};

using handler = std::function<asio::awaitable<void>(exchange&)>;

// Where the next accepted connection runs.
using executorSource = std::function<asio::any_io_executor()>;

// Accepts until the listener fails and returns that error. Each connection
// runs on the executor that `connectionExecutor` gives, by default on a strand
// of its own.
asio::awaitable<boost::system::error_code> serve(tcp::acceptor& listener, handler handle,
                                                 serverLimits limits = {}, executorSource connectionExecutor = {});

// One event loop per thread. A connection stays on the loop it was accepted
// onto, so each step of a relay follows the last on the same thread: no other
// thread has to be woken to carry an operation on, which on a shared loop costs
// a relay about half its throughput and a good part of its round-trip time.
class eventLoops {
public:
    explicit eventLoops(unsigned count);
    asio::io_context& first() { return *loops_.front(); }
    // The loops in turn, one per call.
    asio::any_io_executor next();
    // Runs every loop on a thread of its own, the first on the calling thread.
    void run();

private:
    std::vector<std::unique_ptr<asio::io_context>> loops_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning_;
    std::atomic<std::size_t> next_{0};
};

}  // namespace quayline::http
