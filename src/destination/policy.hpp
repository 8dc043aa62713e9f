#pragma once
// Which hosts may be looked up and which addresses may be reached. Both tests
// are pure and allocation-free: they run for every resolved address.
#include <boost/asio/ip/address.hpp>

#include "platform/interfaces.hpp"

#include <array>
#include <optional>
#include <span>
#include <string_view>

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
// a /64), and some VPN adapters report prefixes as wide as half the internet.
// Such an interface keeps only its own address out of reach.
inline constexpr unsigned short widestHomeNetworkV4 = 16;
inline constexpr unsigned short widestHomeNetworkV6 = 32;

// True when the address is one of this machine's own interface addresses, or
// lies inside the on-link prefix of one of its interfaces: the player's own
// computer and home network, which a page must never reach even where their
// addresses are public. IPv4-mapped IPv6 is judged as IPv4; zones are ignored.
bool ownNetwork(const boost::asio::ip::address& address,
                std::span<const platform::interfaceAddress> interfaces) noexcept;

}  // namespace quayline
