#include "base/error.hpp"
#include "http/server.hpp"
#include "support/bridge_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace quayline {
namespace {

using namespace std::chrono_literals;
using boost::system::error_code;

// A client of raw bytes that reads the answers one header block at a time,
// each read bounded in time, as a client that keeps its connection reads them.
class rawClient {
public:
    explicit rawClient(unsigned short port) { stream_.connect({asio::ip::make_address_v4("127.0.0.1"), port}); }

    void write(std::string_view bytes) { asio::write(stream_, asio::buffer(bytes)); }
    // The next header block, blank line included; or what came before the
    // connection closed or five seconds passed.
    std::string headerBlock() {
        stream_.expires_after(5s);
        std::size_t n = 0;
        error_code failure;
        asio::async_read_until(stream_, asio::dynamic_buffer(received_), "\r\n\r\n", [&](error_code ec, std::size_t k) {
            failure = ec;
            n = k;
        });
        ioc_.restart();
        ioc_.run();
        if (failure) return std::exchange(received_, {});
        std::string block = received_.substr(0, n);
        received_.erase(0, n);
        return block;
    }

private:
    asio::io_context ioc_;
    http::beast::tcp_stream stream_{ioc_};
    std::string received_;
};

// Short limits, so that each one can be seen to cut a connection.
http::serverLimits shortLimits() {
    http::serverLimits limits;
    limits.readHeader = 300ms;
    limits.readRequest = 600ms;
    limits.idle = 300ms;
    return limits;
}

const std::string health =
    "GET /health HTTP/1.1\r\nHost: 127.0.0.1:25580\r\nOrigin: http://localhost:3000\r\n"
    "Authorization: abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ\r\n";

TEST(httpServer, timeLimitsCloseTheConnectionWithoutAnAnswer) {
    test::testBridge server(shortLimits());
    struct stall {
        const char* what;
        std::string bytes;
    };
    const stall cases[] = {
        {"header block never ends", health},
        {"body never ends", health + "Content-Length: 10\r\n\r\n12345"},
    };
    for (const auto& c : cases) {
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(test::sendRaw(server.port(), c.bytes, 5s), "") << c.what;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << c.what;
    }
}

TEST(httpServer, keptAliveConnectionServesPipelinedRequestsThenIdlesOut) {
    test::testBridge server(shortLimits());
    server.pairTestOrigin();
    auto started = std::chrono::steady_clock::now();
    std::string answer = test::sendRaw(server.port(), health + "\r\n" + health + "\r\n", 5s);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);

    std::string body = "{\"loopback\":true,\"protocol\":\"quayline-v3\"}\n";
    auto first = answer.find(body);
    ASSERT_NE(first, std::string::npos) << answer;
    EXPECT_NE(answer.find(body, first + body.size()), std::string::npos) << answer;
}

TEST(httpServer, malformedRequestsAreRefusedBeforeTheHandler) {
    test::testBridge server;
    for (std::string_view bytes : {"NOT A REQUEST\r\n\r\n", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n",
                                   "GET nowhere HTTP/1.1\r\nHost: x\r\n\r\n"}) {
        std::string answer = test::sendRaw(server.port(), bytes);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
        EXPECT_EQ(answer.find("Access-Control"), std::string::npos);
    }
}

TEST(httpServer, charactersBrowsersLeaveRawInATargetAreAccepted) {
    test::testBridge server;
    server.pairTestOrigin();
    auto request = [&](std::string_view target) {
        auto req = test::browserRequest(test::bhttp::verb::get, target);
        req.set(test::bhttp::field::authorization, test::testToken);
        return test::send(server.port(), req).result_int();
    };
    EXPECT_EQ(request("/health?h=[::1]&p={1}|^`\\"), 200);
    EXPECT_EQ(request("/health[]"), 404);  // read as the path "/health[]"
}

