#include "relay/relay.hpp"

#include "log/log.hpp"
#include "relay/destination_check.hpp"
#include "relay/encryption.hpp"
#include "relay/handshake.hpp"
#include "relay/login.hpp"
#include "relay/query.hpp"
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
#include <optional>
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

// One relay, from the upgrade to its end: the page's WebSocket, the game's
// connection, and the time limits over both.
class relay {
public:
    relay(tcp::socket page, tcp::socket game, const relayLimits& limits)
        : ws_(std::move(page)), game_(std::move(game)), limits_(limits) {}

    // Makes this an account relay: it follows the login and answers the game's Encryption Request
    // with `account`, through `join`.
    void logInWith(accountLogin account, joinOperation join) {
        account_ = std::move(account);
        join_ = std::move(join);
    }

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
        if (refusal_) {
            asio::steady_timer limit(co_await asio::this_coro::executor, limits_.write);
            co_await (sendCloseAndEnd(page, refusalClose(*refusal_)) || limit.async_wait(noThrow));
            closeSocket(page);
            co_return;
        }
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
    // and only then is the deadline armed. The page's bytes are encrypted once the game expects
    // that; the bridge's own packet (`fromPage` false) never is.
    asio::awaitable<bool> forward(asio::mutable_buffer bytes, bool fromPage = true) {
        if (gameWriteWaits_) {
            const bool turn = co_await gameWriteTurn();
            if (!turn) co_return false;
        }
        if (fromPage && toGame_ && toGame_->apply({static_cast<unsigned char*>(bytes.data()), bytes.size()}))
            co_return false;
        error_code ec;
        const std::size_t n = game_.write_some(bytes, ec);
        if (ec == asio::error::would_block) ec = {};
        if (!ec && n < bytes.size()) {
            arm(deadlines_.gameWrite, steadyClock::now() + limits_.write);
            gameWriteWaits_ = true;
            std::tie(ec, std::ignore) = co_await asio::async_write(game_, bytes + n, noThrow);
            gameWriteWaits_ = false;
            gameWriteDone_.cancel();
            deadlines_.gameWrite = never;
        }
        co_return !ec;
    }

