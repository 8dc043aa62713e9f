#include "support/relay_fixture.hpp"

#include "destination/resolver.hpp"
#include "error.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

namespace quayline::test {

namespace {
constexpr auto noThrow = asio::as_tuple(asio::use_awaitable);
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// ---- gameServer ----------------------------------------------------------------------------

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

void gameServer::endStream(std::size_t index) {
    auto c = at(index);
    std::promise<void> ended;
    asio::post(ioc_, [&] {
        error_code ec;
        c->socket.shutdown(tcp::socket::shutdown_send, ec);
        ended.set_value();
    });
    ended.get_future().wait();
}

// ---- loopbackDestinations ------------------------------------------------------------------

loopbackDestinations::loopbackDestinations(bridge& b) {
    b.resolve = [this](deadline, std::string host, std::int64_t port) -> asio::awaitable<result<destination>> {
        std::scoped_lock lock(mu_);
        asked_.emplace_back(host, port);
        if (auto refusal = refusals_.find(host); refusal != refusals_.end())
            co_return make_error_code(refusal->second);
        auto it = routes_.find(host);
        if (it == routes_.end()) co_return make_error_code(errc::server_address_unavailable);
        co_return destination{host, it->second, {asio::ip::make_address("127.0.0.1")}};
    };
    b.dial = dialDestination;
}

void loopbackDestinations::route(const std::string& host, unsigned short port) {
    std::scoped_lock lock(mu_);
    routes_[host] = port;
}

void loopbackDestinations::refuse(const std::string& host, errc error) {
    std::scoped_lock lock(mu_);
    refusals_[host] = error;
}

std::vector<std::pair<std::string, std::int64_t>> loopbackDestinations::asked() const {
    std::scoped_lock lock(mu_);
    return asked_;
}

// ---- pageClient ----------------------------------------------------------------------------

pageClient::pageClient(unsigned short bridgePort) : ws_(ioc_), port_(bridgePort) {
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::pong) pongs_.emplace_back(payload);
    });
}

bool pageClient::runUntil(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + eventTimeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) {
            error_code ignored;
            beast::get_lowest_layer(ws_).socket().close(ignored);
            ioc_.restart();
            ioc_.poll();
            return false;
        }
        if (ioc_.stopped()) ioc_.restart();
        ioc_.run_one_until(until);
    }
    return true;
}

template <class Start>
error_code pageClient::run(Start start) {
    bool done = false;
    error_code result;
    start([&](error_code ec, auto&&...) {
        result = ec;
        done = true;
    });
    if (!runUntil([&] { return done; })) return asio::error::timed_out;
    return result;
}

void pageClient::startRead() {
    if (read_) return;
    read_ = std::make_unique<pendingRead>();
    ws_.async_read(read_->buffer, [r = read_.get()](error_code ec, std::size_t) {
        r->ec = ec;
        r->done = true;
    });
}

error_code pageClient::open(const std::string& target, const std::string& origin) {
    error_code ec;
    beast::get_lowest_layer(ws_).socket().connect({asio::ip::make_address_v4("127.0.0.1"), port_}, ec);
    if (ec) return ec;
    ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
        req.set(beast::http::field::origin, origin);
    }));
    const auto full = target + (target.find('?') == std::string::npos ? "?" : "&") + "token=" + testToken;
    return run([&](auto handler) { ws_.async_handshake(answer_, "127.0.0.1:25580", full, handler); });
}

error_code pageClient::openRelay(const std::string& host, const std::string& port) {
    return open("/ws?h=" + host + "&p=" + port);
}

error_code pageClient::sendBinary(std::string_view bytes) {
    ws_.binary(true);
    return run([&](auto handler) { ws_.async_write(asio::buffer(bytes), handler); });
}

error_code pageClient::sendText(std::string_view text) {
    ws_.text(true);
    return run([&](auto handler) { ws_.async_write(asio::buffer(text), handler); });
}

