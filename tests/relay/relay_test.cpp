// The destination check and the relay, end to end: a Beast WebSocket client
// as the page, the in-process bridge, and game servers on loopback.
#include "destination/resolver.hpp"
#include "relay/relay.hpp"
#include "support/bridge_fixture.hpp"
#include "support/game_server.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_destinations.hpp"
#include "support/page_client.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quayline::test {
namespace {

using verb = bhttp::verb;
using field = bhttp::field;

class relayTest : public ::testing::Test {
protected:
    relayTest() {
        server.pairTestOrigin();
        routes.route("game.test", game.port());
    }

    // A GET as the page sends it: the token in the query for /ws, as a bearer
    // token otherwise.
    http::response get(const std::string& target) {
        const bool ws = target.starts_with("/ws");
        auto req = browserRequest(verb::get, ws ? target + "&token=" + testToken : target);
        if (!ws) req.set(field::authorization, std::string("Bearer ") + testToken);
        return send(server.port(), std::move(req));
    }

    std::string connectLine(std::string_view hostPort = "game.test:25565") const {
        return "[connect] " + std::string(hostPort) + " -> 127.0.0.1:" + std::to_string(game.port()) + " (website " +
               testOrigin + ")";
    }

    // A relay whose handshake has reached the game server.
    std::unique_ptr<pageClient> openedRelay() {
        auto page = std::make_unique<pageClient>(server.port());
        EXPECT_FALSE(page->openRelay());
        EXPECT_FALSE(page->sendBinary(handshakePacket()));
        EXPECT_TRUE(game.waitForBytes(handshakePacket().size()));
        return page;
    }

    relayLimits& limits() { return server.state().relays.limits; }

