#include "relay/relay.hpp"

#include "gate/gate.hpp"
#include "log.hpp"
#include "relay/frame_header.hpp"
#include "relay/handshake.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/flat_static_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <charconv>
#include <memory>
#include <optional>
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

constexpr auto noThrow = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t maxMessageBytes = 8 * 1024 * 1024;  // one page message, held whole before it is forwarded
constexpr std::size_t pumpBufferBytes = 65536;            // one game-server read, sent as one message
constexpr std::size_t webSocketBufferBytes = 32768;
// Page-message buffer kept between messages: one large message must not pin megabytes for the
// rest of a relay.
constexpr std::size_t keptMessageBytes = 65536;
// Answering a Close (and any closing handshake Beast runs after a protocol error or an oversized
// message) may take this long before the connection is simply dropped.
constexpr auto closingTimeout = std::chrono::seconds(1);
// Page messages that have arrived together go to the game in one write of at most this much, so
// that one busy page holds its event loop from the other relays on it only briefly.
constexpr std::size_t maxBatchBytes = 65536;
constexpr std::size_t maxBatchMessages = 64;
constexpr deadline never = deadline::max();

// ---- the destination named by the query ----------------------------------------------------

// Brackets around an IPv6 literal and the final dot of a fully qualified name are accepted; the
// host policy judges what remains. Only ASCII letters are lowered: a non-ASCII character must not
// turn into an ASCII one on the way to the host policy.
std::string normaliseHost(std::string_view h) {
    const auto first = h.find_first_not_of("[]");
    if (first == std::string_view::npos) return {};
    h = h.substr(first, h.find_last_not_of("[]") - first + 1);
    std::string host(h);
    for (char& c : host)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (host.ends_with('.')) host.pop_back();
    return host;
}

// A signed decimal: an optional sign, then digits only, within 64 bits. The port range is
// judged by `resolve`.
std::optional<std::int64_t> parsePort(std::string_view p) {
    if (p.starts_with('+')) p.remove_prefix(1);
    const std::string_view digits = p.starts_with('-') ? p.substr(1) : p;
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
    if (ec != std::errc() || end != p.data() + p.size()) return std::nullopt;
    return value;
}

struct destinationQuery {
    std::string host;
    std::optional<std::int64_t> port;
};

destinationQuery readQuery(const boost::urls::url_view& target) {
    const auto params = target.params();
    const auto value = [&](std::string_view key) -> std::optional<std::string> {
        const auto it = params.find(key);
        if (it == params.end()) return std::nullopt;
        return std::string((*it).value);
    };
    const auto port = value("p");
    return {normaliseHost(value("h").value_or("")), port ? parsePort(*port) : std::nullopt};
}

std::string hostPort(const destinationQuery& q) { return q.host + ":" + std::to_string(*q.port); }

// ---- the upgrade ---------------------------------------------------------------------------

// Whether any line of the header lists `token` in its comma-separated value.
bool listsToken(const http::request& req, field name, std::string_view token) {
    for (auto [it, end] = req.equal_range(name); it != end; ++it) {
        std::string_view list = it->value();
        while (!list.empty()) {
            const auto comma = list.find(',');
            std::string_view item = list.substr(0, comma);
            const auto first = item.find_first_not_of(" \t");
            if (first != std::string_view::npos) {
                item = item.substr(first, item.find_last_not_of(" \t") - first + 1);
                if (beast::iequals(item, token)) return true;
            }
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        }
    }
    return false;
}

// The base64 text of exactly 16 bytes: 22 characters of the alphabet and two padding signs.
bool validKey(std::string_view key) {
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    return key.size() == 24 && key.substr(0, 22).find_first_not_of(alphabet) == std::string_view::npos &&
           key.substr(22) == "==";
}

// Checked here rather than by Beast, so that every refusal gets the same plain-text answer.
std::optional<http::status> upgradeRefusal(const http::request& req, std::string_view origin) {
    if (!listsToken(req, field::connection, "upgrade")) return http::status::bad_request;
    if (!listsToken(req, field::upgrade, "websocket")) return http::status::bad_request;
    if (req.method() != beast::http::verb::get) return http::status::method_not_allowed;
    if (!listsToken(req, field::sec_websocket_version, "13")) return http::status::bad_request;
    if (req[field::origin] != origin) return http::status::forbidden;
    if (!validKey(req[field::sec_websocket_key])) return http::status::bad_request;
    return std::nullopt;
}

