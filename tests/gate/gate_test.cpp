#include "gate/gate.hpp"
#include "reply/reply.hpp"
#include "support/bridge_fixture.hpp"

#include <gtest/gtest.h>

namespace quayline {
namespace {

using test::browserRequest;
using test::send;
using test::testOrigin;
using test::testToken;
using test::bhttp::field;
using test::bhttp::verb;

class gateTest : public ::testing::Test {
protected:
    gateTest() { server.pairTestOrigin(); }

    http::response get(std::string_view target, std::string_view authorization, std::string_view origin = testOrigin) {
        auto req = browserRequest(verb::get, target, origin);
        if (!authorization.empty()) req.set(field::authorization, authorization);
        return send(server.port(), std::move(req));
    }

    test::testBridge server;
};

void expectCommonHeaders(const http::response& res) {
    EXPECT_EQ(res[field::cache_control], "no-store");
    EXPECT_EQ(res[field::vary], "Origin");
    EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
}

TEST_F(gateTest, healthAnswersExactlyWithTheCommonHeadersAndTheOrigin) {
    auto res = get("/health", std::string("Bearer ") + testToken);
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), "{\"loopback\":true,\"protocol\":\"quayline-v3\"}\n");
    EXPECT_EQ(res[field::content_type], "application/json");
    EXPECT_EQ(res[field::access_control_allow_origin], testOrigin);
    expectCommonHeaders(res);
}

TEST_F(gateTest, refusesRequestsNotFromAPageOfThisComputer) {
    struct refusal {
        const char* why;
        std::string_view host;
        std::string_view origin;
    };
    const refusal cases[] = {
        {"no Origin", "127.0.0.1:25580", ""},
        {"Origin null", "127.0.0.1:25580", "null"},
        {"trailing slash", "127.0.0.1:25580", "http://localhost:3000/"},
        {"scheme in capitals", "127.0.0.1:25580", "HTTP://localhost:3000"},
        {"plain http elsewhere", "127.0.0.1:25580", "http://example.com"},
        {"localhost as Host", "localhost:25580", testOrigin},
        {"Host without port", "127.0.0.1", testOrigin},
        {"no Host", "", testOrigin},
    };
    for (const auto& c : cases) {
        for (verb method : {verb::get, verb::options}) {
            auto req = browserRequest(method, "/health", c.origin);
            if (c.host.empty()) req.erase(field::host);
            else req.set(field::host, c.host);
            req.set(field::authorization, std::string("Bearer ") + testToken);
            auto res = send(server.port(), std::move(req));
            EXPECT_EQ(res.result_int(), 403) << c.why;
            EXPECT_EQ(res.body(), "{\"error\":\"origin_rejected\"}\n") << c.why;
            EXPECT_EQ(res.count(field::access_control_allow_origin), 0u) << c.why;
            expectCommonHeaders(res);
        }
    }
}

TEST_F(gateTest, absoluteTargetNamesTheHost) {
    auto req = browserRequest(verb::get, "http://127.0.0.1:25580/health");
    req.set(field::host, "localhost:25580");
    req.set(field::authorization, testToken);
    EXPECT_EQ(send(server.port(), req).result_int(), 200);

    req.target("http://localhost:25580/health");
    req.set(field::host, "127.0.0.1:25580");
    EXPECT_EQ(send(server.port(), req).result_int(), 403);
}

TEST_F(gateTest, preflightOnAnyPathNeedsNoToken) {
    for (std::string_view path : {"/health", "/pair", "/ws", "/nowhere"}) {
        auto res = send(server.port(), browserRequest(verb::options, path));
        EXPECT_EQ(res.result_int(), 204) << path;
        EXPECT_EQ(res[field::access_control_allow_methods], "GET, POST, OPTIONS");
        EXPECT_EQ(res[field::access_control_allow_headers], "Authorization, Content-Type");
        EXPECT_EQ(res[field::access_control_allow_origin], testOrigin);
        EXPECT_EQ(res.count(field::content_length), 0u);
        EXPECT_TRUE(res.body().empty());
    }
}

TEST_F(gateTest, asteriskOptionsIsAnsweredByTheServer) {
    auto answer = test::sendRaw(server.port(), "OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
}

TEST_F(gateTest, onlyGetIsServedBeforeTheTokenIsLookedAt) {
    for (verb method : {verb::post, verb::head, verb::put, verb::delete_}) {
        auto res = send(server.port(), browserRequest(method, "/health"));
        EXPECT_EQ(res.result_int(), 405) << method;
        EXPECT_EQ(res[field::access_control_allow_origin], testOrigin);
        if (method != verb::head) {
            EXPECT_EQ(res.body(), "{\"error\":\"method_not_allowed\"}\n");
        }
    }
    // Methods are compared exactly: a lower-case "get" is not GET.
    auto answer = test::sendRaw(server.port(),
                                "get /health HTTP/1.1\r\nHost: 127.0.0.1:25580\r\n"
                                "Origin: http://localhost:3000\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 405 ")) << answer;
}

TEST_F(gateTest, authorizationHeaderTakesTheBearerTokenOrTheWholeValue) {
    const std::string token = testToken;
    std::string wrongByte = token;
    wrongByte[20] = wrongByte[20] == 'x' ? 'y' : 'x';
    struct attempt {
        std::string authorization;
        int status;
    };
    // clang-format off
    const attempt cases[] = {
        {"Bearer " + token, 200},   {token, 200},
        {"Bearer", 401},            {"Bearer ", 401},
        {"bearer " + token, 401},   {"BEARER " + token, 401},
        {"Bearer  " + token, 401},
        {"Bearer " + wrongByte, 401}, {"Bearer " + token.substr(1), 401},
        {"", 401},
    };
    // clang-format on
    for (const auto& c : cases) {
        auto res = get("/health", c.authorization);
        EXPECT_EQ(res.result_int(), c.status) << "'" << c.authorization << "'";
        if (c.status == 401) {
            EXPECT_EQ(res.body(), "{\"error\":\"pairing_required\"}\n");
        }
    }
}

