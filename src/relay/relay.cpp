#include "relay/relay.hpp"

#include "log/log.hpp"
#include "relay/answer_stream.hpp"
#include "relay/buffered_stream.hpp"
#include "relay/destination_check.hpp"
#include "relay/handshake.hpp"
#include "relay/upgrade.hpp"
#include "reply/reply.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <utility>

namespace quayline {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using field = beast::http::field;
using namespace asio::experimental::awaitable_operators;

constexpr std::size_t maxMessageBytes = std::size_t{8} << 20;  // one page message, held whole before it is forwarded
constexpr std::size_t gameReadBytes = 65536;                   // one game read, sent as one message
constexpr std::size_t webSocketBufferBytes = 32768;
// Page-message buffer kept between messages: one large message must not pin megabytes for the
// rest of a relay.
constexpr std::size_t keptMessageBytes = 65536;
// Answering a Close (and any closing handshake Beast runs after a protocol error or an oversized
// message) may take this long before the connection is simply dropped.
constexpr auto closingTimeout = std::chrono::seconds(1);
constexpr deadline never = deadline::max();

using pageSocket = websocket::stream<answerStream<bufferedStream>>;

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

    // False when the upgrade failed; nothing has been logged then.
    asio::awaitable<bool> upgrade(const http::request& req) {
        // Bytes must never wait for more to join them, in either direction.
        error_code ignored;
        beast::get_lowest_layer(ws_).set_option(tcp::no_delay(true), ignored);
        game_.set_option(tcp::no_delay(true), ignored);
        game_.non_blocking(true, ignored);  // see forward()

        ws_.set_option(websocket::stream_base::decorator(
            [this](websocket::response_type& res) { ws_.next_layer().answerWith(res[field::sec_websocket_accept]); }));
        ws_.write_buffer_bytes(webSocketBufferBytes);
        ws_.auto_fragment(false);
        ws_.binary(true);
        auto [upgradeError] = co_await ws_.async_accept(upgradeRequest(req), noThrow);
        ws_.next_layer().upgraded();
        if (upgradeError) co_return false;
        ws_.read_message_max(maxMessageBytes);
        ws_.set_option(websocket::stream_base::timeout{closingTimeout, websocket::stream_base::none(), false});
        co_return true;
    }

    std::string gameAddress() const { return remoteAddress(game_); }

    // Relays until either side ends or a time limit passes.
    asio::awaitable<void> run() {
        // Armed before the watchdog first looks: the first packet's limit may exceed the write limit.
        deadlines_.firstPacket = steadyClock::now() + limits_.firstPacket;
        const auto opened = co_await (open() || watchdog());
        if (opened.index() == 0 && std::get<0>(opened)) co_await (pageToGame() || gameToPage() || watchdog());
    }

    void close() {
        closeSocket(beast::get_lowest_layer(ws_));
        closeSocket(game_);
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

    // Ends when an armed deadline has passed. It never sleeps longer than the write limit, the
    // longest limit that can be armed while it sleeps: such a deadline lies at least that far
    // ahead, so it is never checked late.
    asio::awaitable<void> watchdog() {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
            const auto now = steadyClock::now();
            const auto next = deadlines_.earliest();
            if (next <= now) co_return;
            timer.expires_at(std::min(next, now + limits_.write));
            if (auto [ec] = co_await timer.async_wait(noThrow); ec) co_return;
        }
    }

    // Writes the bytes whole, however many writes that takes, under one deadline. What the socket
    // takes at once is written at once, without a round through the event loop; only the rest waits.
    asio::awaitable<bool> forward(asio::const_buffer bytes) {
        deadlines_.gameWrite = steadyClock::now() + limits_.write;
        error_code ec;
        const std::size_t n = game_.write_some(bytes, ec);
        if (ec == asio::error::would_block) ec = {};
        if (!ec && n < bytes.size()) std::tie(ec, std::ignore) = co_await asio::async_write(game_, bytes + n, noThrow);
        deadlines_.gameWrite = never;
        co_return !ec;
    }

    // Appends binary messages until the bytes begin with a valid handshake packet (true) or the
    // relay must end (false).
    asio::awaitable<bool> gatherFirstPacket() {
        for (;;) {
            auto [ec, n] = co_await ws_.async_read(bytes_, noThrow);
            if (ec || ws_.got_text()) co_return false;
            const auto verdict = minecraftHandshake(bytesOf(bytes_));
            if (verdict.decided) co_return verdict.valid;
        }
    }

    // The gathered bytes reach the game in one forward, before anything else.
    asio::awaitable<bool> open() {
        const bool valid = co_await gatherFirstPacket();
        if (!valid) co_return false;
        deadlines_.firstPacket = never;
        const bool forwarded = co_await forward(bytes_.data());
        co_return forwarded;
    }

    asio::awaitable<void> pageToGame() {
        for (;;) {
            bytes_.clear();
            if (bytes_.capacity() > keptMessageBytes) bytes_.shrink_to_fit();
            auto [ec, n] = co_await ws_.async_read(bytes_, noThrow);
            if (ec || ws_.got_text()) co_return;
            const bool forwarded = co_await forward(bytes_.data());
            if (!forwarded) co_return;
        }
    }

    // Each read becomes one binary message, sent at once.
    asio::awaitable<void> gameToPage() {
        const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(gameReadBytes);
        const auto space = asio::buffer(buffer.get(), gameReadBytes);
        for (;;) {
            auto [readError, n] = co_await game_.async_read_some(space, noThrow);
            if (n > 0) {
                deadlines_.pageWrite = steadyClock::now() + limits_.write;
                auto [writeError, sent] = co_await ws_.async_write(asio::buffer(buffer.get(), n), noThrow);
                deadlines_.pageWrite = never;
                if (writeError) co_return;
            }
            if (readError) co_return;
        }
    }

    pageSocket ws_;
    tcp::socket game_;
    const relayLimits limits_;
    deadlines deadlines_;
    beast::flat_buffer bytes_;  // the gathered first bytes, then each page message in turn
};

}  // namespace

asio::awaitable<void> serveRelay(relayService& relays, http::exchange& ex, std::string_view origin) {
    auto reachable = co_await resolveQueried(relays, ex);
    if (!reachable) co_return;
    const auto slot = relays.slots.tryAcquire();  // given back when this request's handling ends
    if (!slot) {
        replyError(ex.res, failure::tooManyConnections);
        co_return;
    }
    const std::string destinationText = hostPort(reachable->query);
    auto game = co_await relays.dial(reachable->reachBy, std::move(reachable->target));
    if (!game) {
        logLine("[connect] failed " + destinationText);
        replyError(ex.res, failure::connectionFailed);
        co_return;
    }
    if (const auto refusal = upgradeRefusal(ex.req, origin)) {
        refuseUpgrade(ex.res, *refusal);
        co_return;
    }
    auto [page, readAhead] = ex.takeOver();
    if (pageSpokeEarly(readAhead, page)) co_return;  // no answer at all

    relay r(std::move(page), *std::move(game), relays.limits);
    const bool upgraded = co_await r.upgrade(ex.req);
    if (!upgraded) co_return;
    logLine("[connect] " + destinationText + " -> " + r.gameAddress() + " (website " + std::string(origin) + ")");
    co_await r.run();
    logLine("[disconnect] " + destinationText);
    r.close();
}

}  // namespace quayline
