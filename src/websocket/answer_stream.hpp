#pragma once
// The stream layer under Beast's WebSocket stream that governs what Beast
// answers the page and how long it may take.
//
// The opening-handshake answer: Beast's carries a "Server" header that no
// decorator can remove and spells "Connection: upgrade", so while upgrading,
// this layer writes the exact answer in place of the bytes Beast hands it.
//
// The answer to a Close: Beast echoes any status code it does not know to be
// reserved (5000 and above too) and answers a Close without a status code with
// 1000. The relay names the Close that must be sent instead, and this layer
// writes it in place of Beast's.
//
// Time: Beast answers control frames inside a read. Once this layer has handed
// it bytes, until it asks for more or the relay has taken a message, Beast is
// writing what it owes the page (a Pong, or a Close and the closing handshake
// after it), or waiting to write it behind a message under way. That must end
// within answerTimeout; otherwise the connection is closed, which ends the
// relay. The time is kept as a point in time. Beast can only be held up by a
// write to the page, its own answer or a message it waits behind; while none is
// under way it asks for more, hands over a message or starts writing. So the
// timer is armed only while Beast owes something with a write under way, and
// only when it is not waiting already: a relay whose page sends no control
// frames rarely arms it, and an idle relay never does.
#include "base/prelude.hpp"
#include "websocket/frame_header.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quayline {

// A completion handler through which `tap` sees each result before `handler` does. It keeps
// every property of `handler` (executor, cancellation slot, allocator, and whether it continues
// the operation that started it), so that wrapping costs the completion no extra round.
template <class Handler, class Tap>
struct tappedHandler {
    Handler handler;
    Tap tap;

    void operator()(boost::system::error_code ec, std::size_t n) {
        tap(ec, n);
        std::move(handler)(ec, n);
    }
    friend bool asio_handler_is_continuation(tappedHandler* self) {
        return boost_asio_handler_cont_helpers::is_continuation(self->handler);
    }
};

// How long Beast may take over what it owes the page: a Pong, or a Close and the closing
// handshake after it.
inline constexpr auto answerTimeout = std::chrono::seconds(1);

template <class NextLayer>
class answerStream {
public:
    using executor_type = typename NextLayer::executor_type;
    using next_layer_type = NextLayer;

    template <class... Args>
    explicit answerStream(Args&&... args) : next_(std::forward<Args>(args)...), answerTimer_(next_.get_executor()) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    NextLayer& next_layer() noexcept { return next_; }
    const NextLayer& next_layer() const noexcept { return next_; }

    // Called from the handshake decorator, with the accept value Beast computed and the
    // subprotocol selected, if any.
    void answerWith(std::string_view accept, std::string_view subprotocol = {}) {
        answer_ =
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: ";
        answer_.append(accept).append("\r\n");
        if (!subprotocol.empty()) answer_.append("Sec-WebSocket-Protocol: ").append(subprotocol).append("\r\n");
        answer_.append("\r\n");
        upgrading_ = true;
    }
    void upgraded() { upgrading_ = false; }

    // The next Close frame Beast writes is written as `frame` instead.
    void answerCloseWith(std::string frame) { closeAnswer_ = std::move(frame); }

    // Beast has handed the relay a whole message, or no longer reads: it owes the page nothing.
    void answered() { answerBy_ = never; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) {
                answerBy_ = never;  // Beast waits for the page
                auto tap = [this](boost::system::error_code ec, std::size_t) {
                    if (!ec) owe();
                };
                next_.async_read_some(b, tappedHandler<decltype(handler), decltype(tap)>{std::move(handler), tap});
            },
            token, buffers);
    }

    // Synchronous reads pass through: the relay reads synchronously only whole binary frames that
    // are already here, so Beast owes the page nothing for them and writes nothing through the
    // synchronous writes, which are followed as the asynchronous ones are all the same.
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
        return next_.read_some(buffers, ec);
    }
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers) {
        return next_.read_some(buffers);
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
        const std::size_t n = next_.write_some(buffers, ec);
        passWritten(buffers, n);
        return n;
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers) {
        const std::size_t n = next_.write_some(buffers);
        passWritten(buffers, n);
        return n;
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) {
                ++writesUnderWay_;
                if (answerBy_ != never) watchAnswer();
                if (upgrading_) return writeInstead(std::move(handler), answer_, boost::beast::buffer_bytes(b));
                // Beast writes its Close in one piece, so the whole of it counts as written.
                if (const auto frame = closeFrameAt(b)) return writeInstead(std::move(handler), closeAnswer_, *frame);
                auto tap = [this, b](boost::system::error_code, std::size_t n) {
                    --writesUnderWay_;
                    passWritten(b, n);
                };
                next_.async_write_some(b, tappedHandler<decltype(handler), decltype(tap)>{std::move(handler), tap});
            },
            token, buffers);
    }

