#include "support/game_server.hpp"

#include "support/wait.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <future>
#include <stdexcept>

namespace quayline::test {

using boost::system::error_code;

struct gameServer::connection {
    explicit connection(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    std::string received;
    bool closed = false;
};

gameServer::gameServer(bool reads) : reads_(reads), acceptor_(ioc_, {asio::ip::make_address_v4("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(ioc_, acceptLoop(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
}

gameServer::~gameServer() {
    ioc_.stop();
    thread_.join();
}

asio::awaitable<void> gameServer::acceptLoop() {
    for (;;) {
        auto [ec, socket] = co_await acceptor_.async_accept(noThrow);
        if (ec) co_return;
        auto c = std::make_shared<connection>(std::move(socket));
        {
            std::scoped_lock lock(mu_);
            connections_.push_back(c);
        }
        changed_.notify_all();
        if (reads_) asio::co_spawn(ioc_, readLoop(c), asio::detached);
    }
}

asio::awaitable<void> gameServer::readLoop(std::shared_ptr<connection> c) {
    std::vector<char> buffer(1 << 16);
    for (;;) {
        auto [ec, n] = co_await c->socket.async_read_some(asio::buffer(buffer), noThrow);
        {
            std::scoped_lock lock(mu_);
            c->received.append(buffer.data(), n);
            if (ec) c->closed = true;
        }
        changed_.notify_all();
        if (ec) co_return;
    }
}

std::size_t gameServer::connections() const {
    std::scoped_lock lock(mu_);
    return connections_.size();
}

std::shared_ptr<gameServer::connection> gameServer::at(std::size_t index) const {
    std::scoped_lock lock(mu_);
    if (index >= connections_.size()) throw std::out_of_range("no such game connection");
    return connections_[index];
}

bool gameServer::waitForConnection(std::size_t index) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, eventTimeout, [&] { return connections_.size() > index; });
}

std::string gameServer::received(std::size_t index) const {
    auto c = at(index);
    std::scoped_lock lock(mu_);
    return c->received;
}

bool gameServer::waitForBytes(std::size_t n, std::size_t index) {
    if (!waitForConnection(index)) return false;
    auto c = at(index);
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, eventTimeout, [&] { return c->received.size() >= n; });
}

bool gameServer::waitForClose(std::size_t index) {
    if (!waitForConnection(index)) return false;
    auto c = at(index);
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, eventTimeout, [&] { return c->closed; });
}

bool gameServer::closed(std::size_t index) const {
    auto c = at(index);
    std::scoped_lock lock(mu_);
    return c->closed;
}

void gameServer::send(std::string bytes, std::size_t index) {
    auto c = at(index);
    std::promise<void> sent;
    asio::post(ioc_, [&] {
        error_code ec;
        asio::write(c->socket, asio::buffer(bytes), ec);
        sent.set_value();
    });
    sent.get_future().wait();
}

void gameServer::flood(std::size_t index) {
    auto c = at(index);
    asio::co_spawn(
        ioc_,
        [](std::shared_ptr<connection> target) -> asio::awaitable<void> {
            const std::string chunk(1 << 16, 'x');
            for (;;) {
                auto [ec, n] = co_await asio::async_write(target->socket, asio::buffer(chunk), noThrow);
                if (ec) co_return;
            }
        }(c),
        asio::detached);
}

void gameServer::close(std::size_t index) {
    auto c = at(index);
    std::promise<void> closed;
    asio::post(ioc_, [&] {
        error_code ec;
        c->socket.shutdown(tcp::socket::shutdown_both, ec);
        c->socket.close(ec);
        closed.set_value();
    });
    closed.get_future().wait();
}

}  // namespace quayline::test
