#include "destination/policy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace quayline {
namespace {

namespace ip = boost::asio::ip;

std::string labels(std::size_t count, std::size_t length) {
    std::string name;
    for (std::size_t i = 0; i < count; ++i) name += (i ? "." : "") + std::string(length, 'a');
    return name;
}

TEST(validHost, judgesNamesAndLiterals) {
    // 4 labels of 62 bytes and 3 dots make 251 bytes; a last label of 1 or 2
    // bytes makes 253 or 254.
    const std::string name251 = labels(4, 62);
    // clang-format off
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", false},
        {name251 + ".a", true},
        {name251 + ".ab", false},
        {std::string(63, 'a') + ".com", true},
        {std::string(64, 'a') + ".com", false},
        {"example.com", true},
        {"a", true},
        {"example..com", false},
        {".example.com", false},
        {"example.com.", false},
        {".", false},
        {"-example.com", false},
        {"example-.com", false},
        {"exa-mple.com", true},
        {"xn--p1ai", true},
        {"Example.com", false},
        {"my_server.com", false},
        {"my server.com", false},
        {"caf\xc3\xa9.com", false},  // é in UTF-8
        {"caf\xe9.com", false},      // a lone non-ASCII byte
        {"exa*mple.com", false},
        {"1.2.3.4", true},
        {"255.255.255.255", true},
        {"::1", true},
        {"2001:DB8::1", true},
        {"::ffff:1.2.3.4", true},
        {"fe80::1%1", false},
        {"fe80::1%eth0", false},
        {"1.2.3.4%1", false},
        {"[::1]", false},
        {"01.2.3.4", true},  // not a literal, but a name of digits and dots
        {"1.2.3.256", true},
        {"1.2.3", true},
        {"1:2", false},
        {"2001:db8::1::2", false},
    };
    // clang-format on
    for (const auto& [host, valid] : cases) EXPECT_EQ(validHost(host), valid) << '"' << host << '"';
}

TEST(parseAddressLiteral, acceptsOnlyZonelessLiterals) {
    EXPECT_EQ(parseAddressLiteral("1.2.3.4"), ip::make_address("1.2.3.4"));
    EXPECT_EQ(parseAddressLiteral("2001:DB8::1"), ip::make_address("2001:db8::1"));
    EXPECT_EQ(parseAddressLiteral("::ffff:1.2.3.4"), ip::make_address("::ffff:1.2.3.4"));
    for (const char* text : {"01.2.3.4", "1.2.3.04", "1.2.3", "1.2.3.4.5", "256.1.1.1", "fe80::1%1", "[::1]", "",
                             "localhost", "1.2.3.4 ", "::1:"})
        EXPECT_FALSE(parseAddressLiteral(text)) << '"' << text << '"';
}