private:
    static constexpr deadline never = deadline::max();
    static constexpr unsigned closeOpcode = 0x8;

    // The length of the Close frame that `b` begins with, when a replacement waits for it and
    // `b` holds all of it.
    template <class Buffers>
    std::optional<std::size_t> closeFrameAt(const Buffers& b) const {
        if (closeAnswer_.empty() || !written_.atFrameStart()) return std::nullopt;
        unsigned char head[14];
        const std::size_t n = asio::buffer_copy(asio::buffer(head), b);
        const auto h = readFrameHeader({head, n});
        if (!h || h->opcode != closeOpcode || h->frameBytes() > boost::beast::buffer_bytes(b)) return std::nullopt;
        return static_cast<std::size_t>(h->frameBytes());
    }

    // Writes `ours` in place of Beast's bytes, which count as written, `claimed` of them, once
    // ours are.
    template <class Handler>
    void writeInstead(Handler handler, std::string& ours, std::size_t claimed) {
        auto executor = asio::get_associated_executor(handler, next_.get_executor());
        asio::async_write(next_, asio::buffer(ours),
                          asio::bind_executor(executor, [this, &ours, claimed, h = std::move(handler)](
                                                            boost::system::error_code ec, std::size_t) mutable {
                              --writesUnderWay_;
                              ours.clear();
                              std::move(h)(ec, ec ? 0 : claimed);
                          }));
    }

    // The first `n` bytes of `b` have been written.
    template <class Buffers>
    void passWritten(const Buffers& b, std::size_t n) {
        for (auto it = asio::buffer_sequence_begin(b); n > 0 && it != asio::buffer_sequence_end(b); ++it) {
            const asio::const_buffer part(*it);
            const std::size_t taken = std::min(n, part.size());
            written_.pass({static_cast<const unsigned char*>(part.data()), taken});
            n -= taken;
        }
    }

    void owe() {
        answerBy_ = steadyClock::now() + answerTimeout;
        if (writesUnderWay_ > 0) watchAnswer();
    }

    void watchAnswer() {
        if (!timerWaiting_) waitForAnswer();
    }

    // The timer's wait outlives this layer only when the layer's destruction cancels it.
    void waitForAnswer() {
        timerWaiting_ = true;
        answerTimer_.expires_at(answerBy_);
        answerTimer_.async_wait([this](boost::system::error_code ec) {
            if (ec) return;
            timerWaiting_ = false;
            if (answerBy_ == never) return;
            if (answerBy_ > steadyClock::now()) return waitForAnswer();
            // The write stuck on the page's full window is cancelled before the socket is closed:
            // closing alone does not end it everywhere (wine's closesocket leaves a pending
            // overlapped send waiting until the page reads or goes away).
            auto& socket = boost::beast::get_lowest_layer(next_);
            boost::system::error_code ignored;
            socket.cancel(ignored);
            socket.close(ignored);
        });
    }

    NextLayer next_;
    std::string answer_;
    bool upgrading_ = false;
    std::string closeAnswer_;  // empty: Beast's own Close is right
    frameBoundaries written_;  // of every byte written to the page
    deadline answerBy_ = never;
    asio::steady_timer answerTimer_;
    bool timerWaiting_ = false;
    unsigned writesUnderWay_ = 0;  // asynchronous writes to the page begun and not yet complete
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

template <template <class, class> class Associator, class Handler, class Tap, class DefaultCandidate>
struct boost::asio::associator<Associator, quayline::tappedHandler<Handler, Tap>, DefaultCandidate> {
    using type = typename Associator<Handler, DefaultCandidate>::type;

    static type get(const quayline::tappedHandler<Handler, Tap>& h) noexcept {
        return Associator<Handler, DefaultCandidate>::get(h.handler);
    }
    static auto get(const quayline::tappedHandler<Handler, Tap>& h, const DefaultCandidate& c) noexcept {
        return Associator<Handler, DefaultCandidate>::get(h.handler, c);
    }
};
