#pragma once
// The HTTP/1.1 server: the listener's accept loop and one coroutine per
// connection, with the read, request and idle time limits and the header
// size limit. Every request goes to one handler.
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

// Accepts until the listener fails and returns that error. Each connection
// runs on its own strand.
asio::awaitable<boost::system::error_code> serve(tcp::acceptor& listener, handler handle,
                                                 serverLimits limits = {});

}  // namespace quayline::http
