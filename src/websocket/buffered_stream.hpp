#pragma once
// The page's TCP connection under the WebSocket stream, with reads through a
// buffer of its own. Beast asks for at most 1536 bytes at a time, which would
// cost small messages a read each; so reads are served from a buffer filled by
// reads of up to its whole size. Large payload reads go straight to the socket.
//
// Beast is never handed a byte past the end of the message it is reading: what
// it has not asked for stays here, beginning at a frame header, so that the
// relay can see whether a whole further message has already arrived and read
// it without waiting.
#include "base/prelude.hpp"
#include "websocket/frame_header.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_static_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <span>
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

    // Whether the next message is binary, at most `maxBytes` long and here whole, in one frame
    // that Beast takes as it is (masked, the length in its shortest form): reading it then
    // neither waits nor writes.
    bool messageWaiting(std::size_t maxBytes) const {
        if (!frames_.atFrameStart()) return false;
        const auto held = waitingBytes();
        const auto h = readFrameHeader(held);
        return h && h->fin && h->reserved == 0 && h->opcode == binaryOpcode && h->masked && h->shortestLength &&
               h->payloadBytes <= maxBytes && h->frameBytes() <= held.size();
    }

    // Synchronous reads take only what is here: the relay reads synchronously only a message
    // that messageWaiting() has found whole.
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
        ec = waiting_.size() > 0 ? boost::system::error_code() : asio::error::would_block;
        return takeWaiting(buffers);
    }
    // Beast would answer a control frame met in a synchronous read through these; the relay's
    // synchronous reads never meet one. The throwing forms complete Beast's stream concept.
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
        return socket_.write_some(buffers, ec);
    }
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers) {
        boost::system::error_code ec;
        const std::size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers) {
        return socket_.write_some(buffers);
    }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) {
                if (waiting_.size() > 0) return completeLater(std::move(handler), takeWaiting(b));
                const std::size_t asked = boost::beast::buffer_bytes(b);
                if (asked >= waiting_.max_size() && frames_.payloadLeft() >= asked)
                    return readPayload(b, std::move(handler));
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

    // Called with true when a write has to wait for the page to take bytes, and with false once
    // that write is done: time limits on writing need to run only while one waits.
    void onWriteWait(std::function<void(bool)> f) { writeWait_ = std::move(f); }

    // On a non-blocking socket, what the socket takes at once is written at once, and only a
    // write the socket cannot take waits for the page.
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) {
                if (socket_.non_blocking()) {
                    boost::system::error_code ec;
                    const std::size_t n = socket_.write_some(b, ec);
                    if (ec != asio::error::would_block) return completeLater(std::move(handler), n, ec);
                }
                if (writeWait_) writeWait_(true);
                auto slot = asio::get_associated_cancellation_slot(handler);
                auto executor = asio::get_associated_executor(handler, socket_.get_executor());
                socket_.async_write_some(
                    b,
                    asio::bind_cancellation_slot(
                        slot, asio::bind_executor(executor, [this, h = std::move(handler)](boost::system::error_code ec,
                                                                                           std::size_t n) mutable {
                            if (writeWait_) writeWait_(false);
                            std::move(h)(ec, n);
                        })));
            },
            token, buffers);
    }

private:
    std::span<const unsigned char> waitingBytes() const {
        const auto data = waiting_.data();
        return {static_cast<const unsigned char*>(data.data()), data.size()};
    }

    // As much of what is here as fits, up to the end of the message under way.
    template <class Buffers>
    std::size_t takeWaiting(const Buffers& b) {
        const auto held = waitingBytes().first(std::min(waiting_.size(), boost::beast::buffer_bytes(b)));
        const std::size_t n = asio::buffer_copy(b, asio::buffer(held.data(), frames_.withinMessage(held)));
        frames_.pass(held.first(n));
        waiting_.consume(n);
        return n;
    }

    // Payload straight into Beast's buffer, which asks for no more than the frame's rest.
    template <class Buffers, class Handler>
    void readPayload(const Buffers& b, Handler handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto executor = asio::get_associated_executor(handler, socket_.get_executor());
        socket_.async_read_some(
            b, asio::bind_cancellation_slot(
                   slot, asio::bind_executor(executor, [this, b, h = std::move(handler)](boost::system::error_code ec,
                                                                                         std::size_t n) mutable {
                       const auto got = boost::beast::buffers_prefix(n, b);
                       for (const auto part : boost::beast::buffers_range_ref(got))
                           frames_.pass({static_cast<const unsigned char*>(part.data()), part.size()});
                       std::move(h)(ec, n);
                   })));
    }

    // Completes `handler` through its executor, never inside the call that started it.
    template <class Handler>
    void completeLater(Handler&& handler, std::size_t n, boost::system::error_code ec = {}) {
        asio::post(get_executor(), boost::beast::bind_front_handler(std::forward<Handler>(handler), ec, n));
    }

    tcp::socket socket_;
    boost::beast::flat_static_buffer<pageReadBufferBytes> waiting_;  // read from the socket, not yet by Beast
    frameBoundaries frames_;                                         // of the bytes handed to Beast
    std::function<void(bool)> writeWait_;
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
