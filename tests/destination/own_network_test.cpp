// Which addresses count as the player's own computer and home network, for a
// given interface table.
#include "destination/policy.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quayline {
namespace {

namespace ip = boost::asio::ip;

platform::interfaceAddress row(const char* address, unsigned short length) {
    return {ip::make_address(address), length};
}

TEST(ownNetwork, ownAddressesAndOnLinkPrefixesButNotOverWidePrefixes) {
    const std::vector<platform::interfaceAddress> table = {
        row("1.2.3.4", 24), row("2a00::4", 64),  row("5.6.0.1", 16),  // widest taken whole
        row("7.0.0.1", 15), row("2a01::1", 31),  row("2a02::1", 32),  // one bit wider: own address only
        row("9.9.9.9", 32), row("2a03::9", 128), row("8.0.0.1", 0),
    };
    struct addressCase {
        const char* address;
        bool own;
    };
    const addressCase cases[] = {
        {"1.2.3.4", true},        {"1.2.3.0", true},        {"1.2.3.255", true}, {"1.2.4.1", false},
        {"1.2.2.255", false},     {"::ffff:1.2.3.9", true}, {"2a00::4", true},   {"2a00::ffff:1:2:3", true},
        {"2a00:0:0:1::4", false}, {"5.6.255.255", true},    {"5.7.0.0", false},  {"7.0.0.1", true},
        {"7.0.0.2", false},       {"2a01::1", true},        {"2a01::2", false},  {"2a02:0:ffff::1", true},
        {"2a02:1::1", false},     {"9.9.9.9", true},        {"9.9.9.8", false},  {"2a03::9", true},
        {"8.0.0.1", true},        {"8.0.0.2", false},       {"2a04::1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ownNetwork(ip::make_address(c.address), table), c.own) << c.address;
    // A zone on either side does not hide an address.
    ip::address_v6 zoned = ip::make_address_v6("2a00::5");
    zoned.scope_id(3);
    EXPECT_TRUE(ownNetwork(zoned, table));
    EXPECT_FALSE(ownNetwork(ip::make_address("1.2.3.4"), {}));
}

}  // namespace
}  // namespace quayline