    // Waits until no write to the game is under way; false when the relay ends meanwhile. Only an
    // account relay has two writers: the page's messages and, once, the bridge's own packet.
    asio::awaitable<bool> gameWriteTurn() {
        while (gameWriteWaits_) {
            gameWriteDone_.expires_at(never);
            co_await gameWriteDone_.async_wait(noThrow);
            if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
                co_return false;
        }
        co_return true;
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
            handshake_ = minecraftHandshake(bytesOf(bytes_));
            if (handshake_.decided) co_return handshake_.valid;
        }
    }

    // An account relay's login: the page's Login Start must be here whole behind the handshake, in
    // the account's name, before either reaches the game. False when the relay must end; then
    // refusal_ says why, where the page is to be told.
    asio::awaitable<bool> gatherLoginStart() {
        if (!login::followed(handshake_.protocol)) {
            refusal_ = failure::accountVersionUnsupported;
            co_return false;
        }
        for (;;) {
            const auto start = login::readLoginStart(bytesOf(bytes_).subspan(handshake_.bytes), handshake_.protocol);
            if (start.state == login::parsed::malformed) refusal_ = failure::loginMalformed;
            if (start.state == login::parsed::complete && !ownedByAccount(start))
                refusal_ = failure::accountNameMismatch;
            if (start.state != login::parsed::needMore) co_return !refusal_;
            const bool read = co_await readMessage();
            if (!read) co_return false;
        }
    }

    bool ownedByAccount(const login::loginStart& start) const {
        return start.name == account_->name && (!start.id || login::idText(*start.id) == account_->id);
    }

    // The gathered bytes reach the game before anything else, in one forward with the messages
    // that have arrived whole behind them.
    asio::awaitable<bool> open() {
        const bool valid = co_await gatherFirstPacket();
        if (!valid) co_return false;
        // Status requests pass as they are; logins (and transfers, which log in) are followed.
        following_ = account_ && handshake_.nextState != 1;
        if (following_) {
            const bool owned = co_await gatherLoginStart();
            if (!owned) co_return false;
        }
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
        if (following_) {
            const auto followed = co_await followLogin();
            if (followed != loginEnd::relay) co_return followed == loginEnd::streamEnded;
        }
        const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(gameReadBytes);
        const auto space = asio::buffer(buffer.get(), gameReadBytes);
        for (;;) {
            auto [readError, n] = co_await game_.async_read_some(space, noThrow);
            if (n > 0) {
                if (fromGame_ && fromGame_->apply({buffer.get(), n})) co_return false;
                writingMessage_ = true;
                auto [writeError, sent] = co_await ws_.async_write(asio::buffer(buffer.get(), n), noThrow);
                writingMessage_ = false;
                deadlines_.pageWrite = never;
                if (writeError) co_return false;
            }
            if (readError) co_return true;
        }
    }

    asio::awaitable<bool> sendToPage(asio::const_buffer bytes) {
        writingMessage_ = true;
        auto [writeError, sent] = co_await ws_.async_write(bytes, noThrow);
        writingMessage_ = false;
        deadlines_.pageWrite = never;
        co_return !writeError;
    }

    enum class loginEnd { relay, streamEnded, failed };

    // Passes the game's login packets on as they come, up to the end of the login (then the plain
    // relay goes on) or the Encryption Request, which the bridge answers; from then on the stream
    // is decrypted on its way to the page and the page's is encrypted on its way to the game.
    asio::awaitable<loginEnd> followLogin() {
        login::follower follower(handshake_.protocol);
        beast::flat_buffer held;  // the game's bytes not yet passed on: never more than a packet read whole
        for (;;) {
            auto [readError, n] = co_await game_.async_read_some(held.prepare(gameReadBytes), noThrow);
            held.commit(n);
            std::size_t passed = 0;
            login::follower::step step;
            do {
                step = follower.next(bytesOf(held).subspan(passed));
                if (step.what == login::follower::outcome::pass) passed += step.bytes;
            } while (step.what == login::follower::outcome::pass);
            if (step.what == login::follower::outcome::loginOver || readError) passed = held.size();
            if (passed > 0) {
                const bool sent = co_await sendToPage(asio::buffer(held.data().data(), passed));
                if (!sent) co_return loginEnd::failed;
                held.consume(passed);
            }
            if (readError) co_return loginEnd::streamEnded;
            switch (step.what) {
            case login::follower::outcome::needMore: continue;
            case login::follower::outcome::loginOver: co_return loginEnd::relay;
            case login::follower::outcome::badKey: refusal_ = failure::serverKeyInvalid; co_return loginEnd::failed;
            case login::follower::outcome::encryption: {
                held.consume(step.bytes);
                // Nothing may come before the answer: what the game sends after it is encrypted.
                if (held.size() != 0) break;
                const bool answered = co_await answer(follower);
                co_return answered ? loginEnd::relay : loginEnd::failed;
            }
            default: break;
            }
            refusal_ = failure::loginMalformed;
            co_return loginEnd::failed;
        }
    }

    // The bridge's Encryption Response reaches the game between two of the page's messages, and
    // everything the page sends after it is encrypted.
    asio::awaitable<bool> answer(const login::follower& follower) {
        auto answered = co_await answerEncryption(join_, *account_, follower.request(), handshake_.protocol,
                                                  follower.compressed(), limits_.join);
        if (auto* refused = std::get_if<failure>(&answered)) {
            refusal_ = *refused;
            co_return false;
        }
        auto& ciphers = std::get<encryptionAnswer>(answered);
        const bool written = co_await forward(asio::buffer(ciphers.response), false);
        if (!written) co_return false;
        toGame_ = std::move(ciphers.toGame);
        fromGame_ = std::move(ciphers.fromGame);
        co_return true;
    }

    pageStream ws_;
    tcp::socket game_;
    const relayLimits limits_;
    deadlines deadlines_;
    bool writingMessage_ = false;  // a message of the game's is being written to the page
    asio::steady_timer watchdogTimer_{game_.get_executor()};
    deadline watchdogWakes_ = deadline::min();  // when the watchdog's timer rings; min() while none waits
    beast::flat_buffer bytes_;                  // the gathered first bytes, then the page's messages a write at a time
    handshakeVerdict handshake_;
    // An account relay's.
    std::optional<accountLogin> account_;
    joinOperation join_;
    bool following_ = false;  // the login is followed
    std::optional<platform::streamCipher> toGame_;
    std::optional<platform::streamCipher> fromGame_;
    bool gameWriteWaits_ = false;  // a write to the game waits for the game to take bytes
    asio::steady_timer gameWriteDone_{game_.get_executor()};
    std::optional<failure> refusal_;  // what the page is told in a Close when the relay ends
};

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

// The account that an account relay logs in with, asked for before the game is dialed.
asio::awaitable<std::variant<accountLogin, failure>> findAccount(const relayService& relays, std::string_view origin) {
    if (!relays.account || !relays.join) co_return failure::onlinePlayUnavailable;
    auto found = co_await relays.account(std::string(origin));
    if (!found) co_return accountFailure(found.error(), failure::onlinePlayUnavailable);
    co_return *std::move(found);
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
    std::optional<accountLogin> account;
    if (wantsAccount(ex.target)) {
        auto found = co_await findAccount(relays, origin);
        if (const auto* refused = std::get_if<failure>(&found)) {
            co_await refuse(ex, origin, *refused, asClose);
            co_return;
        }
        account = std::get<accountLogin>(std::move(found));
    }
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
    if (account) r.logInWith(*std::move(account), relays.join);
    const bool upgraded = co_await r.upgrade(ex.req, selectSubprotocol ? relaySubprotocol : std::string_view());
    if (!upgraded) co_return;
    logLine("[connect] " + destinationText + " -> " + r.gameAddress() + " (website " + std::string(origin) + ")");
    const bool gameStreamEnded = co_await r.run();
    logLine("[disconnect] " + destinationText);
    co_await r.close(gameStreamEnded);
}

}  // namespace quayline