// Every table row is probed on both edges and just past them; neighbours
// that fall into no row are public.
TEST(publicIP, judgesEveryRowAtItsEdges) {
    // clang-format off
    const std::vector<std::pair<const char*, bool>> cases = {
        // 0.0.0.0/8
        {"0.0.0.0", false}, {"0.1.2.3", false}, {"0.255.255.255", false}, {"1.0.0.0", true},
        // 10.0.0.0/8
        {"9.255.255.255", true}, {"10.0.0.0", false}, {"10.1.2.3", false}, {"10.255.255.255", false},
        {"11.0.0.0", true},
        // 100.64.0.0/10
        {"100.63.255.255", true}, {"100.64.0.0", false}, {"100.64.0.1", false}, {"100.127.255.255", false},
        {"100.128.0.0", true}, {"100.128.0.1", true},
        // 127.0.0.0/8
        {"126.255.255.255", true}, {"127.0.0.0", false}, {"127.0.0.1", false}, {"127.255.255.255", false},
        {"128.0.0.0", true},
        // 169.254.0.0/16
        {"169.253.255.255", true}, {"169.254.0.0", false}, {"169.254.1.1", false}, {"169.254.255.255", false},
        {"169.255.0.0", true},
        // 172.16.0.0/12
        {"172.15.255.255", true}, {"172.16.0.0", false}, {"172.16.0.1", false}, {"172.31.255.255", false},
        {"172.32.0.0", true}, {"172.32.0.1", true},
        // 192.0.0.0/24
        {"191.255.255.255", true}, {"192.0.0.0", false}, {"192.0.0.8", false}, {"192.0.0.255", false},
        {"192.0.1.0", true},
        // 192.0.2.0/24
        {"192.0.1.255", true}, {"192.0.2.0", false}, {"192.0.2.1", false}, {"192.0.2.255", false},
        {"192.0.3.0", true},
        // 192.168.0.0/16
        {"192.167.255.255", true}, {"192.168.0.0", false}, {"192.168.1.1", false}, {"192.168.255.255", false},
        {"192.169.0.0", true},
        // 198.18.0.0/15
        {"198.17.255.255", true}, {"198.18.0.0", false}, {"198.18.0.1", false}, {"198.19.255.255", false},
        {"198.20.0.0", true}, {"198.20.0.1", true},
        // 198.51.100.0/24
        {"198.51.99.255", true}, {"198.51.100.0", false}, {"198.51.100.1", false}, {"198.51.100.255", false},
        {"198.51.101.0", true},
        // 203.0.113.0/24
        {"203.0.112.255", true}, {"203.0.113.0", false}, {"203.0.113.1", false}, {"203.0.113.255", false},
        {"203.0.114.0", true},
        // 224.0.0.0/3: multicast, the reserved block and the broadcast address
        {"223.255.255.255", true}, {"224.0.0.0", false}, {"224.0.0.1", false}, {"239.255.255.250", false},
        {"240.0.0.1", false}, {"255.255.255.255", false},
        {"1.2.3.4", true}, {"8.8.8.8", true},
        // 2000::/3 bounds every IPv6 address
        {"1fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false}, {"2000::", true},
        {"3fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true}, {"4000::", false},
        {"::1", false}, {"::", false}, {"::1.2.3.4", false}, {"64:ff9b::1.2.3.4", false}, {"fe80::1", false},
        {"fc00::1", false}, {"fd00::1", false}, {"ff02::1", false},
        // 2001::/23
        {"2000:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true}, {"2001::", false}, {"2001::1", false},
        {"2001:1ff::1", false}, {"2001:1ff:ffff:ffff:ffff:ffff:ffff:ffff", false}, {"2001:200::", true},
        {"2001:200::1", true},
        // 2001:db8::/32
        {"2001:db7:ffff:ffff:ffff:ffff:ffff:ffff", true}, {"2001:db8::", false}, {"2001:db8::1", false},
        {"2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", false}, {"2001:db9::", true},
        // 2002::/16
        {"2001:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true}, {"2002::", false}, {"2002::1", false},
        {"2002:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false}, {"2003::", true},
        // 3fff::/20
        {"3ffe:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true}, {"3fff::", false}, {"3fff::1", false},
        {"3fff:fff:ffff:ffff:ffff:ffff:ffff:ffff", false}, {"3fff:1000::", true}, {"3fff:1000::1", true},
        {"2a00::1", true}, {"2606:4700::1111", true},
        // IPv4-mapped IPv6 is judged as the IPv4 address it carries
        {"::ffff:10.0.0.1", false}, {"::ffff:127.0.0.1", false}, {"::ffff:1.2.3.4", true},
        {"::ffff:224.0.0.1", false},
    };
    // clang-format on
    for (const auto& [text, isPublic] : cases) EXPECT_EQ(publicIP(ip::make_address(text)), isPublic) << text;
}

TEST(publicIP, refusesAnyZone) {
    EXPECT_FALSE(publicIP(ip::address_v6(ip::make_address_v6("2a00::1").to_bytes(), 1)));
    EXPECT_FALSE(publicIP(ip::address_v6(ip::make_address_v6("fe80::1").to_bytes(), 2)));
    // A mapped address becomes IPv4 first, and IPv4 has no zone.
    EXPECT_TRUE(publicIP(ip::address_v6(ip::make_address_v6("::ffff:1.2.3.4").to_bytes(), 3)));
}

TEST(nonPublicPrefixes, familiesNeverMatchEachOther) {
    // 0.0.0.0/8 must not swallow IPv6 addresses that start with zero bytes,
    // nor 2001::/23 the IPv4 address 32.1.0.0 whose bytes begin alike.
    EXPECT_FALSE(nonPublicPrefixes[0].contains(ip::make_address("::1")));
    EXPECT_FALSE(nonPublicPrefixes[13].contains(ip::make_address("32.1.0.0")));
    EXPECT_TRUE(nonPublicPrefixes[13].contains(ip::make_address("2001::")));
}

}  // namespace
}  // namespace quayline