error_code pageClient::ping(std::string_view data) {
    const auto before = pongs_.size();
    if (auto ec = run([&](auto handler) { ws_.async_ping(websocket::ping_data(data.data(), data.size()), handler); })) return ec;
    startRead();
    if (!runUntil([&] { return pongs_.size() > before || read_->done; })) return asio::error::timed_out;
    return pongs_.size() > before ? error_code() : read_->ec;
}

error_code pageClient::close(websocket::close_code code) {
    return run([&](auto handler) { ws_.async_close(code, handler); });
}

pageClient::message pageClient::read() {
    startRead();
    message m;
    m.ec = runUntil([&] { return read_->done; }) ? read_->ec : asio::error::timed_out;
    m.data = beast::buffers_to_string(read_->buffer.data());
    m.binary = ws_.got_binary();
    read_.reset();
    return m;
}

pageClient::message pageClient::sendWhileReading(std::string_view bytes) {
    ws_.binary(true);
    bool written = false;
    ws_.async_write(asio::buffer(bytes), [&](error_code, std::size_t) { written = true; });
    auto m = read();
    runUntil([&] { return written; });  // `bytes` must outlive the write
    return m;
}

bool droppedWithoutClose(const pageClient::message& m) {
    return m.ec && m.ec != websocket::error::closed && m.ec != beast::error::timeout &&
           m.ec != asio::error::timed_out;
}

std::string rawHead(unsigned short port, std::string_view request) {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.expires_after(eventTimeout);
    stream.connect({asio::ip::make_address_v4("127.0.0.1"), port});
    std::string answer;
    asio::async_write(stream, asio::buffer(request), [&](error_code ec, std::size_t) {
        if (!ec) asio::async_read_until(stream, asio::dynamic_buffer(answer), "\r\n\r\n", [](error_code, std::size_t) {});
    });
    ioc.run();
    return answer;
}

// ---- logCapture ----------------------------------------------------------------------------

namespace {
#ifdef _WIN32
int openAppending(const std::filesystem::path& path) {
    return _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_APPEND | _O_BINARY, _S_IREAD | _S_IWRITE);
}
int duplicate(int fd) { return _dup(fd); }
void redirect(int from, int to) { _dup2(from, to); }
void closeFd(int fd) { _close(fd); }
#else
int openAppending(const std::filesystem::path& path) { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600); }
int duplicate(int fd) { return ::dup(fd); }
void redirect(int from, int to) { ::dup2(from, to); }
void closeFd(int fd) { ::close(fd); }
#endif
constexpr int stderrFd = 2;
}  // namespace

// Appending writes, so that concurrent log lines never overwrite each other;
// reading opens the file anew each time.
logCapture::logCapture() {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("quayline-log-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
             std::to_string(counter++));
    const int fd = openAppending(path_);
    if (fd < 0) throw std::runtime_error("no temporary file for the log");
    std::fflush(stderr);
    saved_ = duplicate(stderrFd);
    redirect(fd, stderrFd);
    closeFd(fd);
}

logCapture::~logCapture() {
    std::fflush(stderr);
    redirect(saved_, stderrFd);
    closeFd(saved_);
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

std::string logCapture::text() const {
    std::fflush(stderr);
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<std::string> logCapture::messages() const {
    std::vector<std::string> out;
    std::istringstream lines(text());
    constexpr std::size_t prefix = std::char_traits<char>::length("2006/01/02 15:04:05 ");
    for (std::string line; std::getline(lines, line);) out.push_back(line.size() >= prefix ? line.substr(prefix) : line);
    return out;
}

bool logCapture::waitFor(std::string_view message) {
    return eventually([&] {
        for (const auto& m : messages())
            if (m == message) return true;
        return false;
    });
}

std::string handshakePacket(std::string_view address, unsigned char nextState) {
    std::string body{'\x00', '\x00', static_cast<char>(address.size())};
    body += address;
    body += {'\x63', '\xDD', static_cast<char>(nextState)};
    return static_cast<char>(body.size()) + body;
}

}  // namespace quayline::test
