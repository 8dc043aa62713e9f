// The interface table from getifaddrs, which on Linux is one netlink dump of
// the addresses; the prefix length comes from each address's netmask.
#include "platform/interfaces.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>

namespace quayline::platform {
namespace {

namespace ip = boost::asio::ip;

unsigned short maskLength(const unsigned char* mask, std::size_t bytes) {
    unsigned short length = 0;
    for (std::size_t i = 0; i < bytes; ++i) length += static_cast<unsigned short>(std::popcount(mask[i]));
    return length;
}

}  // namespace

boost::system::result<std::vector<interfaceAddress>> interfaceAddresses() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return boost::system::error_code(errno, boost::system::generic_category());
    std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);

    std::vector<interfaceAddress> table;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr) continue;
        if (entry->ifa_addr->sa_family == AF_INET) {
            const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            ip::address_v4::bytes_type bytes;
            std::memcpy(bytes.data(), &address->sin_addr, bytes.size());
            unsigned short length = 32;
            if (entry->ifa_netmask) {
                const auto* mask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask);
                length = maskLength(reinterpret_cast<const unsigned char*>(&mask->sin_addr), 4);
            }
            table.push_back({ip::address_v4(bytes), length});
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            const auto* address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), &address->sin6_addr, bytes.size());
            unsigned short length = 128;
            if (entry->ifa_netmask) {
                const auto* mask = reinterpret_cast<const sockaddr_in6*>(entry->ifa_netmask);
                length = maskLength(reinterpret_cast<const unsigned char*>(&mask->sin6_addr), 16);
            }
            table.push_back({ip::address_v6(bytes), length});
        }
    }
    return table;
}

}  // namespace quayline::platform