void refuseUpgrade(http::response& res, http::status status) {
    res.result(status);
    res.set("Sec-Websocket-Version", "13");
    res.set(field::content_type, "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = std::string(beast::http::obsolete_reason(status)) + "\n";
}

// Only what Beast's own checks look at: the request has passed ours, so Beast's pass too, and
// nothing else of it (an Expect header, a subprotocol, an extension offer) can change the answer.
websocket::request_type upgradeRequest(const http::request& req) {
    websocket::request_type upgrade{beast::http::verb::get, req.target(), 11};
    upgrade.set(field::host, req[field::host]);
    upgrade.set(field::connection, "upgrade");
    upgrade.set(field::upgrade, "websocket");
    upgrade.set(field::sec_websocket_version, "13");
    upgrade.set(field::sec_websocket_key, req[field::sec_websocket_key]);
    return upgrade;
}

// Completes `handler` with (ec, n) through its executor, never inside the call that started it.
template <class Handler>
void completeNow(const tcp::socket::executor_type& fallback, Handler&& handler, error_code ec, std::size_t n) {
    asio::post(fallback, beast::bind_front_handler(std::forward<Handler>(handler), ec, n));
}

// The page's TCP connection under the WebSocket stream.
//
// Reads: Beast asks for at most 1536 bytes at a time, which would cost small messages a read
// each; so reads are served from a buffer of its own, filled by reads of up to 32768 bytes.
// Large payloads go straight into Beast's buffer. Beast is never handed a byte past the end of
// the frame it is reading: whatever it has not asked for stays here, beginning at a frame header,
// so that the relay can see whether a whole further message has already arrived.
//
// The opening-handshake answer: Beast's carries a "Server" header that no decorator can remove
// and spells "Connection: upgrade", so while upgrading, this stream writes the exact answer in
// place of the bytes Beast hands it.
class pageStream {
public:
    using executor_type = tcp::socket::executor_type;
    using next_layer_type = tcp::socket;

    explicit pageStream(tcp::socket socket) : socket_(std::move(socket)) {}

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    tcp::socket& next_layer() noexcept { return socket_; }
    const tcp::socket& next_layer() const noexcept { return socket_; }

    // Called from the handshake decorator, with the accept value Beast computed.
    void answerWith(std::string_view accept) {
        answer_ = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Accept: ";
        answer_.append(accept).append("\r\n\r\n");
        upgrading_ = true;
    }
    void upgraded() { upgrading_ = false; }

    // Whether the next message is binary, at most `maxBytes` long and already here whole, in one
    // frame that Beast takes as it is: reading it then neither waits nor writes.
    bool messageWaiting(std::size_t maxBytes) const {
        if (!frames_.atFrameStart()) return false;
        const auto held = waitingBytes();
        const auto h = readFrameHeader(held);
        return h && h->fin && h->reserved == 0 && h->opcode == binaryOpcode && h->masked && h->shortestLength &&
               h->payloadBytes <= maxBytes && h->frameBytes() <= held.size();
    }

    // Synchronous reads take only bytes that are here: the relay reads synchronously only a
    // message that messageWaiting() has found whole.
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, error_code& ec) {
        ec = waiting_.size() > 0 ? error_code() : asio::error::would_block;
        return takeWaiting(buffers);
    }
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers) {
        error_code ec;
        const std::size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }
    // Beast's synchronous reads would answer a control frame through these; the relay's never meet one.
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers, error_code& ec) {
        return socket_.write_some(buffers, ec);
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers) {
        return socket_.write_some(buffers);
    }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) {
                if (waiting_.size() > 0) return completeNow(get_executor(), std::move(handler), {}, takeWaiting(b));
                if (beast::buffer_bytes(b) >= waiting_.max_size() && frames_.payloadLeft() >= beast::buffer_bytes(b))
                    return readPayload(b, std::move(handler));
                auto slot = asio::get_associated_cancellation_slot(handler);
                auto executor = asio::get_associated_executor(handler, socket_.get_executor());
                socket_.async_read_some(
                    waiting_.prepare(waiting_.max_size()),
                    asio::bind_cancellation_slot(
                        slot, asio::bind_executor(executor, [this, b, h = std::move(handler)](
                                                                error_code ec, std::size_t n) mutable {
                            waiting_.commit(n);
                            std::move(h)(ec, takeWaiting(b));
                        })));
            },
            token, buffers);
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) {
                if (upgrading_) return writeAnswer(std::move(handler), beast::buffer_bytes(b));
                socket_.async_write_some(b, std::move(handler));
            },
            token, buffers);
    }

