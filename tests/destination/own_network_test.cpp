// Which addresses count as the player's own computer and home network, for a
// given set of the machine's attached prefixes.
#include "destination/policy.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quayline {
namespace {

namespace ip = boost::asio::ip;

platform::attachedPrefix row(const char* address, unsigned short length) { return {ip::make_address(address), length}; }

struct addressCase {
    const char* address;
    bool own;
};

void expectJudged(const ownNetworkTable& table, std::span<const addressCase> cases) {
    for (const auto& c : cases) EXPECT_EQ(table.contains(ip::make_address(c.address)), c.own) << c.address;
}

TEST(ownNetworkTable, ownAddressesAndOnLinkPrefixesButNotOverWidePrefixes) {
    const std::vector<platform::attachedPrefix> rows = {
        row("1.2.3.4", 24), row("2a00::4", 64),  row("5.6.0.1", 16),  // widest taken whole
        row("7.0.0.1", 15), row("2a01::1", 31),  row("2a02::1", 32),  // one bit wider: own address only
        row("9.9.9.9", 32), row("2a03::9", 128), row("8.0.0.1", 0),
        row("0.0.0.0", 0),  row("::", 0),  // an on-link default route, as a VPN or a modem may set
    };
    const addressCase cases[] = {
        {"1.2.3.4", true},        {"1.2.3.0", true},        {"1.2.3.255", true}, {"1.2.4.1", false},
        {"1.2.2.255", false},     {"::ffff:1.2.3.9", true}, {"2a00::4", true},   {"2a00::ffff:1:2:3", true},
        {"2a00:0:0:1::4", false}, {"5.6.255.255", true},    {"5.7.0.0", false},  {"7.0.0.1", true},
        {"7.0.0.2", false},       {"2a01::1", true},        {"2a01::2", false},  {"2a02:0:ffff::1", true},
        {"2a02:1::1", false},     {"9.9.9.9", true},        {"9.9.9.8", false},  {"2a03::9", true},
        {"8.0.0.1", true},        {"8.0.0.2", false},       {"2a04::1", false},  {"0.0.0.1", false},
    };
    const ownNetworkTable table(rows);
    expectJudged(table, cases);
    // A zone on either side does not hide an address.
    ip::address_v6 zoned = ip::make_address_v6("2a00::5");
    zoned.scope_id(3);
    EXPECT_TRUE(table.contains(zoned));
    EXPECT_FALSE(ownNetworkTable().contains(ip::make_address("1.2.3.4")));
}

// Routes and addresses overlap and nest (an address inside its own on-link
// route, a host route inside a wider one, a local route beside an address):
// the lookup must find the address whichever row covers it.
TEST(ownNetworkTable, overlappingNestedAndAdjacentRowsAtEveryBitBoundary) {
    const std::vector<platform::attachedPrefix> rows = {
        row("2a00:11::1", 128),  row("2a00:11::", 64),  // a DHCPv6 lease beside its on-link route
        row("5.6.10.1", 32),     row("5.6.10.0", 24),   //
        row("5.6.10.200", 32),   row("5.6.11.0", 24),   // nested, then adjacent
        row("6.0.0.0", 17),      row("6.0.128.0", 31),  // after a gap
        row("2a02::", 65),       row("2a02:0:0:0:8000::", 127), row("2a03::ffff:ffff:ffff:ffff", 128),
        row("2a03:0:0:1::", 64),  // touching across the 64-bit halves
    };
    const addressCase cases[] = {
        {"2a00:11::5", true},
        {"2a00:11::ffff:ffff:ffff:ffff", true},
        {"2a00:11:0:1::", false},
        {"2a00:10:ffff:ffff:ffff:ffff:ffff:ffff", false},
        {"5.6.10.7", true},
        {"5.6.11.255", true},
        {"5.6.12.0", false},
        {"5.6.9.255", false},
        {"6.0.127.255", true},
        {"6.0.128.0", true},
        {"6.0.128.1", true},
        {"6.0.128.2", false},
        {"2a02::7fff:ffff:ffff:ffff", true},
        {"2a02::8000:0:0:0", true},
        {"2a02::8000:0:0:1", true},
        {"2a02::8000:0:0:2", false},
        {"2a03::ffff:ffff:ffff:ffff", true},
        {"2a03::ffff:ffff:ffff:fffe", false},
        {"2a03:0:0:1:ffff::", true},
    };
    expectJudged(ownNetworkTable(rows), cases);
}

}  // namespace
}  // namespace quayline
