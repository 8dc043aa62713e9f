// The player's own computer and the networks attached to it are never a
// destination: the real executable, in a network namespace made here, against
// its real address and route tables. Every address used is one that the table
// of non-public ranges lets through, so only the machine's own tables can
// refuse it: interface addresses with their prefixes (1.2.3.4/24, 2a00::4/64),
// host-length addresses beside an on-link route (as DHCPv6 leases are
// installed), the peer of a point-to-point address, and local routes.
#include "support/bridge_fixture.hpp"
#include "support/child_process.hpp"
#include "support/dnsmasq.hpp"
#include "support/executable.hpp"
#include "support/page_client.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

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
              run(in + "addr add 5.0.0.1/8 dev home0") && run(in + "addr add 2a01::1/16 dev home0 nodad") &&
              // A host-length address beside the on-link route of its network.
              run(in + "addr add 2a00:11::1/128 dev home0 nodad") && run(in + "route add 2a00:11::/64 dev home0") &&
              run(in + "addr add 5.6.10.1/32 dev home0") && run(in + "route add 5.6.10.0/24 dev home0") &&
              // A point-to-point peer with no route of its own: only the address table names it.
              run(in + "addr add 6.7.8.1 peer 6.7.9.1 dev home0 noprefixroute") &&
              // Local ("AnyIP") routes: the machine answers for every address inside.
              run(in + "route add local 7.7.7.0/24 dev lo") && run(in + "route add local 2a00:12::/64 dev lo");
        fs::create_directories("/etc/netns/" + name_);
        std::ofstream("/etc/netns/" + name_ + "/hosts") << "1.2.3.5 neighbour.test\n2a00::5 neighbour6.test\n";
        // The bridge asks the dnsmasq that the test starts inside the namespace.
        std::ofstream("/etc/netns/" + name_ + "/resolv.conf") << "nameserver 127.0.0.1\n";
    }
    ~playerNamespace() {
        run("ip netns delete " + name_);
        std::error_code ignored;
        fs::remove_all("/etc/netns/" + name_, ignored);
    }
    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }
    bool ip(const std::string& arguments) const { return run("ip -n " + name_ + " " + arguments); }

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

// The executable inside the namespace, with the test's site paired.
class bridgeInNamespace {
public:
    explicit bridgeInNamespace(const playerNamespace& ns) {
        std::ofstream(temp_.path() / "p.json")
            << "{\n  \"" << test::testOrigin << "\": \"" << test::testToken << "\"\n}";
        process_.emplace("/usr/sbin/ip",
                         std::vector<std::string>{"netns", "exec", ns.name(), QUAYLINE_EXE, "-state",
                                                  (temp_.path() / "p.json").string()},
                         temp_.path(), temp_.path() / "out", temp_.path() / "err");
        ready_ = !test::waitForBanner(temp_.path() / "out", temp_.path() / "err").empty();
    }
    bool ready() const { return ready_; }

private:
    test::tempDir temp_;
    std::optional<test::childProcess> process_;
    bool ready_ = false;
};

const std::string refused = "{\"error\":\"private_address_not_allowed\"}\n";
const std::string allowed = "{\"allowed\":true}\n";

// Names for the neighbours, each also behind the game's SRV record on port 25565.
constexpr char neighbourZone[] =
    "host-record=lease6.test,2a00:11::5\n"
    "host-record=lease4.test,5.6.10.7\n"
    "host-record=peer.test,6.7.9.1\n"
    "host-record=anyip.test,7.7.7.9\n"
    "host-record=anyip6.test,2a00:12::9\n"
    "srv-host=_minecraft._tcp.srv-lease6.test,lease6.test,25566\n"
    "srv-host=_minecraft._tcp.srv-lease4.test,lease4.test,25566\n"
    "srv-host=_minecraft._tcp.srv-peer.test,peer.test,25566\n"
    "srv-host=_minecraft._tcp.srv-anyip.test,anyip.test,25566\n"
    "srv-host=_minecraft._tcp.srv-anyip6.test,anyip6.test,25566\n";

