// The tables from GetAdaptersAddresses (every unicast address of every adapter
// with its on-link prefix length) and GetIpForwardTable2 (every route without
// a next hop is on-link), and their change reports. The forward table holds
// every route the system can choose for this process: Windows has no rules
// that send lookups to other tables.
#include "platform/interfaces.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>

namespace quayline::platform {
namespace {

namespace ip = boost::asio::ip;
using boost::system::error_code;

std::optional<ip::address> addressOf(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        ip::address_v4::bytes_type bytes;
        std::memcpy(bytes.data(), &v4->sin_addr, bytes.size());
        return ip::address_v4(bytes);
    }
    if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), &v6->sin6_addr, bytes.size());
        return ip::address_v6(bytes);
    }
    return std::nullopt;
}

void add(std::vector<attachedPrefix>& table, const ip::address& address, unsigned length) {
    const unsigned full = address.is_v4() ? 32 : 128;
    table.push_back({address, static_cast<unsigned short>(length > full ? full : length)});
}

error_code addAdapterAddresses(std::vector<attachedPrefix>& table) {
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
    if (status == ERROR_NO_DATA) return {};
    if (status != NO_ERROR) return {static_cast<int>(status), boost::system::system_category()};

    for (auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter;
         adapter = adapter->Next) {
        for (auto* unicast = adapter->FirstUnicastAddress; unicast; unicast = unicast->Next) {
            if (!unicast->Address.lpSockaddr) continue;
            if (auto address = addressOf(unicast->Address.lpSockaddr))
                add(table, *address, unicast->OnLinkPrefixLength);
        }
    }
    return {};
}

bool unspecified(const SOCKADDR_INET& hop) {
    if (hop.si_family == AF_INET) return hop.Ipv4.sin_addr.s_addr == 0;
    if (hop.si_family == AF_INET6) {
        static const unsigned char zero[16] = {};
        return std::memcmp(&hop.Ipv6.sin6_addr, zero, sizeof zero) == 0;
    }
    return false;
}

error_code addOnLinkRoutes(std::vector<attachedPrefix>& table) {
    MIB_IPFORWARD_TABLE2* routes = nullptr;
    const DWORD status = ::GetIpForwardTable2(AF_UNSPEC, &routes);
    if (status == ERROR_NOT_FOUND) return {};
    if (status != NO_ERROR) return {static_cast<int>(status), boost::system::system_category()};
    for (ULONG i = 0; i < routes->NumEntries; ++i) {
        const MIB_IPFORWARD_ROW2& row = routes->Table[i];
        if (!unspecified(row.NextHop)) continue;
        const SOCKADDR_INET& prefix = row.DestinationPrefix.Prefix;
        if (auto address = addressOf(reinterpret_cast<const sockaddr*>(&prefix)))
            add(table, *address, row.DestinationPrefix.PrefixLength);
    }
    ::FreeMibTable(routes);
    return {};
}

}  // namespace

boost::system::result<std::vector<attachedPrefix>> readAttachedPrefixes() {
    std::vector<attachedPrefix> table;
    if (auto failure = addAdapterAddresses(table)) return failure;
    if (auto failure = addOnLinkRoutes(table)) return failure;
    return table;
}

// The callbacks run on the system's threads: they only raise the flag and
// hand the re-read to the event loop. CancelMibChangeNotify2 waits for
// callbacks under way, so none outlives this state.
struct tableChanges::state {
    std::atomic<bool> changed{false};
    bool subscribed = false;
    HANDLE interfaces = nullptr, addresses = nullptr, routes = nullptr;
    std::mutex mu;  // guards the two fields below
    std::optional<boost::asio::any_io_executor> executor;
    std::function<void()> onChange;

    void report() {
        changed.store(true);
        std::scoped_lock lock(mu);
        if (executor) boost::asio::post(*executor, onChange);
    }
};

namespace {

void NETIOAPI_API_ interfaceChanged(PVOID context, PMIB_IPINTERFACE_ROW, MIB_NOTIFICATION_TYPE) {
    static_cast<tableChanges::state*>(context)->report();
}
void NETIOAPI_API_ addressChanged(PVOID context, PMIB_UNICASTIPADDRESS_ROW, MIB_NOTIFICATION_TYPE) {
    static_cast<tableChanges::state*>(context)->report();
}
void NETIOAPI_API_ routeChanged(PVOID context, PMIB_IPFORWARD_ROW2, MIB_NOTIFICATION_TYPE) {
    static_cast<tableChanges::state*>(context)->report();
}

}  // namespace

tableChanges::tableChanges() : state_(std::make_unique<state>()) {
    state& s = *state_;
    s.subscribed = ::NotifyIpInterfaceChange(AF_UNSPEC, interfaceChanged, &s, FALSE, &s.interfaces) == NO_ERROR &&
                   ::NotifyUnicastIpAddressChange(AF_UNSPEC, addressChanged, &s, FALSE, &s.addresses) == NO_ERROR &&
                   ::NotifyRouteChange2(AF_UNSPEC, routeChanged, &s, FALSE, &s.routes) == NO_ERROR;
}

tableChanges::~tableChanges() {
    for (HANDLE handle : {state_->interfaces, state_->addresses, state_->routes})
        if (handle) ::CancelMibChangeNotify2(handle);
}

bool tableChanges::takeChanged() noexcept {
    const bool changed = state_->changed.exchange(false);
    return changed || !state_->subscribed;
}

void tableChanges::watch(boost::asio::any_io_executor executor, std::function<void()> onChange) {
    std::scoped_lock lock(state_->mu);
    state_->executor = std::move(executor);
    state_->onChange = std::move(onChange);
}

}  // namespace quayline::platform
