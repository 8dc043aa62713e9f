#pragma once
// A stream layer that writes the exact opening-handshake answer. Beast's own
// carries a "Server" header that no decorator can remove and spells
// "Connection: upgrade", so while upgrading, this layer writes the exact
// answer in place of the bytes Beast hands it. Everything else passes through.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace quayline {

template <class NextLayer>
class answerStream {
public:
    using executor_type = typename NextLayer::executor_type;
    using next_layer_type = NextLayer;

    template <class... Args>
    explicit answerStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    NextLayer& next_layer() noexcept { return next_; }
    const NextLayer& next_layer() const noexcept { return next_; }

    // Called from the handshake decorator, with the accept value Beast computed.
    void answerWith(std::string_view accept) {
        answer_ =
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: ";
        answer_.append(accept).append("\r\n\r\n");
        upgrading_ = true;
    }
    void upgraded() { upgrading_ = false; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return next_.async_read_some(buffers, std::forward<Token>(token));
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) {
                if (upgrading_) return writeAnswer(std::move(handler), boost::beast::buffer_bytes(b));
                next_.async_write_some(b, std::move(handler));
            },
            token, buffers);
    }

private:
    // Beast's bytes count as written once ours are; any later part of its answer finds nothing
    // left of ours to write.
    template <class Handler>
    void writeAnswer(Handler handler, std::size_t claimed) {
        auto executor = boost::asio::get_associated_executor(handler, next_.get_executor());
        boost::asio::async_write(
            next_, boost::asio::buffer(answer_),
            boost::asio::bind_executor(
                executor, [this, claimed, h = std::move(handler)](boost::system::error_code ec, std::size_t) mutable {
                    answer_.clear();
                    std::move(h)(ec, ec ? 0 : claimed);
                }));
    }

    NextLayer next_;
    std::string answer_;
    bool upgrading_ = false;
};

// The closing handshake tears down the socket at the bottom.
template <class NextLayer, class Handler>
void async_teardown(boost::beast::role_type role, answerStream<NextLayer>& stream, Handler&& handler) {
    boost::beast::websocket::async_teardown(role, boost::beast::get_lowest_layer(stream),
                                            std::forward<Handler>(handler));
}
template <class NextLayer>
void teardown(boost::beast::role_type role, answerStream<NextLayer>& stream, boost::system::error_code& ec) {
    boost::beast::websocket::teardown(role, boost::beast::get_lowest_layer(stream), ec);
}

}  // namespace quayline