private:
    std::span<const unsigned char> waitingBytes() const {
        const auto data = waiting_.data();
        return {static_cast<const unsigned char*>(data.data()), data.size()};
    }

    // As much as fits of what is here, up to the end of the frame under way.
    template <class Buffers>
    std::size_t takeWaiting(const Buffers& b) {
        const auto held = waitingBytes();
        const std::size_t n = asio::buffer_copy(b, asio::buffer(held.data(), frames_.withinFrame(held)));
        frames_.pass(held.first(n));
        waiting_.consume(n);
        return n;
    }

    // Payload bytes straight into Beast's buffer, which is no longer than the frame's rest.
    template <class Buffers, class Handler>
    void readPayload(const Buffers& b, Handler handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto executor = asio::get_associated_executor(handler, socket_.get_executor());
        socket_.async_read_some(
            b, asio::bind_cancellation_slot(
                   slot, asio::bind_executor(executor, [this, b, h = std::move(handler)](error_code ec,
                                                                                       std::size_t n) mutable {
                       const auto got = beast::buffers_prefix(n, b);
                       for (const auto part : beast::buffers_range_ref(got))
                           frames_.pass({static_cast<const unsigned char*>(part.data()), part.size()});
                       std::move(h)(ec, n);
                   })));
    }

    // Beast's bytes count as written once ours are; any later part of its answer finds nothing
    // left of ours to write.
    template <class Handler>
    void writeAnswer(Handler handler, std::size_t claimed) {
        auto executor = asio::get_associated_executor(handler, socket_.get_executor());
        asio::async_write(socket_, asio::buffer(answer_),
                          asio::bind_executor(executor, [this, claimed, h = std::move(handler)](
                                                            error_code ec, std::size_t) mutable {
                              answer_.clear();
                              std::move(h)(ec, ec ? 0 : claimed);
                          }));
    }

    tcp::socket socket_;
    beast::flat_static_buffer<webSocketBufferBytes> waiting_;  // read from the socket, not yet by Beast
    frameBoundaries frames_;                                   // of every byte handed to Beast
    std::string answer_;
    bool upgrading_ = false;
};

// The WebSocket closing handshake ends by tearing down the connection underneath.
template <class Handler>
void async_teardown(beast::role_type role, pageStream& stream, Handler&& handler) {
    websocket::async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}
[[maybe_unused]] void teardown(beast::role_type role, pageStream& stream, error_code& ec) {
    websocket::teardown(role, stream.next_layer(), ec);
}

using pageSocket = websocket::stream<pageStream>;

// ---- relaying ------------------------------------------------------------------------------

// A relay's time limits. Each is armed by storing a point in time and disarmed with `never`,
// which costs no timer operation per message; one watchdog watches them all.
struct relayDeadlines {
    deadline firstPacket = never;
    deadline pageWrite = never;
    deadline serverWrite = never;

    deadline earliest() const { return std::min({firstPacket, pageWrite, serverWrite}); }
};

// Ends when an armed deadline has passed. It never sleeps longer than `longestLimit`, the
// longest limit that can be armed while it sleeps: such a deadline lies at least that far
// ahead, so it is never checked late.
asio::awaitable<void> watchdog(const relayDeadlines& d, steadyClock::duration longestLimit) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        const auto now = steadyClock::now();
        const auto next = d.earliest();
        if (next <= now) co_return;
        timer.expires_at(std::min(next, now + longestLimit));
        if (auto [ec] = co_await timer.async_wait(noThrow); ec) co_return;
    }
}