TEST_F(gateTest, unroutedPathsNeedTheTokenAndThenAreNotFound) {
    for (std::string_view path : {"/", "/health/", "/HEALTH", "/nowhere", "/pair/"}) {
        EXPECT_EQ(get(path, "").result_int(), 401) << path;
        auto res = get(path, testToken);
        EXPECT_EQ(res.result_int(), 404) << path;
        EXPECT_EQ(res.body(), "{\"error\":\"not_found\"}\n");
    }
    // The path is compared after percent-decoding.
    EXPECT_EQ(get("/%68ealth", testToken).result_int(), 200);
}

TEST_F(gateTest, webSocketPathTakesItsTokenFromTheQueryOnly) {
    auto bearer = std::string("Bearer ") + testToken;
    EXPECT_EQ(get("/ws", bearer).result_int(), 401);
    EXPECT_EQ(get(std::string("/ws?token=wrong&token=") + testToken, "").result_int(), 401);
    // Past the gate (no destination given): the relay's own refusal.
    EXPECT_NE(get(std::string("/ws?token=") + testToken + "&token=wrong", "").result_int(), 401);
}

TEST_F(gateTest, probeImageIsServedToAnyRequestFromThisComputerAndNothingElseIs) {
    struct probe {
        const char* why;
        std::string_view host;
        std::string_view origin;
    };
    const probe cases[] = {
        {"as an image loads: no Origin", "127.0.0.1:25580", ""},
        {"a page on a public site", "127.0.0.1:25580", "https://game.example"},
        {"another name for this computer", "localhost:25580", ""},
    };
    for (const auto& c : cases) {
        auto req = browserRequest(verb::get, "/quayline-probe.png?t=1", c.origin);
        if (c.origin.empty()) req.erase(field::origin);
        req.set(field::host, c.host);
        auto res = send(server.port(), std::move(req));
        EXPECT_EQ(res.result_int(), 200) << c.why;
        EXPECT_EQ(res[field::content_type], "image/png") << c.why;
        EXPECT_EQ(res["Cross-Origin-Resource-Policy"], "cross-origin") << c.why;
        EXPECT_EQ(res.count(field::access_control_allow_origin), 0u) << c.why;
        expectCommonHeaders(res);
        // A PNG whose header states the probe's size.
        const std::string& body = res.body();
        ASSERT_GE(body.size(), 24u);
        EXPECT_EQ(body.substr(1, 3), "PNG");
        EXPECT_EQ(static_cast<unsigned char>(body[19]), probeImageWidth);
        EXPECT_EQ(static_cast<unsigned char>(body[23]), probeImageHeight);
    }
    // Every other method and path keeps the gate's rules.
    for (verb method : {verb::post, verb::head, verb::options}) {
        auto req = browserRequest(method, "/quayline-probe.png");
        req.erase(field::origin);
        EXPECT_EQ(send(server.port(), std::move(req)).result_int(), 403) << method;
    }
    for (std::string_view path : {"/quayline-probe.png/", "/quayline-probe.gif", "/health"}) {
        auto req = browserRequest(verb::get, path);
        req.erase(field::origin);
        EXPECT_EQ(send(server.port(), std::move(req)).result_int(), 403) << path;
    }
}

TEST(gate, restrictingOriginServesOnlyThatWebsite) {
    test::testBridge server;
    server.pairTestOrigin();
    server.state().pairing.addPairing("https://game.example", std::string(43, 'Z'));
    server.state().origin = "https://game.example";

    auto req = browserRequest(verb::get, "/health");
    req.set(field::authorization, testToken);
    EXPECT_EQ(send(server.port(), req).result_int(), 403);  // paired, but not the restricted website

    req = browserRequest(verb::get, "/health", "https://game.example");
    req.set(field::authorization, std::string(43, 'Z'));
    EXPECT_EQ(send(server.port(), req).result_int(), 200);

    server.state().pairing.forget("https://game.example");
    EXPECT_EQ(send(server.port(), req).result_int(), 401);
}

TEST(gate, oversizedHeaderBlockIsRefusedByTheServer) {
    test::testBridge server;
    auto request = [&](std::size_t headerBytes) {
        auto req = browserRequest(verb::get, "/health");
        req.set(field::authorization, testToken);
        req.set("X-Padding", std::string(headerBytes, 'p'));
        return send(server.port(), req);
    };
    EXPECT_EQ(request(8000).result_int(), 401);   // within the 8192 bytes
    EXPECT_EQ(request(12000).result_int(), 401);  // within the margin
    auto res = request(13000);
    EXPECT_EQ(res.result_int(), 431);
    EXPECT_EQ(res.count(field::access_control_allow_origin), 0u);
}

TEST(reply, writesCompactSortedHtmlSafeJson) {
    http::response res;
    reply(res, http::status::ok, {{"zeta", "<a&b>"}, {"alpha", true}, {"Mid", "\xE2\x80\xA8\xE2\x80\xA9\""}});
    EXPECT_EQ(res.body(), "{\"Mid\":\"\\u2028\\u2029\\\"\",\"alpha\":true,\"zeta\":\"\\u003ca\\u0026b\\u003e\"}\n");
    EXPECT_EQ(res[field::content_type], "application/json");
}

}  // namespace
}  // namespace quayline
