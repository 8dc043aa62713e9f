#pragma once
// What relay tests talk to: game servers on loopback, a browser page's
// WebSocket client (Beast), destinations that lead to the game servers, and
// the log as the process writes it.
#include "bridge.hpp"
#include "error.hpp"
#include "support/bridge_fixture.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quayline::test {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

inline constexpr std::chrono::seconds eventTimeout{10};

// Polls `condition` until it holds or `timeout` passes; for events that only
// show as state.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = eventTimeout);

// A game server on an ephemeral loopback port. It records what each accepted
// connection receives and when its peer closes, and can send and close.
class gameServer {
public:
    // A server that does not read keeps its connections' bytes unread.
    explicit gameServer(bool reads = true);
    ~gameServer();
    gameServer(const gameServer&) = delete;
    gameServer& operator=(const gameServer&) = delete;

    unsigned short port() const { return port_; }
    std::size_t connections() const;
    // Waits for the connection (numbered from 0 in accept order) to exist.
    bool waitForConnection(std::size_t index = 0);
    std::string received(std::size_t index = 0) const;
    // Waits until the connection has received at least `n` bytes.
    bool waitForBytes(std::size_t n, std::size_t index = 0);
    // Waits until the peer has closed the connection (end of stream or error).
    bool waitForClose(std::size_t index = 0);
    bool closed(std::size_t index = 0) const;
    void send(std::string bytes, std::size_t index = 0);
    // Sends until the peer stops taking bytes and the connection fails.
    void flood(std::size_t index = 0);
    void close(std::size_t index = 0);
    // Ends the stream to the peer (a FIN after every byte sent) and keeps
    // reading what the peer still sends.
    void endStream(std::size_t index = 0);

private:
    struct connection;
    boost::asio::awaitable<void> acceptLoop();
    boost::asio::awaitable<void> readLoop(std::shared_ptr<connection> c);
    std::shared_ptr<connection> at(std::size_t index) const;

    bool reads_;
    boost::asio::io_context ioc_;
    boost::asio::ip::tcp::acceptor acceptor_;
    unsigned short port_ = 0;
    mutable std::mutex mu_;
    std::condition_variable changed_;
    std::vector<std::shared_ptr<connection>> connections_;
    std::thread thread_;
};

// Makes `b` resolve "<name>" (as given to `route`) to a game server on
// loopback, which the real dialer then connects to; every other host fails as
// an unavailable address. Records every host and port `resolve` is asked for.
class loopbackDestinations {
public:
    explicit loopbackDestinations(bridge& b);
    void route(const std::string& host, unsigned short port);
    // Makes resolving `host` fail with `error`.
    void refuse(const std::string& host, errc error);
    std::vector<std::pair<std::string, std::int64_t>> asked() const;

private:
    mutable std::mutex mu_;
    std::map<std::string, unsigned short> routes_;
    std::map<std::string, errc> refusals_;
    std::vector<std::pair<std::string, std::int64_t>> asked_;
};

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

// Redirects standard error (the process log) into a file for its lifetime.
class logCapture {
public:
    logCapture();
    ~logCapture();
    logCapture(const logCapture&) = delete;
    logCapture& operator=(const logCapture&) = delete;

    std::string text() const;
    // The log's messages, without the date-and-time prefix.
    std::vector<std::string> messages() const;
    bool waitFor(std::string_view message);

private:
    std::filesystem::path path_;
    int saved_ = -1;
};

// A minimal valid handshake packet (length 7, next state 1), and the same
// for a given address and next state.
std::string handshakePacket(std::string_view address = "a", unsigned char nextState = 1);

}  // namespace quayline::test
