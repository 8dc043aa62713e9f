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
    flushLog();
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

namespace {

using v4Range = std::pair<std::uint32_t, std::uint32_t>;
using v6Key = std::pair<std::uint64_t, std::uint64_t>;
using v6Range = std::pair<v6Key, v6Key>;

std::uint64_t highMask(unsigned length) { return length == 0 ? 0 : ~std::uint64_t{0} << (64 - std::min(length, 64u)); }

v6Key keyOf(const ip::address_v6& address) {
    const ip::address_v6::bytes_type bytes = address.to_bytes();
    v6Key key{0, 0};
    for (std::size_t i = 0; i < 8; ++i) key.first = key.first << 8 | bytes[i];
    for (std::size_t i = 8; i < 16; ++i) key.second = key.second << 8 | bytes[i];
    return key;
}

// Sorts the ranges and joins those that overlap or touch, so that the one
// range that can hold an address is the last one starting at or below it.
template <class Range, class Next>
void joinRanges(std::vector<Range>& ranges, Next next) {
    std::sort(ranges.begin(), ranges.end());
    std::vector<Range> joined;
    for (const Range& range : ranges) {
        if (!joined.empty() && (joined.back().second >= range.first || next(joined.back().second) == range.first)) {
            joined.back().second = std::max(joined.back().second, range.second);
        } else {
            joined.push_back(range);
        }
    }
    ranges = std::move(joined);
}

template <class Range, class Key>
bool inRanges(const std::vector<Range>& ranges, const Key& key) {
    auto after = std::upper_bound(ranges.begin(), ranges.end(), key,
                                  [](const Key& k, const Range& range) { return k < range.first; });
    return after != ranges.begin() && key <= std::prev(after)->second;
}

}  // namespace

ownNetworkTable::ownNetworkTable(std::span<const platform::attachedPrefix> prefixes) {
    for (const platform::attachedPrefix& prefix : prefixes) {
        const ip::address& own = prefix.address;
        if (own.is_v4()) {
            const unsigned length =
                prefix.prefixLength < widestHomeNetworkV4 ? 32 : std::min<unsigned>(prefix.prefixLength, 32);
            const std::uint32_t mask = length == 0 ? 0 : ~std::uint32_t{0} << (32 - length);
            const std::uint32_t first = own.to_v4().to_uint() & mask;
            v4_.emplace_back(first, first | ~mask);
        } else {
            const unsigned length =
                prefix.prefixLength < widestHomeNetworkV6 ? 128 : std::min<unsigned>(prefix.prefixLength, 128);
            const v6Key mask{highMask(length), length <= 64 ? 0 : highMask(length - 64)};
            const v6Key key = keyOf(own.to_v6());
            const v6Key first{key.first & mask.first, key.second & mask.second};
            v6_.emplace_back(first, v6Key{first.first | ~mask.first, first.second | ~mask.second});
        }
    }
    joinRanges(v4_, [](std::uint32_t last) { return last + 1; });
    joinRanges(v6_, [](v6Key last) {
        return last.second == ~std::uint64_t{0} ? v6Key{last.first + 1, 0} : v6Key{last.first, last.second + 1};
    });
}

bool ownNetworkTable::contains(const ip::address& address) const noexcept {
    const ip::address judged = unmapped(address);
    if (judged.is_v4()) return inRanges(v4_, judged.to_v4().to_uint());
    return inRanges(v6_, keyOf(judged.to_v6()));
}

}  // namespace quayline
