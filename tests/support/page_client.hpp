#pragma once
// A browser page's WebSocket client (Beast), and the bytes a page sends first.
#include "support/bridge_fixture.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quayline::test {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

// A browser page's WebSocket client. Every operation runs until it completes
// or eventTimeout passes (then the connection is closed). A read may stay
// pending while the page writes, as in a browser.
class pageClient {
public:
    explicit pageClient(unsigned short bridgePort);

    // The upgrade of GET `target`, with Host "127.0.0.1:25580" and an Origin
    // header; testToken is appended to the query.
    error_code open(const std::string& target, const std::string& origin = testOrigin);
    // "/ws?h=<host>&p=<port>&token=..."
    error_code openRelay(const std::string& host = "game.test", const std::string& port = "25565");
    const websocket::response_type& upgradeAnswer() const { return answer_; }

    error_code sendBinary(std::string_view bytes);
    error_code sendText(std::string_view text);
    // Sends a Ping and waits for its Pong, reading meanwhile.
    error_code ping(std::string_view data);
    // Sends a Close and waits for the answering one.
    error_code close(websocket::close_code code);

    struct message {
        error_code ec;
        std::string data;
        bool binary = false;
    };
    // The next message, or the error that ended the connection.
    message read();
    // Sends `bytes` while reading, for a message that the bridge refuses
    // before it has been sent whole; returns what the read gave.
    message sendWhileReading(std::string_view bytes);
    // The Close the bridge sent, if any (code 0: none).
    websocket::close_reason closeReceived() const { return ws_.reason(); }
    std::vector<std::string> pongs() const { return pongs_; }

private:
    void startRead();
    // Runs handlers until `done` holds; false after eventTimeout.
    bool runUntil(const std::function<bool()>& done);
    template <class Start>
    error_code run(Start start);

    boost::asio::io_context ioc_;
    websocket::stream<beast::tcp_stream> ws_;
    unsigned short port_;
    websocket::response_type answer_;
    std::vector<std::string> pongs_;
    struct pendingRead {
        beast::flat_buffer buffer;
        bool done = false;
        error_code ec;
    };
    std::unique_ptr<pendingRead> read_;
};

// Whether the page's connection ended without a Close frame from the bridge.
bool droppedWithoutClose(const pageClient::message& m);

// Sends `request` on a new connection and returns what comes back up to the
// end of the header block (or everything until the bridge closes).
std::string rawHead(unsigned short port, std::string_view request);

// Sends the upgrade `request` on a new connection, reads the answer up to the end of the first
// frame after it (a refusal's Close), answers with a Close of its own as a browser does, and
// returns everything read until the bridge closes the connection (or eventTimeout passes).
std::string refusalExchange(unsigned short port, std::string_view request);

// A minimal valid handshake packet (length 7, next state 1), and the same
// for a given address and next state.
std::string handshakePacket(std::string_view address = "a", unsigned char nextState = 1);

}  // namespace quayline::test
