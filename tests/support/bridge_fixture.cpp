#include "support/bridge_fixture.hpp"

#include "gate/serve.hpp"
#include "platform/platform.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <stdexcept>

namespace quayline::test {

// Four loops: enough for connections to land on different threads, as they do
// in the program.
constexpr unsigned testLoops = 4;

testBridge::testBridge(http::serverLimits limits) : bridge_(std::make_unique<bridge>()), loops_(testLoops) {
    bridge_->pairing.openCode(testCode, steadyClock::now() + std::chrono::minutes(5));

    auto listener = platform::openListener(loops_.first().get_executor(), {asio::ip::make_address_v4("127.0.0.1"), 0});
    if (!listener) throw std::runtime_error("cannot listen: " + listener.error().message());
    port_ = listener->local_endpoint().port();
    serve(
        *bridge_, *std::move(listener), loops_, [](std::exception_ptr, boost::system::error_code) {}, limits);
    running_ = std::thread([this] { loops_.run(); });
}

testBridge::~testBridge() {
    loops_.stop();
    running_.join();
}

void testBridge::pairTestOrigin() { bridge_->pairing.addPairing(testOrigin, testToken); }

void testBridge::occupyServingLoops(std::chrono::milliseconds d) {
    const asio::any_io_executor accepting = loops_.first().get_executor();
    for (unsigned i = 0; i < testLoops; ++i) {
        auto loop = loops_.next();
        if (loop != accepting) asio::post(loop, [d] { std::this_thread::sleep_for(d); });
    }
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