// Writes the bytes whole, however many writes that takes, under one deadline. What the socket
// takes at once is written at once, without a round through the event loop; only the rest waits.
asio::awaitable<bool> forward(tcp::socket& game, asio::const_buffer bytes, relayDeadlines& d,
                              steadyClock::duration limit) {
    d.serverWrite = steadyClock::now() + limit;
    error_code ec;
    const std::size_t n = game.write_some(bytes, ec);
    if (ec == asio::error::would_block) ec = {};
    if (!ec && n < bytes.size()) std::tie(ec, std::ignore) = co_await asio::async_write(game, bytes + n, noThrow);
    d.serverWrite = never;
    co_return !ec;
}

std::span<const unsigned char> bytesOf(const beast::flat_buffer& buffer) {
    const auto data = buffer.data();
    return {static_cast<const unsigned char*>(data.data()), data.size()};
}

// Appends binary messages until the bytes begin with a valid handshake packet (true) or the
// relay must end (false).
asio::awaitable<bool> gatherFirstPacket(pageSocket& ws, beast::flat_buffer& gathered) {
    for (;;) {
        auto [ec, n] = co_await ws.async_read(gathered, noThrow);
        if (ec || ws.got_text()) co_return false;
        const auto verdict = minecraftHandshake(bytesOf(gathered));
        if (verdict.decided) co_return verdict.valid;
    }
}

// The bytes of whole messages in a batch, and whether a read ended it.
struct batch {
    std::size_t wholeBytes = 0;
    bool failed = false;
};

// Appends the page's further binary messages that have already arrived whole, while the batch
// stays within its bounds. Reading them does not wait, so nothing is held back for them; a
// message that is not all here, or is anything but binary, is left to the next read.
batch takeArrivedMessages(pageSocket& ws, beast::flat_buffer& bytes) {
    for (std::size_t messages = 1; messages < maxBatchMessages && bytes.size() < maxBatchBytes; ++messages) {
        if (!ws.next_layer().messageWaiting(maxBatchBytes - bytes.size())) break;
        const std::size_t whole = bytes.size();
        error_code ec;
        ws.read(bytes, ec);
        if (ec) return {whole, true};
    }
    return {bytes.size(), false};
}

// Forwards the messages in `bytes` and whatever has arrived whole behind them, in one write.
asio::awaitable<bool> forwardArrived(pageSocket& ws, tcp::socket& game, beast::flat_buffer& bytes, relayDeadlines& d,
                                     steadyClock::duration writeLimit) {
    const batch b = takeArrivedMessages(ws, bytes);
    const bool forwarded = co_await forward(game, asio::buffer(bytes.data().data(), b.wholeBytes), d, writeLimit);
    co_return forwarded && !b.failed;
}

// The gathered bytes reach the game server in one forward, before anything else.
asio::awaitable<bool> openRelay(pageSocket& ws, tcp::socket& game, beast::flat_buffer& gathered,
                                relayDeadlines& d, steadyClock::duration writeLimit) {
    const bool valid = co_await gatherFirstPacket(ws, gathered);
    if (!valid) co_return false;
    d.firstPacket = never;
    const bool forwarded = co_await forwardArrived(ws, game, gathered, d, writeLimit);
    co_return forwarded;
}

asio::awaitable<void> pageToServer(pageSocket& ws, tcp::socket& game, beast::flat_buffer& message,
                                   relayDeadlines& d, steadyClock::duration writeLimit) {
    for (;;) {
        message.clear();
        if (message.capacity() > keptMessageBytes) message.shrink_to_fit();
        auto [ec, n] = co_await ws.async_read(message, noThrow);
        if (ec || ws.got_text()) co_return;
        const bool forwarded = co_await forwardArrived(ws, game, message, d, writeLimit);
        if (!forwarded) co_return;
    }
}