// A client that keeps its connection reads the next answer right after the
// header block of an answer to HEAD: content there would be taken for it.
TEST(httpServer, answersToHeadCarryNoContent) {
    test::testBridge server;
    server.pairTestOrigin();
    const std::string closing = health + "Connection: close\r\n\r\n";
    struct headCase {
        const char* what;
        std::string bytes;
        const char* status;
        const char* next;  // what follows the header block
    };
    const headCase cases[] = {
        {"refused by the gate", "HEAD " + health.substr(4) + "\r\n" + closing, "HTTP/1.1 405 ", "HTTP/1.1 200 "},
        {"refused by the server", "HEAD nowhere HTTP/1.1\r\nHost: x\r\n\r\n" + closing, "HTTP/1.1 400 ", ""},
        {"refused while reading", "HEAD " + health.substr(4) + "Host: x\r\n\r\n" + closing, "HTTP/1.1 400 ", ""},
    };
    for (const auto& c : cases) {
        const std::string answer = test::sendRaw(server.port(), c.bytes);
        const auto end = answer.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << c.what << ":\n" << answer;
        const std::string head = answer.substr(0, end + 4);
        EXPECT_TRUE(head.starts_with(c.status)) << c.what << ":\n" << answer;
        EXPECT_EQ(head.find("Content-Length"), std::string::npos) << c.what << ":\n" << answer;
        EXPECT_TRUE(answer.substr(end + 4).starts_with(c.next)) << c.what << ":\n" << answer;
        if (*c.next == '\0') {
            EXPECT_EQ(answer.size(), end + 4) << c.what << ":\n" << answer;
        }
    }
}

// A client that expects 100-continue sends its content only once told to.
TEST(httpServer, contentIsAskedForWhenTheClientExpectsToBeAsked) {
    test::testBridge server;
    const std::string body = std::string("{\"code\":\"") + test::testCode + "\"}";
    const std::string header =
        "POST /pair HTTP/1.1\r\nHost: 127.0.0.1:25580\r\nOrigin: http://localhost:3000\r\n"
        "Expect: 100-Continue\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n";

    rawClient sentAlong(server.port());
    sentAlong.write(header + "{\"code\":\"000000\"}");  // content sent at once: no interim answer is due
    const std::string answer = sentAlong.headerBlock();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 ") && !answer.starts_with("HTTP/1.1 100")) << answer;

    rawClient waiting(server.port());
    waiting.write(header);
    EXPECT_EQ(waiting.headerBlock(), "HTTP/1.1 100 Continue\r\n\r\n");
    waiting.write(body);
    EXPECT_TRUE(waiting.headerBlock().starts_with("HTTP/1.1 200 "));
}

TEST(httpServer, connectionEndedByAnUnexpectedErrorIsLoggedAndServingGoesOn) {
    test::logCapture log;
    test::testBridge server;
    server.pairTestOrigin();
    server.state().relays.resolve = [](deadline, std::string, std::int64_t) -> asio::awaitable<result<destination>> {
        throw std::runtime_error("resolver fault");
        co_return make_error_code(errc::server_address_unavailable);
    };
    const std::string check = "GET /api/multiplayer/check?h=example.com&p=25565" + health.substr(11) + "\r\n";
    EXPECT_EQ(test::sendRaw(server.port(), check), "");
    EXPECT_TRUE(log.waitFor("http: connection ended by an unexpected error: resolver fault")) << log.text();

    auto req = test::browserRequest(test::bhttp::verb::get, "/health");
    req.set(test::bhttp::field::authorization, test::testToken);
    EXPECT_EQ(test::send(server.port(), req).result_int(), 200);
}

// Connections count from the moment they are accepted, also those whose loop
// is too busy to start them yet: a burst meets the cap as a trickle does.
TEST(httpServer, burstOfConnectionsIsHeldToTheCap) {
    http::serverLimits limits;
    limits.maxConnections = 8;
    test::testBridge server(limits);
    server.pairTestOrigin();
    server.occupyServingLoops(500ms);

    asio::io_context ioc;
    std::vector<tcp::socket> burst;
    for (int i = 0; i < 64; ++i) {
        burst.emplace_back(ioc).connect({asio::ip::make_address_v4("127.0.0.1"), server.port()});
        burst.back().non_blocking(true);
    }
    auto stillOpen = [&] {
        std::size_t open = 0;
        for (auto& s : burst) {
            char byte = 0;
            error_code ec;
            s.read_some(asio::buffer(&byte, 1), ec);
            if (ec == asio::error::would_block) ++open;
        }
        return open;
    };
    EXPECT_TRUE(test::eventually([&] { return stillOpen() <= limits.maxConnections; })) << stillOpen() << " open";
    // The newest are the ones kept, and they are served.
    burst.back().non_blocking(false);
    asio::write(burst.back(), asio::buffer(health + "\r\n"));
    std::string answer;
    error_code ec;
    asio::read_until(burst.back(), asio::dynamic_buffer(answer), "\r\n\r\n", ec);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
}

}  // namespace
}  // namespace quayline
