#pragma once
// The networks this machine is attached to, as its address and route tables
// say, and the system's reports that those tables changed: the player's own
// computer and the networks around it, which no page may reach through the
// relay.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/system/result.hpp>

#include <functional>
#include <memory>
#include <vector>

namespace quayline::platform {

// One prefix the machine answers for or reaches without a gateway: an
// interface address with the prefix of its network, the peer of a
// point-to-point address, a route without a gateway (on-link) on any
// interface, or a local route (addresses the machine itself answers for).
// Routes count in every table a lookup can reach, as the system's own
// routing would choose them.
struct attachedPrefix {
    boost::asio::ip::address address;  // IPv6 addresses without their zone
    unsigned short prefixLength = 0;
};

// One read of the tables. Linux: rtnetlink dumps of every address, of the
// routing rules, and of the routes of the main and local tables and of every
// table a rule sends lookups to (VPN clients such as WireGuard and Tailscale
// keep their routes in tables of their own). Windows: GetAdaptersAddresses and
// GetIpForwardTable2, which holds every route the system can choose (it has
// no rules that choose between tables; a route without a next hop is
// on-link). An error when any of them cannot be read.
boost::system::result<std::vector<attachedPrefix>> readAttachedPrefixes();

// The system's reports that an address, an interface, a route or a rule
// changed. Linux: a netlink socket in the IPv4 and IPv6 address, route and
// rule groups; the kernel queues a report before the call that made the
// change returns.
// Windows: NotifyIpInterfaceChange, NotifyUnicastIpAddressChange and
// NotifyRouteChange2, whose callbacks run on a thread of the system's.
class tableChanges {
public:
    tableChanges();
    ~tableChanges();
    tableChanges(const tableChanges&) = delete;
    tableChanges& operator=(const tableChanges&) = delete;

    // True when the system reported a change since the last call, or may have
    // (reports were lost, or no subscription could be made): the tables must
    // be read again. Never blocks; one caller at a time.
    bool takeChanged() noexcept;

    // From now on `onChange` runs on `executor` after the system reports a
    // change, so that the tables can be read again before the next caller
    // asks. Nothing runs while nothing changes: no timer, no polling. Called
    // once; the object must then outlive the executor's event loop.
    void watch(boost::asio::any_io_executor executor, std::function<void()> onChange);

    struct state;

private:
    std::unique_ptr<state> state_;
};

}  // namespace quayline::platform
