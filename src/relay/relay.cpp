#include "relay/relay.hpp"

#include "log/log.hpp"
#include "relay/destination_check.hpp"
#include "relay/handshake.hpp"
#include "relay/upgrade.hpp"
#include "reply/reply.hpp"
#include "websocket/page_stream.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <algorithm>
#include <array>
#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <variant>

namespace quayline {
namespace {

namespace beast = boost::beast;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

constexpr std::size_t maxMessageBytes = std::size_t{8} << 20;  // one page message, held whole before it is forwarded
constexpr std::size_t gameReadBytes = 65536;                   // one game read, sent as one message
constexpr std::size_t webSocketBufferBytes = 32768;
// Page-message buffer kept between messages: one large message must not pin megabytes for the
// rest of a relay.
constexpr std::size_t keptMessageBytes = 65536;
// Page messages that have arrived together go to the game in one write of at most this much, so
// that one busy page holds its event loop from the other relays on it only briefly.
constexpr std::size_t maxBatchBytes = 65536;
constexpr std::size_t maxBatchMessages = 64;
constexpr deadline never = deadline::max();
// How long a refusal's Close waits for the page's answer. A browser answers a Close from its
// network stack at once, whatever its page is doing; a page that does not answer within this holds
// a connection for nothing.
constexpr auto refusalCloseAnswerWait = std::chrono::seconds(5);

std::span<const unsigned char> bytesOf(const beast::flat_buffer& buffer) {
    const auto data = buffer.data();
    return {static_cast<const unsigned char*>(data.data()), data.size()};
}

std::string remoteAddress(const tcp::socket& socket) {
    error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    if (ec) return {};
    const auto address = peer.address().to_string();
    return (peer.address().is_v6() ? "[" + address + "]" : address) + ":" + std::to_string(peer.port());
}

void closeSocket(tcp::socket& socket) {
    error_code ignored;
    socket.close(ignored);
}

// Reads what the page sends after the game's stream has ended, and drops it, until the page
// closes its side.
asio::awaitable<void> discardUntilEnd(tcp::socket& page) {
    std::array<char, 4096> scrap;
    for (;;) {
        auto [ec, n] = co_await page.async_read_some(asio::buffer(scrap), noThrow);
        if (ec) co_return;
    }
}

// Bytes after the request, whether the HTTP server has read them already or they still wait in the
// socket: a page must not speak before it is answered.
bool pageSpokeEarly(const beast::flat_buffer& readAhead, tcp::socket& page) {
    error_code ec;
    return readAhead.size() != 0 || page.available(ec) != 0;
}

// One relay, from the upgrade to its end: the page's WebSocket, the game's
// connection, and the time limits over both.
class relay {
public:
    relay(tcp::socket page, tcp::socket game, const relayLimits& limits)
        : ws_(std::move(page)), game_(std::move(game)), limits_(limits) {}

    // False when the upgrade failed; nothing has been logged then. The answer selects
    // `subprotocol` unless it is empty.
    asio::awaitable<bool> upgrade(const http::request& req, std::string_view subprotocol) {
        // Bytes must never wait for more to join them, in either direction.
        error_code ignored;
        ws_.socket().set_option(tcp::no_delay(true), ignored);
        game_.set_option(tcp::no_delay(true), ignored);
        game_.non_blocking(true, ignored);         // see forward()
        ws_.socket().non_blocking(true, ignored);  // a write to the page waits only when the socket is full

        ws_.write_buffer_bytes(webSocketBufferBytes);
        ws_.auto_fragment(false);
        ws_.binary(true);
        const auto request = upgradeRequest(req);
        const bool accepted = co_await ws_.accept(request, subprotocol);
        if (!accepted) co_return false;
        ws_.read_message_max(maxMessageBytes);
        // A message's write limit runs from its first wait for the page until the message is
        // written; a write of Beast's own (a Pong, a Close) that waits is held to it as long as
        // it waits.
        ws_.onWriteWait([this](bool waiting) {
            if (waiting && deadlines_.pageWrite == never) arm(deadlines_.pageWrite, steadyClock::now() + limits_.write);
            if (!waiting && !writingMessage_) deadlines_.pageWrite = never;
        });
        co_return true;
    }

