#include "support/bridge_fixture.hpp"

#include "gate/gate.hpp"
#include "platform/platform.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <stdexcept>

namespace quayline::test {

testBridge::testBridge(http::serverLimits limits) : bridge_(std::make_unique<bridge>()) {
    bridge_->code = testCode;
    bridge_->codeExpires = steadyClock::now() + std::chrono::minutes(5);

    auto listener = platform::openListener(ioc_.get_executor(), {asio::ip::make_address_v4("127.0.0.1"), 0});
    if (!listener) throw std::runtime_error("cannot listen: " + listener.error().message());
    port_ = listener->local_endpoint().port();
    asio::co_spawn(
        ioc_,
        [](tcp::acceptor acceptor, bridge* b, http::serverLimits l) -> asio::awaitable<void> {
            co_await http::serve(acceptor, [b](http::exchange& ex) { return serveHTTP(*b, ex); }, l);
        }(std::move(*listener), bridge_.get(), limits),
        asio::detached);
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { ioc_.run(); });
}

testBridge::~testBridge() {
    ioc_.stop();
    for (auto& thread : threads_) thread.join();
}

void testBridge::pairTestOrigin() {
    std::scoped_lock lock(bridge_->mu);
    bridge_->pairings[testOrigin] = testToken;
}

http::request browserRequest(bhttp::verb method, std::string_view target, std::string_view origin) {
    http::request req{method, target, 11};
    req.set(bhttp::field::host, "127.0.0.1:25580");
    if (!origin.empty()) req.set(bhttp::field::origin, origin);
    return req;
}

// tcp_stream's time limit applies only to asynchronous operations, so the
// clients run theirs on a private io_context.
http::response send(unsigned short port, http::request req) {
    asio::io_context ioc;
    http::beast::tcp_stream stream(ioc);
    stream.expires_after(std::chrono::seconds(15));
    stream.connect({asio::ip::make_address_v4("127.0.0.1"), port});
    req.prepare_payload();
    http::beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.skip(req.method() == bhttp::verb::head);
    boost::system::error_code failure;
    bhttp::async_write(stream, req, [&](boost::system::error_code ec, std::size_t) {
        if (ec) failure = ec;
        else bhttp::async_read(stream, buffer, parser, [&](boost::system::error_code e, std::size_t) { failure = e; });
    });
    ioc.run();
    if (failure) throw boost::system::system_error(failure, "test request");
    return parser.release();
}

std::string sendRaw(unsigned short port, std::string_view bytes, std::chrono::milliseconds wait) {
    asio::io_context ioc;
    http::beast::tcp_stream stream(ioc);
    stream.expires_after(wait);
    stream.connect({asio::ip::make_address_v4("127.0.0.1"), port});
    std::string answer;
    asio::async_write(stream, asio::buffer(bytes), [&](boost::system::error_code ec, std::size_t) {
        if (!ec) asio::async_read(stream, asio::dynamic_buffer(answer), [](boost::system::error_code, std::size_t) {});
    });
    ioc.run();
    return answer;
}

}  // namespace quayline::test