TEST(interfaceAddresses, ownAddressesAndAttachedNetworksAreRefusedForCheckAndRelay) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "making a network namespace needs root (scripts/test-namespace gives it where the kernel "
                        "allows user namespaces)";
    playerNamespace ns;
    if (!ns.ok()) GTEST_SKIP() << "cannot make a network namespace with an interface of its own";
    bridgeInNamespace bridge(ns);
    ASSERT_TRUE(bridge.ready());

    struct hostCase {
        const char* host;
        const std::string& answer;
        const char* port = "25566";
    };
    const hostCase cases[] = {
        {"1.2.3.4", refused},           // the machine's own address
        {"1.2.3.5", refused},           // a neighbour on the attached network
        {"1.2.3.255", refused},         //
        {"neighbour.test", refused},    // a name that resolves to a neighbour (hosts file)
        {"[::ffff:1.2.3.5]", refused},  // the same neighbour, IPv4-mapped
        {"2a00::4", refused},
        {"[2a00::5]", refused},
        {"2a00::1:2:3:4", refused},
        {"neighbour6.test", refused},
        {"5.0.0.1", refused},  // own address on an over-wide prefix
        {"2a01::1", refused},
        // Neighbours of a host-length address, through its on-link route.
        {"2a00:11::1", refused},
        {"2a00:11::5", refused},
        {"2a00:11::ffff:ffff:ffff:ffff", refused},
        {"lease6.test", refused},
        {"srv-lease6.test", refused, "25565"},
        {"5.6.10.1", refused},
        {"5.6.10.7", refused},
        {"lease4.test", refused},
        {"srv-lease4.test", refused, "25565"},
        {"6.7.9.1", refused},  // the point-to-point peer
        {"peer.test", refused},
        {"srv-peer.test", refused, "25565"},
        {"7.7.7.9", refused},  // inside a local route
        {"anyip.test", refused},
        {"srv-anyip.test", refused, "25565"},
        {"2a00:12::9", refused},
        {"anyip6.test", refused},
        {"srv-anyip6.test", refused, "25565"},
        // Just outside each of them, and the rest of an over-wide prefix, are the internet's.
        {"1.2.4.4", allowed},
        {"2a00:0:0:1::5", allowed},
        {"5.0.0.2", allowed},
        {"2a01::2", allowed},
        {"2a00:11:0:1::5", allowed},
        {"5.6.11.7", allowed},
        {"6.7.9.2", allowed},
        {"7.7.8.9", allowed},
        {"2a00:12:0:1::9", allowed},
    };
    test::inNetworkNamespace(ns.name(), [&] {
        test::dnsmasq dns(neighbourZone, 53);
        for (const auto& c : cases) EXPECT_EQ(checkAnswer(c.host, c.port), c.answer) << c.host;

        // The relay, with a service listening on the machine's own address and port.
        asio::io_context ioc;
        tcp::acceptor own(ioc, {asio::ip::make_address("1.2.3.4"), 0});
        tcp::acceptor own6(ioc, {asio::ip::make_address("2a00::4"), 0});
        const auto port = own.local_endpoint().port(), port6 = own6.local_endpoint().port();
        for (auto [host, p] :
             {std::pair{std::string("1.2.3.4"), port}, std::pair{std::string("[2a00::4]"), port6},
              std::pair{std::string("1.2.3.5"), port}, std::pair{std::string("neighbour6.test"), port6},
              std::pair{std::string("2a00:11::5"), port6}, std::pair{std::string("lease4.test"), port},
              std::pair{std::string("srv-lease6.test"), std::uint16_t{25565}}, std::pair{std::string("6.7.9.1"), port},
              std::pair{std::string("srv-peer.test"), std::uint16_t{25565}}, std::pair{std::string("anyip.test"), port},
              std::pair{std::string("srv-anyip6.test"), std::uint16_t{25565}}}) {
            const std::string head = upgradeHead(host, p);
            EXPECT_TRUE(head.starts_with("HTTP/1.1 400 ")) << host << ":\n" << head;
            EXPECT_NE(head.find("private_address_not_allowed"), std::string::npos) << host << ":\n" << head;
        }
    });
}

// The bridge keeps the tables in memory: an address or a route that appears
// while it runs is refused by the very next check, and one that goes is
// allowed again.
TEST(interfaceAddresses, addressesAndRoutesChangedWhileRunningAreJudgedAtOnce) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "making a network namespace needs root (scripts/test-namespace gives it where the kernel "
                        "allows user namespaces)";
    playerNamespace ns;
    if (!ns.ok()) GTEST_SKIP() << "cannot make a network namespace with an interface of its own";
    bridgeInNamespace bridge(ns);
    ASSERT_TRUE(bridge.ready());

    test::inNetworkNamespace(ns.name(), [&] {
        for (const char* host : {"8.9.10.1", "8.9.10.5", "2a00:16::7", "9.9.9.9", "2a00:17::9"})
            EXPECT_EQ(checkAnswer(host), allowed) << host;

        ASSERT_TRUE(ns.ip("addr add 8.9.10.1/32 dev home0"));
        EXPECT_EQ(checkAnswer("8.9.10.1"), refused);
        EXPECT_EQ(checkAnswer("8.9.10.5"), allowed);
        ASSERT_TRUE(ns.ip("route add 8.9.10.0/24 dev home0"));
        EXPECT_EQ(checkAnswer("8.9.10.5"), refused);
        ASSERT_TRUE(ns.ip("addr add 2a00:16::1/64 dev home0 nodad"));
        EXPECT_EQ(checkAnswer("2a00:16::7"), refused);
        ASSERT_TRUE(ns.ip("route add local 9.9.9.0/24 dev lo"));
        EXPECT_EQ(checkAnswer("9.9.9.9"), refused);
        ASSERT_TRUE(ns.ip("route add 2a00:17::/64 dev home0"));
        EXPECT_EQ(checkAnswer("2a00:17::9"), refused);

        ASSERT_TRUE(ns.ip("route del 8.9.10.0/24 dev home0"));
        EXPECT_EQ(checkAnswer("8.9.10.5"), allowed);
        EXPECT_EQ(checkAnswer("8.9.10.1"), refused);
        ASSERT_TRUE(ns.ip("addr del 2a00:16::1/64 dev home0"));
        EXPECT_EQ(checkAnswer("2a00:16::7"), allowed);
    });
}