    logCapture log;  // first in, last out: it sees everything the bridge logs
    testBridge server;
    gameServer game;
    loopbackDestinations routes{server.state()};
};

std::string errorOf(const http::response& res) {
    return std::string(boost::json::parse(res.body()).at("error").as_string());
}

// A loopback port that nothing listens on.
unsigned short closedPort() {
    asio::io_context ioc;
    tcp::acceptor probe(ioc, {asio::ip::make_address_v4("127.0.0.1"), 0});
    return probe.local_endpoint().port();
}

// ---- checking: parameters and resolution -----------------------------------------------------

TEST_F(relayTest, parametersReachResolveNormalised) {
    struct paramCase {
        std::string query;
        std::string host;
        std::int64_t port;
    };
    const std::vector<paramCase> cases{
        {"h=game.test&p=25565", "game.test", 25565},
        {"h=%5B::1%5D&p=25565", "::1", 25565},
        {"h=%5B%5B2001:db8::1%5D%5D%5D&p=1", "2001:db8::1", 1},
        {"h=GAME.Test.&p=25565", "game.test", 25565},
        {"h=a..&p=25565", "a.", 25565},
        {"h=a&h=b&p=7&p=8", "a", 7},
        {"p=25565", "", 25565},
        {"h=game.test&p=%2B25565", "game.test", 25565},
        {"h=game.test&p=025565", "game.test", 25565},
        {"h=game.test&p=-1", "game.test", -1},
        {"h=game.test&p=0", "game.test", 0},
        {"h=game.test&p=65536", "game.test", 65536},
        {"h=game.test&p=-9223372036854775808", "game.test", INT64_MIN},
    };
    for (const auto& c : cases) {
        get("/api/multiplayer/check?" + c.query);
        const auto asked = routes.asked();
        ASSERT_FALSE(asked.empty()) << c.query;
        EXPECT_EQ(asked.back().first, c.host) << c.query;
        EXPECT_EQ(asked.back().second, c.port) << c.query;
    }
}

TEST_F(relayTest, malformedPortIsRefusedBeforeAnyLookup) {
    for (std::string query : {"h=game.test", "h=game.test&p=", "h=game.test&p=%2025565", "h=game.test&p=25565.0",
                              "h=game.test&p=+25565", "h=game.test&p=%2B", "h=game.test&p=-", "h=game.test&p=0x10",
                              "h=game.test&p=9223372036854775808", "h=game.test&p=25565%20"}) {
        for (std::string path : {"/api/multiplayer/check?", "/ws?"}) {
            const auto res = get(path + query);
            EXPECT_EQ(res.result_int(), 400) << path << query;
            EXPECT_EQ(res.body(), "{\"error\":\"invalid_address\"}\n") << path << query;
        }
    }
    EXPECT_TRUE(routes.asked().empty());
    EXPECT_EQ(game.connections(), 0u);
}

TEST_F(relayTest, resolutionErrorsAreSentAsTheirCodes) {
    routes.refuse("bad.test", errc::invalid_address);
    routes.refuse("private.test", errc::private_address_not_allowed);
    for (std::string path : {"/api/multiplayer/check", "/ws"}) {
        EXPECT_EQ(errorOf(get(path + "?h=bad.test&p=25565")), "invalid_address");
        EXPECT_EQ(errorOf(get(path + "?h=private.test&p=25565")), "private_address_not_allowed");
        const auto res = get(path + "?h=nowhere.test&p=25565");
        EXPECT_EQ(res.result_int(), 400);
        EXPECT_EQ(errorOf(res), "server_address_unavailable");
        EXPECT_EQ(res[field::access_control_allow_origin], testOrigin);
    }
    EXPECT_EQ(server.state().relays.slots.inUse(), 0);
    EXPECT_EQ(game.connections(), 0u);
    EXPECT_TRUE(log.messages().empty());
}

// The real resolver behind the same gate, on address literals only: nothing is looked up and
// nothing is connected to.
TEST(relayCheck, realResolverJudgesWhatTheQueryNames) {
    logCapture log;
    testBridge server;
    server.pairTestOrigin();
    server.state().relays.resolve = resolveDestination;
    const auto check = [&](const std::string& query) {
        auto req = browserRequest(verb::get, "/api/multiplayer/check?" + query);
        req.set(field::authorization, std::string("Bearer ") + testToken);
        return send(server.port(), std::move(req)).body();
    };
    const std::string allowed = "{\"allowed\":true}\n";
    EXPECT_EQ(check("h=1.1.1.1&p=25565"), allowed);
    EXPECT_EQ(check("h=%5B2606:4700:4700::1111%5D&p=%2B025565"), allowed);
    EXPECT_EQ(check("h=1.1.1.1&p=0"), "{\"error\":\"invalid_address\"}\n");
    EXPECT_EQ(check("h=1.1.1.1&p=65536"), "{\"error\":\"invalid_address\"}\n");
    EXPECT_EQ(check("h=1.1.1.1..&p=25565"), "{\"error\":\"invalid_address\"}\n");  // one dot stays
    EXPECT_EQ(check("h=%5B::1%5D&p=25565"), "{\"error\":\"private_address_not_allowed\"}\n");
    EXPECT_EQ(check("h=127.0.0.1.&p=25565"), "{\"error\":\"private_address_not_allowed\"}\n");
    EXPECT_TRUE(log.messages().empty());
}

// ---- the check endpoint --------------------------------------------------------------------

TEST_F(relayTest, checkAllowsWithoutConnecting) {
    routes.route("silent.test", 1);  // nothing listens there
    for (std::string host : {"game.test", "silent.test"}) {
        const auto res = get("/api/multiplayer/check?h=" + host + "&p=25565");
        EXPECT_EQ(res.result_int(), 200);
        EXPECT_EQ(res.body(), "{\"allowed\":true}\n");
        EXPECT_EQ(res[field::content_type], "application/json");
        EXPECT_EQ(res[field::access_control_allow_origin], testOrigin);
        EXPECT_EQ(res[field::cache_control], "no-store");
    }
    EXPECT_EQ(game.connections(), 0u);
    EXPECT_EQ(server.state().relays.slots.inUse(), 0);
    EXPECT_TRUE(log.messages().empty());
}

// ---- dialing and slots ---------------------------------------------------------------------

TEST_F(relayTest, failedDialIsLoggedAndAnswered502) {
    routes.route("down.test", closedPort());
    const auto res = get("/ws?h=DOWN.test.&p=0025565");
    EXPECT_EQ(res.result_int(), 502);
    EXPECT_EQ(res.body(), "{\"error\":\"connection_failed\"}\n");
    EXPECT_EQ(log.messages(), std::vector<std::string>{"[connect] failed down.test:25565"});
    EXPECT_EQ(server.state().relays.slots.inUse(), 0);
}

TEST_F(relayTest, the33rdRelayIsRefusedUntilOneEnds) {
    std::vector<std::unique_ptr<pageClient>> pages;
    for (int i = 0; i < maxRelays; ++i) {
        pages.push_back(std::make_unique<pageClient>(server.port()));
        ASSERT_FALSE(pages.back()->openRelay()) << i;
    }
    EXPECT_EQ(server.state().relays.slots.inUse(), maxRelays);

    pageClient refused(server.port());
    EXPECT_EQ(refused.openRelay(), websocket::error::upgrade_declined);
    EXPECT_EQ(refused.upgradeAnswer().result_int(), 503);
    EXPECT_EQ(refused.upgradeAnswer().body(), "{\"error\":\"too_many_connections\"}\n");
    EXPECT_TRUE(game.waitForConnection(maxRelays - 1));
    EXPECT_EQ(game.connections(), static_cast<std::size_t>(maxRelays));  // the 33rd never dialed

    EXPECT_FALSE(pages.front()->sendText("bye"));  // a text message ends that relay
    ASSERT_TRUE(eventually([&] { return server.state().relays.slots.inUse() == maxRelays - 1; }));
    pageClient next(server.port());
    EXPECT_FALSE(next.openRelay());
}

// ---- upgrading -----------------------------------------------------------------------------

std::string upgradeRequest(std::string_view headers) {
    return std::string("GET /ws?h=game.test&p=25565&token=") + testToken +
           " HTTP/1.1\r\nHost: 127.0.0.1:25580\r\nOrigin: " + testOrigin + "\r\n" + std::string(headers) + "\r\n";
}

constexpr char goodHeaders[] =
    "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

TEST_F(relayTest, upgradeAnswerIsExactlyFourLines) {
    const std::string expected =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
    // Neither a subprotocol, an extension offer, nor an Expect header changes it.
    for (std::string extra :
         {"", "Sec-WebSocket-Protocol: chat\r\n",
          "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n", "Expect: 100-continue\r\n"}) {
        EXPECT_EQ(rawHead(server.port(), upgradeRequest(goodHeaders + extra)), expected) << extra;
    }
    // Tokens are found in any line of a header, in any case.
    EXPECT_EQ(rawHead(server.port(), upgradeRequest("Connection: keep-alive\r\nConnection: UPGRADE\r\n"
                                                    "Upgrade: foo, WebSocket\r\nSec-WebSocket-Version: 8, 13\r\n"
                                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n")),
              expected);
}

TEST_F(relayTest, refusedUpgradesGetPlainTextAnswersAndLeaveNoTrace) {
    const std::vector<std::string> cases{
        "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n",
        "Connection: keep-alive\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n",
        "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n",
        "Connection: Upgrade\r\nUpgrade: h2c\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n",
        "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n",
        "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 8\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n",
        "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n",
        "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAA\r\n",  // 15 bytes
        "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAAAA=\r\n",  // bad padding
        "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAA-A==\r\n",  // not the standard alphabet
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto answer = rawHead(server.port(), upgradeRequest(cases[i] + "Connection: close\r\n"));
        const auto head = answer.substr(0, answer.find("\r\n\r\n") + 4);
        EXPECT_TRUE(head.starts_with("HTTP/1.1 400 Bad Request\r\n")) << i << head;
        EXPECT_NE(head.find("\r\nSec-Websocket-Version: 13\r\n"), std::string::npos) << i;
        EXPECT_NE(head.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << i;
        EXPECT_NE(head.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos) << i;
        EXPECT_NE(head.find("\r\nAccess-Control-Allow-Origin: http://localhost:3000\r\n"), std::string::npos) << i;
        EXPECT_NE(head.find("\r\nContent-Length: 12\r\n"), std::string::npos) << i;

        // The game server saw a connection opened and closed, and nothing on it.
        ASSERT_TRUE(game.waitForClose(i)) << i;
        EXPECT_EQ(game.received(i), "") << i;
    }
    const auto res = send(server.port(), [] {
        auto req = browserRequest(verb::get, std::string("/ws?h=game.test&p=25565&token=") + testToken);
        req.set(field::connection, "Upgrade");
        return req;
    }());
    EXPECT_EQ(res.body(), "Bad Request\n");
    EXPECT_EQ(server.state().relays.slots.inUse(), 0);
    EXPECT_TRUE(log.messages().empty());
}

// RFC 6455 upgrades HTTP/1.1 or later only: an HTTP/1.0 request gets the plain refusal, whether
// or not it asks for refusals as Close frames.
TEST_F(relayTest, anHTTP10UpgradeIsRefused) {
    for (std::string query : {"h=game.test&p=25565", "h=game.test&p=25565&refusal=close"}) {
        const auto answer = sendRaw(server.port(), "GET /ws?" + query + "&token=" + testToken +
                                                       " HTTP/1.0\r\nHost: 127.0.0.1:25580\r\nOrigin: " + testOrigin +
                                                       "\r\n" + goodHeaders + "\r\n");
        EXPECT_TRUE(answer.starts_with("HTTP/1.0 400 Bad Request\r\n")) << query << ":\n" << answer;
        EXPECT_NE(answer.find("\r\nSec-Websocket-Version: 13\r\n"), std::string::npos) << query;
    }
    EXPECT_EQ(server.state().relays.slots.inUse(), 0);
}

// ---- refusals as Close frames -------------------------------------------------------------

std::string refusalRequest(std::string_view query, std::string_view extraHeaders = "") {
    return std::string("GET /ws?") + std::string(query) + "&token=" + testToken +
           " HTTP/1.1\r\nHost: 127.0.0.1:25580\r\nOrigin: " + testOrigin + "\r\n" + goodHeaders +
           std::string(extraHeaders) + "\r\n";
}

http::request upgradeOf(const std::string& query) {
    auto req = browserRequest(verb::get, "/ws?" + query + "&token=" + testToken);
    req.set(field::connection, "Upgrade");
    req.set(field::upgrade, "websocket");
    req.set(field::sec_websocket_version, "13");
    req.set(field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    return req;
}

constexpr char fourLineAnswer[] =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

// The unmasked Close frame with `code` and `reason`.
std::string closeFrame(unsigned code, std::string_view reason) {
    return std::string{'\x88', static_cast<char>(2 + reason.size()), static_cast<char>(code >> 8),
                       static_cast<char>(code & 0xFF)} +
           std::string(reason);
}

TEST_F(relayTest, refusalsAsCloseFramesFollowACompletedUpgrade) {
    routes.route("down.test", closedPort());
    routes.refuse("private.test", errc::private_address_not_allowed);
    struct refusal {
        std::string query;
        unsigned code;
        std::string reason;
    };
    const refusal cases[] = {
        {"h=game.test&p=x", 4400, "invalid_address"},
        {"h=private.test&p=25565", 4400, "private_address_not_allowed"},
        {"h=nowhere.test&p=25565", 4400, "server_address_unavailable"},
        {"h=down.test&p=25565", 4502, "connection_failed"},
    };
    const std::string refusalSelected =
        std::string(fourLineAnswer, sizeof fourLineAnswer - 3) + "Sec-WebSocket-Protocol: quayline.refusal\r\n\r\n";
    struct offer {
        std::string header;
        const std::string answer;
    };
    const offer offers[] = {
        {"", fourLineAnswer},
        {"Sec-WebSocket-Protocol: quayline.relay\r\n", fourLineAnswer},  // a refusal never selects it
        {"Sec-WebSocket-Protocol: quayline.relay, quayline.refusal\r\n", refusalSelected},
        {"Sec-WebSocket-Protocol: quayline.relay\r\nSec-WebSocket-Protocol: quayline.refusal\r\n", refusalSelected},
        {"Sec-WebSocket-Protocol: Quayline.Refusal\r\n", fourLineAnswer},
    };
    for (const auto& c : cases) {
        for (const auto& o : offers) {
            EXPECT_EQ(refusalExchange(server.port(), refusalRequest(c.query + "&refusal=close", o.header)),
                      o.answer + closeFrame(c.code, c.reason))
                << c.query << o.header;
        }
        // Only "close", in the first "refusal" parameter, asks for it.
        const auto res = send(server.port(), upgradeOf(c.query + "&refusal=Close&refusal=close"));
        EXPECT_EQ(res.result_int(), c.code - 4000) << c.query;
        EXPECT_EQ(res.body(), "{\"error\":\"" + c.reason + "\"}\n") << c.query;
    }
    EXPECT_EQ(game.connections(), 0u);
    EXPECT_EQ(server.state().relays.slots.inUse(), 0);
    EXPECT_EQ(log.messages(), std::vector<std::string>(6, "[connect] failed down.test:25565"));

    // A request that cannot be upgraded gets the HTTP error of today.
    auto notUpgradable = upgradeOf("h=private.test&p=1&refusal=close");
    notUpgradable.erase(field::sec_websocket_key);
    const auto res = send(server.port(), notUpgradable);
    EXPECT_EQ(res.result_int(), 400);
    EXPECT_EQ(res.body(), "{\"error\":\"private_address_not_allowed\"}\n");
}

TEST_F(relayTest, aRefusalWaitingForThePagesCloseHoldsNoSlot) {
    routes.route("down.test", closedPort());
    {
        // A page that has the Close and does not answer it yet.
        asio::io_context ioc;
        tcp::socket silent(ioc);
        silent.connect({asio::ip::make_address_v4("127.0.0.1"), server.port()});
        asio::write(silent, asio::buffer(refusalRequest("h=down.test&p=25565&refusal=close")));
        const std::string expected = fourLineAnswer + closeFrame(4502, "connection_failed");
        std::string got(expected.size(), '\0');
        asio::read(silent, asio::buffer(got));
        EXPECT_EQ(got, expected);
        EXPECT_EQ(server.state().relays.slots.inUse(), 0);

        // The bridge keeps the connection until the page has answered (a browser still taking the
        // connection over from its HTTP layer would take an early end for a failed upgrade), then
        // ends it.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        silent.non_blocking(true);
        char byte;
        error_code ec;
        silent.read_some(asio::buffer(&byte, 1), ec);
        EXPECT_EQ(ec, asio::error::would_block);
        silent.non_blocking(false);
        asio::write(silent, asio::buffer(std::string{'\x88', '\x80', 0, 0, 0, 0}));
        silent.read_some(asio::buffer(&byte, 1), ec);
        EXPECT_EQ(ec, asio::error::eof);
    }

    std::vector<std::unique_ptr<pageClient>> pages;
    for (int i = 0; i < maxRelays; ++i) {
        pages.push_back(std::make_unique<pageClient>(server.port()));
        ASSERT_FALSE(pages.back()->openRelay()) << i;
    }
    // The 33rd is refused; its page does not answer the Close, and the refusal holds no slot.
    pageClient refused(server.port());
    ASSERT_FALSE(refused.openRelay("game.test", "25565&refusal=close"));
    EXPECT_EQ(refused.read().ec, websocket::error::closed);
    EXPECT_EQ(refused.closeReceived().code, 4503);
    EXPECT_EQ(refused.closeReceived().reason, "too_many_connections");
    EXPECT_TRUE(game.waitForConnection(maxRelays - 1));
    EXPECT_EQ(game.connections(), static_cast<std::size_t>(maxRelays));  // the 33rd never dialed

    pages.front().reset();
    ASSERT_TRUE(eventually([&] { return server.state().relays.slots.inUse() == maxRelays - 1; }));
    pageClient next(server.port());
    EXPECT_FALSE(next.openRelay("game.test", "25565&refusal=close"));
}

// A refusal waiting for its page's Close answer waits on its client like a connection between
// requests: pages that never answer are held to the connection cap, the oldest closed first, long
// before their wait would end, and the bridge answers everyone else meanwhile.
TEST(relayRefusals, pagesThatNeverAnswerTheirCloseAreHeldToTheConnectionCap) {
    http::serverLimits limits;
    limits.maxConnections = 8;
    testBridge server(limits);
    server.pairTestOrigin();
    gameServer game;
    loopbackDestinations routes{server.state()};
    routes.route("game.test", game.port());
    routes.refuse("private.test", errc::private_address_not_allowed);

    asio::io_context ioc;
    std::vector<tcp::socket> silent;
    const std::string expected = fourLineAnswer + closeFrame(4400, "private_address_not_allowed");
    for (int i = 0; i < 40; ++i) {
        auto& page = silent.emplace_back(ioc);
        page.connect({asio::ip::make_address_v4("127.0.0.1"), server.port()});
        asio::write(page, asio::buffer(refusalRequest("h=private.test&p=25565&refusal=close")));
        std::string got(expected.size(), '\0');
        asio::read(page, asio::buffer(got));
        ASSERT_EQ(got, expected) << i;
        page.non_blocking(true);
    }
    const auto stillOpen = [&] {
        std::size_t open = 0;
        for (auto& page : silent) {
            char byte = 0;
            error_code ec;
            page.read_some(asio::buffer(&byte, 1), ec);
            if (ec == asio::error::would_block) ++open;
        }
        return open;
    };
    EXPECT_TRUE(eventually([&] { return stillOpen() <= limits.maxConnections; }, std::chrono::seconds(2)))
        << stillOpen() << " open";

    auto health = browserRequest(verb::get, "/health");
    health.set(field::authorization, testToken);
    EXPECT_EQ(send(server.port(), health).result_int(), 200);
    auto check = browserRequest(verb::get, "/api/multiplayer/check?h=game.test&p=25565");
    check.set(field::authorization, testToken);
    EXPECT_EQ(send(server.port(), check).body(), "{\"allowed\":true}\n");
    pageClient page(server.port());
    EXPECT_FALSE(page.openRelay());
}

TEST_F(relayTest, anOpenedRelaySelectsTheOfferedSubprotocolOnlyForCloseRefusals) {
    const std::string selected =
        std::string(fourLineAnswer, sizeof fourLineAnswer - 3) + "Sec-WebSocket-Protocol: quayline.relay\r\n\r\n";
    struct offer {
        std::string query;
        std::string header;
        const std::string answer;
    };
    const offer cases[] = {
        {"h=game.test&p=25565&refusal=close", "Sec-WebSocket-Protocol: quayline.relay\r\n", selected},
        {"h=game.test&p=25565&refusal=close", "Sec-WebSocket-Protocol: chat, quayline.relay\r\n", selected},
        {"h=game.test&p=25565&refusal=close", "Sec-WebSocket-Protocol: quayline.relay, quayline.refusal\r\n", selected},
        {"h=game.test&p=25565&refusal=close", "Sec-WebSocket-Protocol: quayline.refusal\r\n", fourLineAnswer},
        {"h=game.test&p=25565&refusal=close", "Sec-WebSocket-Protocol: Quayline.Relay\r\n", fourLineAnswer},
        {"h=game.test&p=25565&refusal=close", "", fourLineAnswer},
        {"h=game.test&p=25565", "Sec-WebSocket-Protocol: quayline.relay\r\n", fourLineAnswer},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rawHead(server.port(), refusalRequest(c.query, c.header)), c.answer) << c.query << c.header;
}

TEST_F(relayTest, bytesSentBeforeTheAnswerCloseTheConnectionUnanswered) {
    EXPECT_EQ(sendRaw(server.port(), upgradeRequest(goodHeaders) + handshakePacket()), "");
    ASSERT_TRUE(game.waitForClose());
    EXPECT_EQ(game.received(), "");
    EXPECT_TRUE(eventually([&] { return server.state().relays.slots.inUse() == 0; }));
    EXPECT_TRUE(log.messages().empty());
}

// ---- gathering the first packet ------------------------------------------------------------

TEST_F(relayTest, connectAndDisconnectLines) {
    pageClient page(server.port());
    ASSERT_FALSE(page.openRelay("%5BGAME.test.%5D", "%2B025565"));
    EXPECT_TRUE(log.waitFor(connectLine()));
    EXPECT_FALSE(page.sendBinary({"\x07\x01", 2}));  // packet id 1: refused
    EXPECT_TRUE(droppedWithoutClose(page.read()));
    EXPECT_TRUE(log.waitFor("[disconnect] game.test:25565"));
    EXPECT_EQ(log.messages(), (std::vector<std::string>{connectLine(), "[disconnect] game.test:25565"}));

    // A refused first packet: the game server saw the connection open and close, and no data.
    ASSERT_TRUE(game.waitForClose());
    EXPECT_EQ(game.received(), "");
    EXPECT_TRUE(eventually([&] { return server.state().relays.slots.inUse() == 0; }));
}

TEST_F(relayTest, handshakeSplitOverThreeMessagesIsForwardedOnce) {
    const auto packet = handshakePacket("game.test");
    pageClient page(server.port());
    ASSERT_FALSE(page.openRelay());
    EXPECT_FALSE(page.sendBinary(packet.substr(0, 1)));
    EXPECT_FALSE(page.sendBinary(""));
    EXPECT_FALSE(page.sendBinary(packet.substr(1, 5)));
    // The Pong shows that the relay has taken in every message before it, and still holds them back.
    EXPECT_FALSE(page.ping("probe"));
    EXPECT_EQ(page.pongs(), std::vector<std::string>{"probe"});
    ASSERT_TRUE(game.waitForConnection());
    EXPECT_EQ(game.received(), "");

    EXPECT_FALSE(page.sendBinary(packet.substr(6)));
    ASSERT_TRUE(game.waitForBytes(packet.size()));
    EXPECT_EQ(game.received(), packet);
}

TEST_F(relayTest, handshakeAndLoginStartInOneMessage) {
    const auto first = handshakePacket("game.test", 2) + std::string(
                                                             "\x06\x00\x04"
                                                             "Ally",
                                                             7);
    pageClient page(server.port());
    ASSERT_FALSE(page.openRelay());
    EXPECT_FALSE(page.sendBinary(first));
    ASSERT_TRUE(game.waitForBytes(first.size()));
    EXPECT_EQ(game.received(), first);
}

TEST_F(relayTest, textMessageBeforeTheHandshakeEndsWithoutCloseFrame) {
    pageClient page(server.port());
    ASSERT_FALSE(page.openRelay());
    EXPECT_FALSE(
        page.sendText("\x07\x00\x00\x01"
                      "a\x01\x01\x01"));  // a valid handshake, as text
    const auto m = page.read();
    EXPECT_TRUE(droppedWithoutClose(m)) << m.ec.message();
    ASSERT_TRUE(game.waitForClose());
    EXPECT_EQ(game.received(), "");
}

TEST_F(relayTest, firstPacketDeadlineEndsTheRelay) {
    limits().firstPacket = std::chrono::milliseconds(300);
    struct deadlineCase {
        std::string name;
        std::vector<std::string> messages;
    };
    const auto packet = handshakePacket();
    const std::vector<deadlineCase> cases{
        {"silent page", {}},
        {"legacy server-list ping", {"\xFE"}},
        {"two of three parts", {packet.substr(0, 2), packet.substr(2, 3)}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        pageClient page(server.port());
        ASSERT_FALSE(page.openRelay());
        for (const auto& m : cases[i].messages) EXPECT_FALSE(page.sendBinary(m));
        EXPECT_TRUE(droppedWithoutClose(page.read())) << cases[i].name;
        ASSERT_TRUE(game.waitForClose(i));
        EXPECT_EQ(game.received(i), "") << cases[i].name;
        // The last part, arriving late, is not forwarded either.
        page.sendBinary(packet.substr(5));
    }
    EXPECT_TRUE(eventually([&] { return log.messages().size() == 2 * cases.size(); }));
    EXPECT_EQ(game.received(2), "");
}

TEST_F(relayTest, firstPacketDeadlineIsNotRenewedByMessages) {
    limits().firstPacket = std::chrono::milliseconds(500);
    pageClient page(server.port());
    ASSERT_FALSE(page.openRelay());
    ASSERT_TRUE(game.waitForConnection());
    // A packet of the longest length, trickled in far more slowly than the deadline allows.
    const auto started = std::chrono::steady_clock::now();
    const std::string lengthPrefix{'\x86', '\x08', '\x00'};
    for (char c : lengthPrefix) page.sendBinary(std::string(1, c));
    while (!game.closed() && std::chrono::steady_clock::now() - started < std::chrono::seconds(5)) {
        page.sendBinary("a");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(game.closed());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    EXPECT_EQ(game.received(), "");
}

TEST_F(relayTest, pingDuringGatheringAndAfter) {
    pageClient page(server.port());
    ASSERT_FALSE(page.openRelay());
    EXPECT_FALSE(page.ping("early"));
    EXPECT_FALSE(page.sendBinary(handshakePacket()));
    ASSERT_TRUE(game.waitForBytes(handshakePacket().size()));
    EXPECT_FALSE(page.ping(""));
    EXPECT_FALSE(page.ping(std::string(125, 'p')));
    EXPECT_EQ(page.pongs(), (std::vector<std::string>{"early", "", std::string(125, 'p')}));
}

// ---- relaying ------------------------------------------------------------------------------

TEST_F(relayTest, bytesFlowBothWays) {
    auto page = openedRelay();
    EXPECT_FALSE(page->sendBinary("to the server"));
    ASSERT_TRUE(game.waitForBytes(handshakePacket().size() + 13));
    EXPECT_EQ(game.received(), handshakePacket() + "to the server");

    game.send("to the page");
    const auto m = page->read();
    EXPECT_FALSE(m.ec);
    EXPECT_TRUE(m.binary);
    EXPECT_EQ(m.data, "to the page");
}

TEST_F(relayTest, emptyBinaryMessageWritesNothingAndKeepsTheRelay) {
    auto page = openedRelay();
    EXPECT_FALSE(page->sendBinary(""));
    EXPECT_FALSE(page->sendBinary("x"));
    ASSERT_TRUE(game.waitForBytes(handshakePacket().size() + 1));
    EXPECT_EQ(game.received(), handshakePacket() + "x");
    EXPECT_FALSE(game.closed());
}

TEST_F(relayTest, textMessageAfterTheHandshakeEndsWithoutCloseFrame) {
    auto page = openedRelay();
    EXPECT_FALSE(page->sendText("not forwarded"));
    EXPECT_TRUE(droppedWithoutClose(page->read()));
    ASSERT_TRUE(game.waitForClose());
    EXPECT_EQ(game.received(), handshakePacket());
    EXPECT_TRUE(log.waitFor("[disconnect] game.test:25565"));
}

TEST_F(relayTest, messageOfTheReadLimitIsRelayedAndOneByteMoreIsRefused) {
    auto page = openedRelay();
    const std::string largest(8388608, 'm');
    EXPECT_FALSE(page->sendBinary(largest));
    ASSERT_TRUE(game.waitForBytes(handshakePacket().size() + largest.size()));
    EXPECT_EQ(game.received(), handshakePacket() + largest);

    const auto m = page->sendWhileReading(largest + "m");
    EXPECT_EQ(m.ec, websocket::error::closed);
    EXPECT_EQ(page->closeReceived().code, websocket::close_code::too_big);
    EXPECT_EQ(page->closeReceived().reason, "");
    ASSERT_TRUE(game.waitForClose());
    EXPECT_EQ(game.received().size(), handshakePacket().size() + largest.size());
}

TEST_F(relayTest, gameServerClosingDeliversEverythingThenDrops) {
    auto page = openedRelay();
    std::string sent;
    for (int i = 0; i < 50; ++i) {
        const std::string chunk(1000 + i * 997, static_cast<char>('a' + i % 26));
        game.send(chunk);
        sent += chunk;
    }
    game.close();
    std::string got;
    for (;;) {
        const auto m = page->read();
        if (m.ec) {
            EXPECT_TRUE(droppedWithoutClose(m)) << m.ec.message();
            break;
        }
        EXPECT_TRUE(m.binary);
        EXPECT_LE(m.data.size(), 65536u);
        got += m.data;
    }
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
    EXPECT_TRUE(log.waitFor("[disconnect] game.test:25565"));
}

TEST_F(relayTest, closeIsAnsweredWithTheSameCode) {
    for (auto code :
         {websocket::close_code::normal, websocket::close_code::going_away, static_cast<websocket::close_code>(4321)}) {
        const auto index = game.connections();
        auto page = std::make_unique<pageClient>(server.port());
        ASSERT_FALSE(page->openRelay());
        if (code != websocket::close_code::going_away) {  // once during gathering, otherwise after the handshake
            EXPECT_FALSE(page->sendBinary(handshakePacket()));
            ASSERT_TRUE(game.waitForBytes(handshakePacket().size(), index));
        }
        EXPECT_FALSE(page->close(code));
        EXPECT_EQ(page->closeReceived().code, code);
        EXPECT_TRUE(game.waitForClose(index));
    }
    EXPECT_TRUE(eventually([&] { return server.state().relays.slots.inUse() == 0; }));
}

// Whether the write sticks at once or after the relay has been quiet for longer than the limit,
// when its watchdog sleeps with nothing armed.
TEST_F(relayTest, pageThatStopsReadingIsDroppedAfterTheWriteDeadline) {
    limits().write = std::chrono::milliseconds(300);
    for (const auto quiet : {std::chrono::milliseconds(0), std::chrono::milliseconds(700)}) {
        SCOPED_TRACE("quiet for " + std::to_string(quiet.count()) + " ms");
        const auto index = game.connections();
        auto page = openedRelay();
        ASSERT_TRUE(game.waitForConnection(index));
        game.send("before", index);
        EXPECT_EQ(page->read().data, "before");
        std::this_thread::sleep_for(quiet);
        game.flood(index);
        EXPECT_TRUE(game.waitForClose(index));
    }
    EXPECT_TRUE(log.waitFor("[disconnect] game.test:25565"));
}

TEST(relayDeadline, serverThatStopsReadingIsDroppedAfterTheWriteDeadline) {
    logCapture log;
    testBridge server;
    gameServer deaf(false);
    loopbackDestinations routes(server.state());
    routes.route("game.test", deaf.port());
    server.pairTestOrigin();
    server.state().relays.limits.write = std::chrono::milliseconds(300);

    pageClient page(server.port());
    ASSERT_FALSE(page.openRelay());
    ASSERT_FALSE(page.sendBinary(handshakePacket()));
    const std::string chunk(1 << 20, 'w');
    error_code ec;
    for (int i = 0; i < 1000 && !ec; ++i) ec = page.sendBinary(chunk);
    EXPECT_TRUE(ec);
    EXPECT_TRUE(log.waitFor("[disconnect] game.test:25565"));
}

}  // namespace
}  // namespace quayline::test
