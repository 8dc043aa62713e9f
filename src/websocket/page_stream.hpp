#pragma once
// The page's WebSocket: Beast's stream over the two layers below it (answer_stream.hpp,
// buffered_stream.hpp), and what the relay asks of them. Beast reads and writes the messages;
// this adds the exact opening answer, the right answer to every Close, and whether a whole
// message is already here.
#include "base/prelude.hpp"
#include "websocket/answer_stream.hpp"
#include "websocket/buffered_stream.hpp"

#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <cstddef>
#include <functional>
#include <string_view>

namespace quayline {

class pageStream : public boost::beast::websocket::stream<answerStream<bufferedStream>> {
public:
    explicit pageStream(tcp::socket socket);
    // Beast's options point back at this object.
    pageStream(const pageStream&) = delete;
    pageStream& operator=(const pageStream&) = delete;

    // Answers the opening handshake `req`, which has passed every check, selecting `subprotocol`
    // unless it is empty; false when that failed. Once it has, each Close from the page is
    // answered as the standard asks, where Beast's own answer would not be.
    asio::awaitable<bool> accept(const boost::beast::websocket::request_type& req, std::string_view subprotocol = {});

    // Whether the next message is binary, at most `maxBytes` long and here whole: a synchronous
    // read() of it then neither waits nor writes.
    bool messageWaiting(std::size_t maxBytes) const { return next_layer().next_layer().messageWaiting(maxBytes); }

    // Told when a write to the page has to wait for the page to take bytes (true) and when that
    // write is done (false); what the socket takes at once never waits. The socket must be
    // non-blocking for that.
    void onWriteWait(std::function<void(bool)> f) { next_layer().next_layer().onWriteWait(std::move(f)); }

    // Beast has handed over a whole message, or will read no more: it owes the page nothing.
    void answered() { next_layer().answered(); }

    tcp::socket& socket() noexcept { return next_layer().next_layer().next_layer(); }
};

}  // namespace quayline
