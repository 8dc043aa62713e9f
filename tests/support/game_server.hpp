#pragma once
// A game server on loopback, as relay tests and the clients of a relay see it.
#include "base/prelude.hpp"

#include <boost/asio/io_context.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quayline::test {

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

}  // namespace quayline::test
