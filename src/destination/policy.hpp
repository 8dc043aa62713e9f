#pragma once
// Which hosts may be looked up and which addresses may be reached. Both tests
// are pure and allocation-free: they run for every resolved address.
#include <boost/asio/ip/address.hpp>

#include "platform/interfaces.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace quayline {

// The addresses whose first `length` bits equal those of `address`.
struct addressPrefix {
    boost::asio::ip::address address;
    unsigned short length = 0;

    // Only an address of the prefix's own family can lie inside it.
    bool contains(const boost::asio::ip::address& candidate) const noexcept;
};

// Ranges that are never public: the user's own machine and network, carrier
// NAT, documentation, multicast and the other reserved blocks. Built during
// static initialisation, before main runs; a row that does not parse ends
// the program there.
extern const std::array<addressPrefix, 17> nonPublicPrefixes;

// An IPv4 dotted-decimal or IPv6 text literal without a zone. Anything else,
// including a bracketed or zoned IPv6 literal, gives nothing.
std::optional<boost::asio::ip::address> parseAddressLiteral(std::string_view text) noexcept;

// True for a zone-less address literal or a lower-case letters-digits-hyphen
// DNS name. Callers lower-case before asking.
bool validHost(std::string_view host) noexcept;

// True when the address may be dialled: IPv4-mapped IPv6 is judged as IPv4,
// a zone or IPv6 outside 2000::/3 is refused, then the table decides.
bool publicIP(const boost::asio::ip::address& address) noexcept;

// On-link prefixes wider than these are not taken as the player's network:
// no home or office network is larger than a /16 of IPv4 or a /32 of IPv6
// (the smallest block a registry gives a whole provider; a site gets a /48 to
// a /64), and some VPN adapters report prefixes, or add on-link routes, as
// wide as half the internet. Such a prefix keeps only its own address out of
// reach.
inline constexpr unsigned short widestHomeNetworkV4 = 16;
inline constexpr unsigned short widestHomeNetworkV6 = 32;

// The player's own computer and home network, prepared for lookup: every
// address the machine answers for and every network directly attached to it,
// which a page must never reach even where their addresses are public. Built
// from the machine's attached prefixes, each taken whole up to the widest
// home network above and as its address alone beyond. A lookup is a binary
// search, so its cost hardly grows with the size of the machine's tables.
class ownNetworkTable {
public:
    ownNetworkTable() = default;
    explicit ownNetworkTable(std::span<const platform::attachedPrefix> prefixes);

    // IPv4-mapped IPv6 is judged as IPv4; zones are ignored.
    bool contains(const boost::asio::ip::address& address) const noexcept;

private:
    using v6Key = std::pair<std::uint64_t, std::uint64_t>;  // high and low halves
    // Disjoint, sorted, inclusive ranges: [first, last].
    std::vector<std::pair<std::uint32_t, std::uint32_t>> v4_;
    std::vector<std::pair<v6Key, v6Key>> v6_;
};

}  // namespace quayline
