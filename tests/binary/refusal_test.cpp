// The relay's refusals as the real executable gives them, in both forms: HTTP errors answering
// the upgrade, and, for a page that asks with refusal=close, a completed upgrade and a Close
// frame. The executable runs in a "player" network namespace made here, whose only way out is a
// route to a "game" namespace holding the public stand-in 1.2.4.4.
#include "support/bridge_fixture.hpp"
#include "support/child_process.hpp"
#include "support/executable.hpp"
#include "support/page_client.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <algorithm>
#include <vector>

#ifndef _WIN32
#include "support/network_namespace.hpp"

#include <sys/resource.h>
#include <unistd.h>
#endif

namespace quayline {
namespace {

#ifndef _WIN32

namespace fs = std::filesystem;
using test::bridgePort;

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// player: veth 192.168.98.2/24, 1.2.4.0/24 via 192.168.98.1; game: veth 192.168.98.1/24, lo 1.2.4.4.
class gameRoute {
public:
    gameRoute()
        : player_("quayline-rp-" + std::to_string(::getpid())), game_("quayline-rg-" + std::to_string(::getpid())) {
        const std::string veth = "qr" + std::to_string(::getpid());
        ok_ = run("ip netns add " + player_) && run("ip netns add " + game_) &&
              run("ip link add " + veth + "p type veth peer name " + veth + "g") &&
              run("ip link set " + veth + "p netns " + player_) && run("ip link set " + veth + "g netns " + game_) &&
              run("ip -n " + player_ + " link set lo up") && run("ip -n " + game_ + " link set lo up") &&
              run("ip -n " + player_ + " addr add 192.168.98.2/24 dev " + veth + "p") &&
              run("ip -n " + game_ + " addr add 192.168.98.1/24 dev " + veth + "g") &&
              run("ip -n " + game_ + " addr add 1.2.4.4/32 dev lo") &&
              run("ip -n " + player_ + " link set " + veth + "p up") &&
              run("ip -n " + game_ + " link set " + veth + "g up") &&
              run("ip -n " + player_ + " route add 1.2.4.0/24 via 192.168.98.1");
    }
    ~gameRoute() {
        run("ip netns delete " + player_);
        run("ip netns delete " + game_);
    }
    bool ok() const { return ok_; }
    const std::string& player() const { return player_; }
    const std::string& game() const { return game_; }

private:
    std::string player_, game_;
    bool ok_ = false;
};

std::string upgradeRequest(const std::string& query, const std::string& extraHeaders = "") {
    return "GET /ws?" + query + "&token=" + test::testToken +
           " HTTP/1.1\r\nHost: 127.0.0.1:25580\r\nOrigin: " + test::testOrigin +
           "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
           extraHeaders + "\r\n";
}

std::string httpError(const std::string& statusLine, const std::string& code) {
    const std::string body = "{\"error\":\"" + code + "\"}\n";
    return "HTTP/1.1 " + statusLine +
           "\r\nCache-Control: no-store\r\nVary: Origin\r\nX-Content-Type-Options: nosniff\r\n"
           "Access-Control-Allow-Origin: http://localhost:3000\r\nContent-Type: application/json\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string upgraded =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";

std::string closeFrame(unsigned code, const std::string& reason) {
    return std::string{'\x88', static_cast<char>(2 + reason.size()), static_cast<char>(code >> 8),
                       static_cast<char>(code & 0xFF)} +
           reason;
}

// Sends `request` on a new connection and reads `n` bytes of the answer, leaving the connection open.
struct heldPage {
    heldPage(const std::string& request, std::size_t n) : socket(ioc) {
        socket.connect({asio::ip::make_address_v4("127.0.0.1"), bridgePort});
        asio::write(socket, asio::buffer(request));
        answer.resize(n);
        boost::system::error_code ec;
        answer.resize(asio::read(socket, asio::buffer(answer), ec));
    }
    asio::io_context ioc;
    tcp::socket socket;
    std::string answer;
};

// Reads `n` bytes of `socket`'s, or what came before `within` passed or the connection ended.
std::string readWithin(asio::io_context& ioc, tcp::socket& socket, std::size_t n,
                       std::chrono::milliseconds within = test::eventTimeout) {
    std::string got(n, '\0');
    std::size_t have = 0;
    asio::steady_timer timer(ioc, within);
    asio::async_read(socket, asio::buffer(got), [&](boost::system::error_code, std::size_t k) {
        have = k;
        timer.cancel();
    });
    timer.async_wait([&](boost::system::error_code ec) {
        if (!ec) socket.cancel();
    });
    ioc.restart();
    ioc.run();
    got.resize(have);
    return got;
}

// The log lines of `err` without their time stamps.
std::vector<std::string> logMessages(const fs::path& err) {
    std::ifstream in(err);
    std::vector<std::string> messages;
    for (std::string line; std::getline(in, line);) messages.push_back(line.size() > 20 ? line.substr(20) : line);
    return messages;
}

TEST(refusalForms, httpErrorsByDefaultCloseFramesOnRequestAndTheSubprotocolOfAnOpenedRelay) {
    if (::geteuid() != 0) GTEST_SKIP() << "making network namespaces needs root";
    gameRoute net;
    if (!net.ok()) GTEST_SKIP() << "cannot make network namespaces joined by a veth pair";

    test::tempDir temp;
    const fs::path state = temp.path() / "p.json";
    std::ofstream(state) << "{\n  \"" << test::testOrigin << "\": \"" << test::testToken << "\"\n}";
    test::childProcess bridgeProcess("/usr/sbin/ip",
                                     {"netns", "exec", net.player(), QUAYLINE_EXE, "-state", state.string()},
                                     temp.path(), temp.path() / "out", temp.path() / "err");
    ASSERT_FALSE(test::waitForBanner(temp.path() / "out", temp.path() / "err").empty());

    // A game server that only listens: the kernel completes the connection, which is all a relay
    // needs to open.
    asio::io_context ioc;
    std::unique_ptr<tcp::acceptor> game;
    test::inNetworkNamespace(net.game(), [&] {
        game = std::make_unique<tcp::acceptor>(ioc, tcp::endpoint{asio::ip::make_address("1.2.4.4"), 0});
    });
    const std::string gamePort = std::to_string(game->local_endpoint().port());
    const std::string healthy = "h=1.2.4.4&p=" + gamePort;

    struct refusal {
        std::string query;
        std::string statusLine;
        std::string code;
    };
    const refusal cases[] = {
        {"h=1.2.4.4&p=x", "400 Bad Request", "invalid_address"},
        {"h=127.0.0.1&p=25565", "400 Bad Request", "private_address_not_allowed"},
        {"h=192.168.98.1&p=25565", "400 Bad Request", "private_address_not_allowed"},
        {"h=1.2.4.4&p=1", "502 Bad Gateway", "connection_failed"},      // nothing listens there
        {"h=5.6.7.8&p=25565", "502 Bad Gateway", "connection_failed"},  // no route
    };
    test::inNetworkNamespace(net.player(), [&] {
        for (const auto& c : cases) {
            const std::string closed = "\r\n" + closeFrame(4000 + std::stoi(c.statusLine), c.code);
            struct offer {
                std::string header;
                std::string closeAnswer;  // with refusal=close
            };
            const offer offers[] = {
                {"", upgraded + closed},
                {"Sec-WebSocket-Protocol: quayline.relay\r\n", upgraded + closed},
                {"Sec-WebSocket-Protocol: quayline.relay, quayline.refusal\r\n",
                 upgraded + "Sec-WebSocket-Protocol: quayline.refusal\r\n" + closed},
            };
            for (const auto& o : offers) {
                // Today's answer, byte for byte, whatever the offer.
                const std::string error = httpError(c.statusLine, c.code);
                EXPECT_EQ(heldPage(upgradeRequest(c.query, o.header), error.size()).answer, error)
                    << c.query << o.header;
                // All of it, up to the bridge's end of the connection once the page has answered.
                EXPECT_EQ(test::refusalExchange(bridgePort, upgradeRequest(c.query + "&refusal=close", o.header)),
                          o.closeAnswer)
                    << c.query << o.header;
            }
        }

        // Refused pages that do not answer their Close hold no slot: more of them than there are
        // slots, and a relay still opens.
        const std::string refused = upgraded + "\r\n" + closeFrame(4502, "connection_failed");
        std::vector<std::unique_ptr<heldPage>> held;
        for (int i = 0; i < 40; ++i) {
            held.push_back(std::make_unique<heldPage>(upgradeRequest("h=1.2.4.4&p=1&refusal=close"), refused.size()));
            ASSERT_EQ(held.back()->answer, refused) << i;
        }
        const std::string selected = upgraded + "Sec-WebSocket-Protocol: quayline.relay\r\n\r\n";
        heldPage opened(upgradeRequest(healthy + "&refusal=close", "Sec-WebSocket-Protocol: quayline.relay\r\n"),
                        selected.size());
        EXPECT_EQ(opened.answer, selected);
        // Without refusal=close the offer is ignored.
        heldPage plain(upgradeRequest(healthy, "Sec-WebSocket-Protocol: quayline.relay\r\n"), upgraded.size() + 2);
        EXPECT_EQ(plain.answer, upgraded + "\r\n");

        // The log has the lines of today's refusals and relays only.
        const std::string unreachable = "[connect] failed 1.2.4.4:1";
        const std::string connect =
            "[connect] 1.2.4.4:" + gamePort + " -> 1.2.4.4:" + gamePort + " (website " + test::testOrigin + ")";
        std::vector<std::string> expected(6 + 40, unreachable);
        expected.insert(expected.end(), 6, "[connect] failed 5.6.7.8:25565");
        expected.insert(expected.end(), 2, connect);
        std::ranges::sort(expected);
        ASSERT_TRUE(test::eventually([&] { return logMessages(temp.path() / "err").size() >= expected.size(); }));
        auto messages = logMessages(temp.path() / "err");
        std::ranges::sort(messages);
        EXPECT_EQ(messages, expected);
    });
}

// Hundreds of pages that never answer their refusal's Close, against a bridge that may hold only
// 256 descriptors: each refusal waits on its page as a connection between requests does, so the
// oldest are closed to make room, and /health, a check and a relay are answered at once meanwhile.
TEST(refusalForms, aFloodOfUnansweredCloseRefusalsLeavesTheBridgeAnswering) {
    if (::geteuid() != 0) GTEST_SKIP() << "making network namespaces needs root";
    const fs::path prlimit = "/usr/bin/prlimit";
    if (!fs::exists(prlimit)) GTEST_SKIP() << "prlimit (util-linux) is missing";
    gameRoute net;
    if (!net.ok()) GTEST_SKIP() << "cannot make network namespaces joined by a veth pair";
    rlimit own{};
    ::getrlimit(RLIMIT_NOFILE, &own);
    own.rlim_cur = std::min<rlim_t>(own.rlim_max, 4096);
    ::setrlimit(RLIMIT_NOFILE, &own);

    test::tempDir temp;
    const fs::path state = temp.path() / "p.json";
    std::ofstream(state) << "{\n  \"" << test::testOrigin << "\": \"" << test::testToken << "\"\n}";
    test::childProcess bridgeProcess(
        "/usr/sbin/ip",
        {"netns", "exec", net.player(), prlimit.string(), "--nofile=256:256", QUAYLINE_EXE, "-state", state.string()},
        temp.path(), temp.path() / "out", temp.path() / "err");
    ASSERT_FALSE(test::waitForBanner(temp.path() / "out", temp.path() / "err").empty());
    asio::io_context ioc;
    std::unique_ptr<tcp::acceptor> game;
    test::inNetworkNamespace(net.game(), [&] {
        game = std::make_unique<tcp::acceptor>(ioc, tcp::endpoint{asio::ip::make_address("1.2.4.4"), 0});
    });
    const std::string gamePort = std::to_string(game->local_endpoint().port());

    test::inNetworkNamespace(net.player(), [&] {
        const std::string refused = upgraded + "\r\n" + closeFrame(4400, "private_address_not_allowed");
        std::vector<tcp::socket> silent;
        for (int i = 0; i < 450; ++i) {
            auto& page = silent.emplace_back(ioc);
            page.connect({asio::ip::make_address_v4("127.0.0.1"), bridgePort});
            asio::write(page, asio::buffer(upgradeRequest("h=127.0.0.1&p=25565&refusal=close")));
            ASSERT_EQ(readWithin(ioc, page, refused.size()), refused) << i;
        }

        const auto asked = std::chrono::steady_clock::now();
        auto health = test::browserRequest(test::bhttp::verb::get, "/health");
        health.set(test::bhttp::field::authorization, test::testToken);
        EXPECT_EQ(test::send(bridgePort, health).result_int(), 200);
        auto check = test::browserRequest(test::bhttp::verb::get, "/api/multiplayer/check?h=1.2.4.4&p=" + gamePort);
        check.set(test::bhttp::field::authorization, test::testToken);
        EXPECT_EQ(test::send(bridgePort, check).body(), "{\"allowed\":true}\n");
        tcp::socket relay(ioc);
        relay.connect({asio::ip::make_address_v4("127.0.0.1"), bridgePort});
        asio::write(relay, asio::buffer(upgradeRequest("h=1.2.4.4&p=" + gamePort)));
        EXPECT_EQ(readWithin(ioc, relay, upgraded.size() + 2), upgraded + "\r\n");
        const auto took = std::chrono::steady_clock::now() - asked;
        std::cout << "health, check and relay answered in "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms beside "
                  << silent.size() << " unanswered refusals\n";

        // Half of the 256 descriptors at most serve connections; the rest are the bridge's own.
        std::size_t open = 0;
        for (auto& page : silent) {
            page.non_blocking(true);
            char byte = 0;
            boost::system::error_code ec;
            page.read_some(asio::buffer(&byte, 1), ec);
            if (ec == asio::error::would_block) ++open;
        }
        EXPECT_LE(open, 128u);
    });
}

#endif

}  // namespace
}  // namespace quayline
