#include "http/server.hpp"
#include "support/bridge_fixture.hpp"

#include <gtest/gtest.h>

namespace quayline {
namespace {

using namespace std::chrono_literals;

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

}  // namespace
}  // namespace quayline
