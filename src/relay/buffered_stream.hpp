#pragma once
// The page's TCP connection under the WebSocket stream, with reads through a
// buffer of its own. Beast asks for at most 1536 bytes at a time, which would
// cost small messages a read each; so reads are served from a buffer filled by
// reads of up to its whole size. Large reads go straight to the socket.
#include "base/prelude.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/flat_static_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <cstddef>
#include <utility>

namespace quayline {

// Bytes read from the socket at once while Beast asks for less.
inline constexpr std::size_t pageReadBufferBytes = 32768;

class bufferedStream {
public:
    using executor_type = tcp::socket::executor_type;
    using next_layer_type = tcp::socket;

    explicit bufferedStream(tcp::socket socket) : socket_(std::move(socket)) {}

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    tcp::socket& next_layer() noexcept { return socket_; }
    const tcp::socket& next_layer() const noexcept { return socket_; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) {
                if (waiting_.size() > 0) return completeLater(std::move(handler), takeWaiting(b));
                if (boost::beast::buffer_bytes(b) >= waiting_.max_size())
                    return socket_.async_read_some(b, std::move(handler));
                auto slot = asio::get_associated_cancellation_slot(handler);
                auto executor = asio::get_associated_executor(handler, socket_.get_executor());
                socket_.async_read_some(
                    waiting_.prepare(waiting_.max_size()),
                    asio::bind_cancellation_slot(
                        slot, asio::bind_executor(executor, [this, b, h = std::move(handler)](
                                                                boost::system::error_code ec, std::size_t n) mutable {
                            waiting_.commit(n);
                            std::move(h)(ec, takeWaiting(b));
                        })));
            },
            token, buffers);
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return socket_.async_write_some(buffers, std::forward<Token>(token));
    }

private:
    template <class Buffers>
    std::size_t takeWaiting(const Buffers& b) {
        const std::size_t n = asio::buffer_copy(b, waiting_.data());
        waiting_.consume(n);
        return n;
    }

    // Completes `handler` through its executor, never inside the call that started it.
    template <class Handler>
    void completeLater(Handler&& handler, std::size_t n) {
        asio::post(get_executor(),
                   boost::beast::bind_front_handler(std::forward<Handler>(handler), boost::system::error_code(), n));
    }

    tcp::socket socket_;
    boost::beast::flat_static_buffer<pageReadBufferBytes> waiting_;  // read from the socket, not yet by Beast
};

// The WebSocket closing handshake ends by tearing down the socket underneath.
template <class Handler>
void async_teardown(boost::beast::role_type role, bufferedStream& stream, Handler&& handler) {
    boost::beast::websocket::async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}
inline void teardown(boost::beast::role_type role, bufferedStream& stream, boost::system::error_code& ec) {
    boost::beast::websocket::teardown(role, stream.next_layer(), ec);
}

}  // namespace quayline