    std::string gameAddress() const { return remoteAddress(game_); }

    // Relays until either side ends or a time limit passes. True when the game's stream has
    // ended and everything before its end has been handed to the page's connection.
    asio::awaitable<bool> run() {
        // Armed before the watchdog first looks.
        deadlines_.firstPacket = steadyClock::now() + limits_.firstPacket;
        const auto opened = co_await (open() || watchdog());
        if (opened.index() != 0 || !std::get<0>(opened)) co_return false;
        const auto ended = co_await (pageToGame() || gameToPage() || watchdog());
        co_return ended.index() == 1 && std::get<1>(ended);
    }

    // Closes both connections. After the end of the game's stream the page's connection ends the
    // careful way: closing a socket while the page's bytes still arrive makes the system answer
    // with a reset, which throws away whatever is still on its way to the page. So the sending
    // side is shut down after the last bytes, and what the page still sends is read and dropped
    // until the page closes too, for at most the write limit: as long as the page has to take
    // any message. Still no Close frame: the page sees its connection end.
    asio::awaitable<void> close(bool gameStreamEnded) {
        closeSocket(game_);
        auto& page = ws_.socket();
        ws_.answered();  // Beast no longer reads
        error_code ec;
        if (gameStreamEnded) page.shutdown(tcp::socket::shutdown_send, ec);
        if (gameStreamEnded && !ec) {
            asio::steady_timer limit(co_await asio::this_coro::executor, limits_.write);
            co_await (discardUntilEnd(page) || limit.async_wait(noThrow));
        }
        closeSocket(page);
    }

private:
    // Each limit is armed by storing a point in time and disarmed with `never`, which costs no
    // timer operation per message; one watchdog watches them all.
    struct deadlines {
        deadline firstPacket = never;
        deadline pageWrite = never;
        deadline gameWrite = never;

        deadline earliest() const { return std::min({firstPacket, pageWrite, gameWrite}); }
    };

    // Arms `limit` at `at`. The watchdog sleeps until the earliest limit armed when it last
    // looked, or for good when none was; a limit earlier than that wakes it to look again. While
    // writes come and go it wakes about once per write limit, and once nothing is armed it
    // sleeps until something is.
    void arm(deadline& limit, deadline at) {
        limit = at;
        if (at < watchdogWakes_) {
            watchdogWakes_ = at;
            watchdogTimer_.cancel();
        }
    }