// Routes in a table of their own count once a routing rule sends lookups there, whatever the rule
// matches on, as VPN clients install them (WireGuard's table 51820 behind a rule on the packet
// mark): rules and routes added and removed while the bridge runs are judged by the very next
// check and relay, for IPv4 and IPv6, with the same width bounds as the main table's.
TEST(interfaceAddresses, onLinkRoutesInTablesThatARuleReachesAreRefused) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "making a network namespace needs root (scripts/test-namespace gives it where the kernel "
                        "allows user namespaces)";
    playerNamespace ns;
    if (!ns.ok()) GTEST_SKIP() << "cannot make a network namespace with an interface of its own";
    bridgeInNamespace bridge(ns);
    ASSERT_TRUE(bridge.ready());

    test::inNetworkNamespace(ns.name(), [&] {
        const auto relayRefused = [](const std::string& host) {
            const std::string head = upgradeHead(host, 25565);
            return head.starts_with("HTTP/1.1 400 ") && head.find("private_address_not_allowed") != std::string::npos;
        };
        // A table that no rule reaches is never looked at.
        ASSERT_TRUE(ns.ip("route add 5.6.20.0/24 dev home0 table 100"));
        ASSERT_TRUE(ns.ip("-6 route add 2a00:20::/64 dev home0 table 100"));
        ASSERT_TRUE(ns.ip("route add 5.6.22.0/24 via 1.2.3.1 table 100"));
        EXPECT_EQ(checkAnswer("5.6.20.7"), allowed);
        EXPECT_EQ(checkAnswer("2a00:20::7"), allowed);

        ASSERT_TRUE(ns.ip("rule add to 5.6.20.0/24 lookup 100"));
        EXPECT_EQ(checkAnswer("5.6.20.7"), refused);
        EXPECT_TRUE(relayRefused("5.6.20.7"));
        EXPECT_EQ(checkAnswer("5.6.22.7"), allowed);    // behind a gateway
        EXPECT_EQ(checkAnswer("2a00:20::7"), allowed);  // an IPv4 rule reaches IPv4's table 100 only
        ASSERT_TRUE(ns.ip("-6 rule add to 2a00:20::/64 lookup 100"));
        EXPECT_EQ(checkAnswer("2a00:20::7"), refused);
        EXPECT_TRUE(relayRefused("[2a00:20::7]"));

        // The rule first, then the routes, as wg-quick installs them; an on-link default route
        // there is as over-wide as one in the main table.
        ASSERT_TRUE(ns.ip("rule add not fwmark 0xca6c lookup 51820"));
        ASSERT_TRUE(ns.ip("-6 rule add not fwmark 0xca6c lookup 51820"));
        ASSERT_TRUE(ns.ip("route add 5.6.21.0/24 dev home0 table 51820"));
        ASSERT_TRUE(ns.ip("route add default dev home0 table 51820"));
        ASSERT_TRUE(ns.ip("-6 route add 2a00:21::/64 dev home0 table 51820"));
        EXPECT_EQ(checkAnswer("5.6.21.9"), refused);
        EXPECT_TRUE(relayRefused("5.6.21.9"));
        EXPECT_EQ(checkAnswer("2a00:21::9"), refused);
        EXPECT_EQ(checkAnswer("9.8.7.6"), allowed);

        ASSERT_TRUE(ns.ip("rule del to 5.6.20.0/24 lookup 100"));
        EXPECT_EQ(checkAnswer("5.6.20.7"), allowed);
        ASSERT_TRUE(ns.ip("-6 route del 2a00:21::/64 dev home0 table 51820"));
        EXPECT_EQ(checkAnswer("2a00:21::9"), allowed);
        EXPECT_EQ(checkAnswer("2a00:20::7"), refused);
    });
}

#endif

}  // namespace
}  // namespace quayline
