#include "destination/policy.hpp"

#include "base/address.hpp"
#include "log/log.hpp"

#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace quayline {
namespace {

namespace ip = boost::asio::ip;

// The rows are constants of the program, so a row that fails to parse is a
// fault of the build: stop before anything is served.
addressPrefix parsePrefix(std::string_view row) {
    boost::system::error_code ec;
    if (ip::network_v4 v4 = ip::make_network_v4(row, ec); !ec) return {v4.address(), v4.prefix_length()};
    if (ip::network_v6 v6 = ip::make_network_v6(row, ec); !ec) return {v6.address(), v6.prefix_length()};
    logLine("invalid built-in address prefix " + std::string(row));
    std::exit(1);
}

const addressPrefix globalUnicast = parsePrefix("2000::/3");

bool nameLabelValid(std::string_view label) noexcept {
    constexpr std::size_t maxLabel = 63;  // RFC 1035 label limit
    if (label.empty() || label.size() > maxLabel) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    // Bytes 0x80 and above fail here too, so no UTF-8 decoding is needed.
    return std::all_of(label.begin(), label.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

}  // namespace

const std::array<addressPrefix, 17> nonPublicPrefixes = {
    parsePrefix("0.0.0.0/8"),     parsePrefix("10.0.0.0/8"),      parsePrefix("100.64.0.0/10"),
    parsePrefix("127.0.0.0/8"),   parsePrefix("169.254.0.0/16"),  parsePrefix("172.16.0.0/12"),
    parsePrefix("192.0.0.0/24"),  parsePrefix("192.0.2.0/24"),    parsePrefix("192.168.0.0/16"),
    parsePrefix("198.18.0.0/15"), parsePrefix("198.51.100.0/24"), parsePrefix("203.0.113.0/24"),
    parsePrefix("224.0.0.0/3"),   parsePrefix("2001::/23"),       parsePrefix("2001:db8::/32"),
    parsePrefix("2002::/16"),     parsePrefix("3fff::/20"),
};

bool addressPrefix::contains(const ip::address& candidate) const noexcept {
    if (candidate.is_v4() != address.is_v4()) return false;
    if (candidate.is_v4()) {
        std::uint32_t mask = length == 0 ? 0 : ~std::uint32_t{0} << (32 - length);
        return ((candidate.to_v4().to_uint() ^ address.to_v4().to_uint()) & mask) == 0;
    }
    ip::address_v6::bytes_type a = candidate.to_v6().to_bytes(), b = address.to_v6().to_bytes();
    std::size_t whole = length / 8;
    if (!std::equal(a.begin(), a.begin() + whole, b.begin())) return false;
    unsigned rest = length % 8;
    if (rest == 0) return true;
    unsigned mask = (0xffu << (8 - rest)) & 0xffu;
    return ((a[whole] ^ b[whole]) & mask) == 0;
}

std::optional<ip::address> parseAddressLiteral(std::string_view text) noexcept {
    // Boost.URL's parsers follow RFC 3986: dotted decimal without leading
    // zeros, and the RFC 4291 text form without a zone. The system's own
    // parsers differ between platforms and look zones up as interfaces.
    if (auto v4 = boost::urls::parse_ipv4_address(text)) return ip::address_v4(v4->to_bytes());
    if (auto v6 = boost::urls::parse_ipv6_address(text)) return ip::address_v6(v6->to_bytes());
    return std::nullopt;
}

bool validHost(std::string_view host) noexcept {
    if (parseAddressLiteral(host)) return true;
    // A zoned literal ("fe80::1%1") is refused by the name rules below: ':'
    // and '%' are never part of a name.
    constexpr std::size_t maxName = 253;  // RFC 1035 name limit, in text form
    if (host.empty() || host.size() > maxName) return false;
    for (;;) {
        std::size_t dot = host.find('.');
        if (!nameLabelValid(host.substr(0, dot))) return false;
        if (dot == std::string_view::npos) return true;
        host.remove_prefix(dot + 1);
    }
}

bool publicIP(const ip::address& address) noexcept {
    const ip::address judged = unmapped(address);
    // Asio's address always holds one of the two families, so the empty
    // address that other resolvers may hand out cannot reach this point.
    if (judged.is_v6()) {
        if (judged.to_v6().scope_id() != 0) return false;
        if (!globalUnicast.contains(judged)) return false;
    }
    return std::none_of(nonPublicPrefixes.begin(), nonPublicPrefixes.end(),
                        [&](const addressPrefix& row) { return row.contains(judged); });
}

bool ownNetwork(const ip::address& address, std::span<const platform::interfaceAddress> interfaces) noexcept {
    ip::address judged = address;
    if (judged.is_v6()) {
        const ip::address_v6 v6 = judged.to_v6();
        judged = v6.is_v4_mapped() ? ip::address(ip::make_address_v4(ip::v4_mapped, v6))
                                   : ip::address(ip::address_v6(v6.to_bytes()));
    }
    return std::any_of(interfaces.begin(), interfaces.end(), [&](const platform::interfaceAddress& own) {
        const unsigned short widest = own.address.is_v4() ? widestHomeNetworkV4 : widestHomeNetworkV6;
        const unsigned short full = own.address.is_v4() ? 32 : 128;
        const auto length = own.prefixLength < widest ? full : own.prefixLength;
        ip::address ownAddress = own.address;
        if (ownAddress.is_v6()) ownAddress = ip::address_v6(ownAddress.to_v6().to_bytes());
        return addressPrefix{ownAddress, length}.contains(judged);
    });
}

}  // namespace quayline