    // Ends when an armed deadline has passed, or when the relay's other work ends and cancels it.
    asio::awaitable<void> watchdog() {
        for (;;) {
            const auto next = deadlines_.earliest();
            if (next <= steadyClock::now()) break;
            watchdogWakes_ = next;
            watchdogTimer_.expires_at(next);
            auto [ec] = co_await watchdogTimer_.async_wait(noThrow);
            // Cancelled by arm() to look again, or by the end of the work beside it.
            if (ec && (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
                break;
        }
        watchdogWakes_ = deadline::min();  // no watchdog to wake
    }

    // Writes the bytes whole, however many writes that takes, under one deadline. What the socket
    // takes at once is written at once, without a round through the event loop; only the rest waits,
    // and only then is the deadline armed.
    asio::awaitable<bool> forward(asio::const_buffer bytes) {
        error_code ec;
        const std::size_t n = game_.write_some(bytes, ec);
        if (ec == asio::error::would_block) ec = {};
        if (!ec && n < bytes.size()) {
            arm(deadlines_.gameWrite, steadyClock::now() + limits_.write);
            std::tie(ec, std::ignore) = co_await asio::async_write(game_, bytes + n, noThrow);
            deadlines_.gameWrite = never;
        }
        co_return !ec;
    }

    // Appends the page's next message to bytes_; false when the relay must end (the read failed
    // or the message is text).
    asio::awaitable<bool> readMessage() {
        auto [ec, n] = co_await ws_.async_read(bytes_, noThrow);
        ws_.answered();
        co_return !ec && !ws_.got_text();
    }

    // Appends binary messages until the bytes begin with a valid handshake packet (true) or the
    // relay must end (false).
    asio::awaitable<bool> gatherFirstPacket() {
        for (;;) {
            // Each awaited value is named before it is tested: GCC 12 miscompiles `if (!co_await …)`.
            const bool read = co_await readMessage();
            if (!read) co_return false;
            const auto verdict = minecraftHandshake(bytesOf(bytes_));
            if (verdict.decided) co_return verdict.valid;
        }
    }

    // The gathered bytes reach the game before anything else, in one forward with the messages
    // that have arrived whole behind them.
    asio::awaitable<bool> open() {
        const bool valid = co_await gatherFirstPacket();
        if (!valid) co_return false;
        deadlines_.firstPacket = never;
        const auto batch = takeArrivedMessages();
        const bool forwarded = co_await forward(asio::buffer(bytes_.data().data(), batch.wholeBytes));
        co_return forwarded && !batch.readFailed;
    }

    asio::awaitable<void> pageToGame() {
        for (;;) {
            bytes_.clear();
            if (bytes_.capacity() > keptMessageBytes) bytes_.shrink_to_fit();
            const bool read = co_await readMessage();
            if (!read) co_return;
            const auto batch = takeArrivedMessages();
            const bool forwarded = co_await forward(asio::buffer(bytes_.data().data(), batch.wholeBytes));
            if (!forwarded) break;
            if (batch.readFailed) co_return;
        }
        // The game's connection has failed. What the game sent before the failure may still be on
        // its way to the page: gameToPage passes it on and ends the relay once its reads fail too.
        asio::steady_timer forever(co_await asio::this_coro::executor, never);
        co_await forever.async_wait(noThrow);
    }

    struct arrived {
        std::size_t wholeBytes = 0;  // of whole messages in bytes_
        bool readFailed = false;     // which ends the relay once those are forwarded
    };

    // Appends the page's further binary messages that have already arrived whole, while the batch
    // stays within its bounds, so that they go to the game in the same write. Reading them does
    // not wait, so nothing is held back for them; a message not all here, or anything but a binary
    // message, is left to the next read.
    arrived takeArrivedMessages() {
        arrived batch{bytes_.size()};
        for (std::size_t messages = 1; messages < maxBatchMessages && batch.wholeBytes < maxBatchBytes; ++messages) {
            if (!ws_.messageWaiting(maxBatchBytes - batch.wholeBytes)) break;
            error_code ec;
            ws_.read(bytes_, ec);
            if (ec) return {batch.wholeBytes, true};
            batch.wholeBytes = bytes_.size();
        }
        return batch;
    }

    // Each read becomes one binary message, sent at once. True when the game's stream has ended
    // (or its connection failed) after every byte before it was sent; false when sending failed.
    asio::awaitable<bool> gameToPage() {
        const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(gameReadBytes);
        const auto space = asio::buffer(buffer.get(), gameReadBytes);
        for (;;) {
            auto [readError, n] = co_await game_.async_read_some(space, noThrow);
            if (n > 0) {
                writingMessage_ = true;
                auto [writeError, sent] = co_await ws_.async_write(asio::buffer(buffer.get(), n), noThrow);
                writingMessage_ = false;
                deadlines_.pageWrite = never;
                if (writeError) co_return false;
            }
            if (readError) co_return true;
        }
    }

    pageStream ws_;
    tcp::socket game_;
    const relayLimits limits_;
    deadlines deadlines_;
    bool writingMessage_ = false;  // a message of the game's is being written to the page
    asio::steady_timer watchdogTimer_{game_.get_executor()};
    deadline watchdogWakes_ = deadline::min();  // when the watchdog's timer rings; min() while none waits
    beast::flat_buffer bytes_;                  // the gathered first bytes, then the page's messages a write at a time
};

// The Close frame that gives a refusal after a completed upgrade: status code 4000 + the HTTP
// status the refusal has otherwise, the error code as reason (every code fits the 123 bytes a
// reason may take).
std::string refusalClose(failure f) {
    const errorReply& refusal = errorOf(f);
    const unsigned code = 4000 + static_cast<unsigned>(refusal.status);
    std::string frame{'\x88', static_cast<char>(2 + refusal.code.size()), static_cast<char>(code >> 8),
                      static_cast<char>(code & 0xFF)};
    return frame.append(refusal.code);
}

// Sends the refusal's Close and closes the connection once the page has answered it. The end of
// the stream must not follow the Close before the page has spoken: a browser still taking over
// the connection from its HTTP layer (Firefox) then sees it end during the upgrade, fails the
// WebSocket without its Close and counts a failed connection, which delays its next ones.
asio::awaitable<void> sendCloseAndEnd(tcp::socket& page, const std::string& frame) {
    auto [ec, n] = co_await asio::async_write(page, asio::buffer(frame), noThrow);
    if (ec) co_return;
    std::array<char, 256> answer;
    std::tie(ec, n) = co_await page.async_read_some(asio::buffer(answer), noThrow);
    if (ec) co_return;
    page.shutdown(tcp::socket::shutdown_send, ec);
    if (!ec) co_await discardUntilEnd(page);
}

// A refusal for a page that asked for it as a Close frame: the upgrade is completed (selecting the
// refusal's subprotocol where the page offers it), the Close frame sent at once, and the
// connection ended the careful way, as a relay's is, once the page has answered (within
// refusalCloseAnswerWait). From the upgrade on it waits only on the page, so the server may close
// it to make room for new connections. A request that cannot be upgraded gets the HTTP error.
asio::awaitable<void> refuse(http::exchange& ex, std::string_view origin, failure f, bool asClose) {
    if (!asClose || upgradeRefusal(ex.req, origin)) {
        replyError(ex.res, f);
        co_return;
    }
    auto [socket, readAhead] = ex.takeOver();
    if (pageSpokeEarly(readAhead, socket)) co_return;  // no answer at all, as for a relay

    pageStream ws(std::move(socket));
    auto& page = ws.socket();
    const auto waiting = ex.waitOnClient(page);
    const bool offered = listsExactToken(ex.req, beast::http::field::sec_websocket_protocol, refusalSubprotocol);
    const bool accepted = co_await ws.accept(upgradeRequest(ex.req), offered ? refusalSubprotocol : std::string_view());
    if (accepted) {
        asio::steady_timer timer(co_await asio::this_coro::executor, refusalCloseAnswerWait);
        co_await (sendCloseAndEnd(page, refusalClose(f)) || timer.async_wait(noThrow));
    }
    closeSocket(page);
}

}  // namespace

asio::awaitable<void> serveRelay(relayService& relays, http::exchange& ex, std::string_view origin) {
    const bool asClose = refusalsAsClose(ex.target);
    auto queried = co_await resolveQueried(relays, ex.target);
    if (const auto* refused = std::get_if<failure>(&queried)) {
        co_await refuse(ex, origin, *refused, asClose);
        co_return;
    }
    auto& reachable = std::get<reachableDestination>(queried);
    auto slot = relays.slots.tryAcquire();  // given back when this request's handling ends
    if (!slot) {
        co_await refuse(ex, origin, failure::tooManyConnections, asClose);
        co_return;
    }
    const std::string destinationText = hostPort(reachable.query);
    auto game = co_await relays.dial(reachable.reachBy, std::move(reachable.target));
    if (!game) {
        logLine("[connect] failed " + destinationText);
        slot.reset();  // a Close may wait for the page's answer: the slot is free before that
        co_await refuse(ex, origin, failure::connectionFailed, asClose);
        co_return;
    }
    if (const auto refusal = upgradeRefusal(ex.req, origin)) {
        refuseUpgrade(ex.res, *refusal);
        co_return;
    }
    auto [page, readAhead] = ex.takeOver();
    if (pageSpokeEarly(readAhead, page)) co_return;  // no answer at all

    // Only a page that takes refusals as Close frames learns from the answer that its relay opened.
    const bool selectSubprotocol =
        asClose && listsExactToken(ex.req, beast::http::field::sec_websocket_protocol, relaySubprotocol);
    relay r(std::move(page), *std::move(game), relays.limits);
    const bool upgraded = co_await r.upgrade(ex.req, selectSubprotocol ? relaySubprotocol : std::string_view());
    if (!upgraded) co_return;
    logLine("[connect] " + destinationText + " -> " + r.gameAddress() + " (website " + std::string(origin) + ")");
    const bool gameStreamEnded = co_await r.run();
    logLine("[disconnect] " + destinationText);
    co_await r.close(gameStreamEnded);
}

}  // namespace quayline