// Each read becomes one binary message, sent at once.
asio::awaitable<void> serverToPage(pageSocket& ws, tcp::socket& game, relayDeadlines& d,
                                   steadyClock::duration writeLimit) {
    const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(pumpBufferBytes);
    const auto space = asio::buffer(buffer.get(), pumpBufferBytes);
    for (;;) {
        auto [readError, n] = co_await game.async_read_some(space, noThrow);
        if (n > 0) {
            d.pageWrite = steadyClock::now() + writeLimit;
            auto [writeError, sent] = co_await ws.async_write(asio::buffer(buffer.get(), n), noThrow);
            d.pageWrite = never;
            if (writeError) co_return;
        }
        if (readError) co_return;
    }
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

// Bytes after the request, whether the server has read them already or they still wait in the
// socket: a page must not speak before it is answered.
bool pageSpokeEarly(const beast::flat_buffer& readPastRequest, tcp::socket& page) {
    error_code ec;
    return readPastRequest.size() != 0 || page.available(ec) != 0;
}

// From the upgrade to the end of the relay. Returns once both connections are closed; the
// caller still holds the slot.
asio::awaitable<void> relay(bridge& b, http::exchange& ex, std::string_view origin, const destinationQuery& q,
                            tcp::socket game) {
    if (const auto refusal = upgradeRefusal(ex.req, origin)) {
        refuseUpgrade(ex.res, *refusal);
        co_return;
    }
    pageSocket ws(ex.stream.release_socket());
    ex.takenOver = true;
    if (pageSpokeEarly(ex.buffer, ws.next_layer().next_layer())) co_return;  // no answer at all

    // Bytes must never wait for more to join them, in either direction.
    error_code ignored;
    beast::get_lowest_layer(ws).set_option(tcp::no_delay(true), ignored);
    game.set_option(tcp::no_delay(true), ignored);
    game.non_blocking(true, ignored);  // see forward()

    ws.set_option(websocket::stream_base::decorator(
        [&ws](websocket::response_type& res) { ws.next_layer().answerWith(res[field::sec_websocket_accept]); }));
    ws.write_buffer_bytes(webSocketBufferBytes);
    ws.auto_fragment(false);
    ws.binary(true);
    auto [upgradeError] = co_await ws.async_accept(upgradeRequest(ex.req), noThrow);
    ws.next_layer().upgraded();
    if (upgradeError) co_return;
    ws.read_message_max(maxMessageBytes);
    ws.set_option(websocket::stream_base::timeout{closingTimeout, websocket::stream_base::none(), false});

    logLine("[connect] " + hostPort(q) + " -> " + remoteAddress(game) + " (website " + std::string(origin) + ")");

    // Armed before the watchdog first looks: the first packet's limit may exceed the write limit.
    relayDeadlines d{.firstPacket = steadyClock::now() + b.limits.firstPacket};
    beast::flat_buffer bytes;  // the gathered first bytes, then each page message in turn
    const auto opened = co_await (openRelay(ws, game, bytes, d, b.limits.write) || watchdog(d, b.limits.write));
    if (opened.index() == 0 && std::get<0>(opened)) {
        co_await (pageToServer(ws, game, bytes, d, b.limits.write) || serverToPage(ws, game, d, b.limits.write) ||
                  watchdog(d, b.limits.write));
    }

    logLine("[disconnect] " + hostPort(q));
    closeSocket(beast::get_lowest_layer(ws));
    closeSocket(game);
}

}  // namespace

asio::awaitable<void> serveDestination(bridge& b, http::exchange& ex, std::string_view origin) {
    const destinationQuery q = readQuery(ex.target);
    if (!q.port) {
        replyError(ex.res, http::status::bad_request, "invalid_address");
        co_return;
    }
    // One deadline for resolving and dialing together.
    const deadline reachBy = steadyClock::now() + b.limits.resolveAndDial;
    auto resolved = co_await b.resolve(reachBy, q.host, *q.port);
    if (!resolved) {
        replyError(ex.res, http::status::bad_request, resolved.error().message());
        co_return;
    }
    if (ex.target.path() == "/api/multiplayer/check") {
        reply(ex.res, http::status::ok, {{"allowed", true}});
        co_return;
    }

    const auto slot = b.slots.tryAcquire();  // given back when this request's handling ends
    if (!slot) {
        replyError(ex.res, http::status::service_unavailable, "too_many_connections");
        co_return;
    }
    auto game = co_await b.dial(reachBy, *std::move(resolved));
    if (!game) {
        logLine("[connect] failed " + hostPort(q));
        replyError(ex.res, http::status::bad_gateway, "connection_failed");
        co_return;
    }
    co_await relay(b, ex, origin, q, *std::move(game));
}

}  // namespace quayline
