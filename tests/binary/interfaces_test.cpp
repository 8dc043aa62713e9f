// The player's own computer and the networks attached to it are never a
// destination: the real executable, in a network namespace made here, against
// its real interface table. The interface holds addresses that the table of
// non-public ranges lets through (1.2.3.4/24 and 2a00::4/64), so only the
// interface check can refuse them.
#include "support/bridge_fixture.hpp"
#include "support/child_process.hpp"
#include "support/executable.hpp"
#include "support/page_client.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#ifndef _WIN32
#include "support/network_namespace.hpp"

#include <unistd.h>
#endif

namespace quayline {
namespace {

namespace fs = std::filesystem;

#ifndef _WIN32

using test::bridgePort;

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A named network namespace with an interface of its own (a dummy one, or a
// veth pair where the kernel has no dummy driver), removed at the end.
class playerNamespace {
public:
    playerNamespace() : name_("quayline-if-" + std::to_string(::getpid())) {
        ok_ = run("ip netns add " + name_);
        if (!ok_) return;
        const std::string in = "ip -n " + name_ + " ";
        ok_ = run(in + "link set lo up") &&
              (run(in + "link add home0 type dummy") || run(in + "link add home0 type veth peer name home1")) &&
              run(in + "link set home0 up") && run(in + "addr add 1.2.3.4/24 dev home0") &&
              run(in + "addr add 2a00::4/64 dev home0 nodad") &&
              // Wider than any home network: counts as the interface's own address only.
              run(in + "addr add 5.0.0.1/8 dev home0") && run(in + "addr add 2a01::1/16 dev home0 nodad");
        fs::create_directories("/etc/netns/" + name_);
        std::ofstream("/etc/netns/" + name_ + "/hosts") << "1.2.3.5 neighbour.test\n2a00::5 neighbour6.test\n";
    }
    ~playerNamespace() {
        run("ip netns delete " + name_);
        std::error_code ignored;
        fs::remove_all("/etc/netns/" + name_, ignored);
    }
    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    bool ok_ = false;
};

std::string checkAnswer(const std::string& host, const std::string& port = "25566") {
    auto req = test::browserRequest(test::bhttp::verb::get, "/api/multiplayer/check?h=" + host + "&p=" + port);
    req.set(test::bhttp::field::authorization, test::testToken);
    return test::send(bridgePort, req).body();
}

std::string upgradeHead(const std::string& host, unsigned short port) {
    return test::rawHead(bridgePort,
                         "GET /ws?h=" + host + "&p=" + std::to_string(port) + "&token=" + test::testToken +
                             " HTTP/1.1\r\nHost: 127.0.0.1:25580\r\nOrigin: " + test::testOrigin +
                             "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                             "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
}

TEST(interfaceAddresses, ownAddressesAndOnLinkNeighboursAreRefusedForCheckAndRelay) {
    if (::geteuid() != 0) GTEST_SKIP() << "making a network namespace needs root (scripts/test-namespace gives it where the kernel allows user namespaces)";
    playerNamespace ns;
    if (!ns.ok()) GTEST_SKIP() << "cannot make a network namespace with an interface of its own";

    test::tempDir temp;
    const fs::path state = temp.path() / "p.json";
    std::ofstream(state) << "{\n  \"" << test::testOrigin << "\": \"" << test::testToken << "\"\n}";
    test::childProcess bridgeProcess("/usr/sbin/ip",
                                     {"netns", "exec", ns.name(), QUAYLINE_EXE, "-state", state.string()}, temp.path(),
                                     temp.path() / "out", temp.path() / "err");
    ASSERT_FALSE(test::waitForBanner(temp.path() / "out", temp.path() / "err").empty());

    const std::string refused = "{\"error\":\"private_address_not_allowed\"}\n";
    const std::string allowed = "{\"allowed\":true}\n";
    struct hostCase {
        const char* host;
        const std::string& answer;
    };
    const hostCase cases[] = {
        {"1.2.3.4", refused},           // the machine's own address
        {"1.2.3.5", refused},           // a neighbour on the attached network
        {"1.2.3.255", refused},         //
        {"neighbour.test", refused},    // a name that resolves to a neighbour
        {"[::ffff:1.2.3.5]", refused},  // the same neighbour, IPv4-mapped
        {"2a00::4", refused},          {"[2a00::5]", refused}, {"2a00::1:2:3:4", refused},
        {"neighbour6.test", refused},  {"5.0.0.1", refused},  // own address on an over-wide prefix
        {"2a01::1", refused},          {"1.2.4.4", allowed},  // just outside the attached network
        {"2a00:0:0:1::5", allowed},    {"5.0.0.2", allowed},  // the rest of an over-wide prefix is the internet's
        {"2a01::2", allowed},
    };
    test::inNetworkNamespace(ns.name(), [&] {
        for (const auto& c : cases) EXPECT_EQ(checkAnswer(c.host), c.answer) << c.host;

        // The relay, with a service listening on the machine's own address and port.
        asio::io_context ioc;
        tcp::acceptor own(ioc, {asio::ip::make_address("1.2.3.4"), 0});
        tcp::acceptor own6(ioc, {asio::ip::make_address("2a00::4"), 0});
        for (auto [host, port] : {std::pair{std::string("1.2.3.4"), own.local_endpoint().port()},
                                  std::pair{std::string("[2a00::4]"), own6.local_endpoint().port()},
                                  std::pair{std::string("1.2.3.5"), own.local_endpoint().port()},
                                  std::pair{std::string("neighbour6.test"), own6.local_endpoint().port()}}) {
            const std::string head = upgradeHead(host, port);
            EXPECT_TRUE(head.starts_with("HTTP/1.1 400 ")) << host << ":\n" << head;
            EXPECT_NE(head.find("private_address_not_allowed"), std::string::npos) << host << ":\n" << head;
        }
    });
}

#endif

}  // namespace
}  // namespace quayline
