#include "support/page_client.hpp"

#include "support/wait.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>

namespace quayline::test {
namespace {

// A connection to the bridge on loopback whose reads and writes end at eventTimeout.
beast::tcp_stream connectWithinEventTimeout(asio::io_context& ioc, unsigned short port) {
    beast::tcp_stream stream(ioc);
    stream.expires_after(eventTimeout);
    stream.connect({asio::ip::make_address_v4("127.0.0.1"), port});
    return stream;
}

}  // namespace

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
    ws_.set_option(websocket::stream_base::decorator(
        [origin](websocket::request_type& req) { req.set(beast::http::field::origin, origin); }));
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
    if (auto ec = run([&](auto handler) { ws_.async_ping(websocket::ping_data(data.data(), data.size()), handler); }))
        return ec;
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
    return m.ec && m.ec != websocket::error::closed && m.ec != beast::error::timeout && m.ec != asio::error::timed_out;
}

std::string rawHead(unsigned short port, std::string_view request) {
    asio::io_context ioc;
    auto stream = connectWithinEventTimeout(ioc, port);
    std::string answer;
    asio::async_write(stream, asio::buffer(request), [&](error_code ec, std::size_t) {
        if (!ec)
            asio::async_read_until(stream, asio::dynamic_buffer(answer), "\r\n\r\n", [](error_code, std::size_t) {});
    });
    ioc.run();
    return answer;
}

std::string refusalExchange(unsigned short port, std::string_view request) {
    asio::io_context ioc;
    auto stream = connectWithinEventTimeout(ioc, port);
    std::string answer;
    // The header block, then a frame of at most 125 bytes after it.
    const auto frameRead = [&](error_code, std::size_t) {
        const auto head = answer.find("\r\n\r\n");
        if (head == std::string::npos) return std::size_t{1};
        const std::size_t frame = head + 4;
        const std::size_t length = answer.size() > frame + 1 ? 2 + (answer[frame + 1] & 0x7F) : 2;
        return answer.size() >= frame + length ? 0 : frame + length - answer.size();
    };
    // A masked Close with code 4400 and no reason, as a browser echoes it; the mask is zero.
    static const std::string closeAnswer{'\x88', '\x82', 0, 0, 0, 0, '\x11', '\x30'};
    asio::async_write(stream, asio::buffer(request), [&](error_code sent, std::size_t) {
        if (sent) return;
        asio::async_read(stream, asio::dynamic_buffer(answer), frameRead, [&](error_code read, std::size_t) {
            if (read) return;
            asio::async_write(stream, asio::buffer(closeAnswer), [&](error_code answered, std::size_t) {
                if (!answered) asio::async_read(stream, asio::dynamic_buffer(answer), [](error_code, std::size_t) {});
            });
        });
    });
    ioc.run();
    return answer;
}

std::string handshakePacket(std::string_view address, unsigned char nextState) {
    std::string body{'\x00', '\x00', static_cast<char>(address.size())};
    body += address;
    body += {'\x63', '\xDD', static_cast<char>(nextState)};
    return static_cast<char>(body.size()) + body;
}

}  // namespace quayline::test
