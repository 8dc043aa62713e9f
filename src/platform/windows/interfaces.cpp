// The interface table from GetAdaptersAddresses: every unicast address of
// every adapter with its on-link prefix length.
#include "platform/interfaces.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstring>

namespace quayline::platform {
namespace {

namespace ip = boost::asio::ip;

}  // namespace

boost::system::result<std::vector<interfaceAddress>> interfaceAddresses() {
    constexpr ULONG flags =
        GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_SKIP_FRIENDLY_NAME;
    // The table can grow between the size query and the read: ask again a few times.
    std::vector<unsigned char> buffer(16 * 1024);
    ULONG status = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 4 && status == ERROR_BUFFER_OVERFLOW; ++attempt) {
        auto size = static_cast<ULONG>(buffer.size());
        status = ::GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                        reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
        if (status == ERROR_BUFFER_OVERFLOW) buffer.resize(size);
    }
    std::vector<interfaceAddress> table;
    if (status == ERROR_NO_DATA) return table;
    if (status != NO_ERROR)
        return boost::system::error_code(static_cast<int>(status), boost::system::system_category());

    for (auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter;
         adapter = adapter->Next) {
        for (auto* unicast = adapter->FirstUnicastAddress; unicast; unicast = unicast->Next) {
            const sockaddr* address = unicast->Address.lpSockaddr;
            if (!address) continue;
            auto length = static_cast<unsigned short>(unicast->OnLinkPrefixLength);
            if (address->sa_family == AF_INET) {
                const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
                ip::address_v4::bytes_type bytes;
                std::memcpy(bytes.data(), &v4->sin_addr, bytes.size());
                table.push_back({ip::address_v4(bytes), static_cast<unsigned short>(length > 32 ? 32 : length)});
            } else if (address->sa_family == AF_INET6) {
                const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
                ip::address_v6::bytes_type bytes;
                std::memcpy(bytes.data(), &v6->sin6_addr, bytes.size());
                table.push_back({ip::address_v6(bytes), static_cast<unsigned short>(length > 128 ? 128 : length)});
            }
        }
    }
    return table;
}

}  // namespace quayline::platform
