// The address, rule and route tables from rtnetlink, and its change reports.
//
// Every address (IFA_LOCAL is the machine's own side, IFA_ADDRESS the peer of
// a point-to-point address) is kept with its prefix length; of every route
// table a lookup can reach, every route the machine answers for itself (local,
// anycast, broadcast) and every unicast route without a gateway.
#include "platform/interfaces.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <fcntl.h>
#include <linux/fib_rules.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <utility>

namespace quayline::platform {
namespace {

namespace ip = boost::asio::ip;
using boost::system::error_code;

error_code lastError() { return {errno, boost::system::generic_category()}; }

class descriptor {
public:
    explicit descriptor(int fd) : fd_(fd) {}
    ~descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    descriptor(const descriptor&) = delete;
    descriptor& operator=(const descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

std::optional<ip::address> addressOf(unsigned char family, const rtattr* attribute) {
    const auto* data = static_cast<const unsigned char*>(RTA_DATA(attribute));
    const std::size_t size = RTA_PAYLOAD(attribute);
    if (family == AF_INET && size == 4) {
        ip::address_v4::bytes_type bytes;
        std::memcpy(bytes.data(), data, bytes.size());
        return ip::address_v4(bytes);
    }
    if (family == AF_INET6 && size == 16) {
        ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), data, bytes.size());
        return ip::address_v6(bytes);
    }
    return std::nullopt;
}

void addAddress(const nlmsghdr& header, std::vector<attachedPrefix>& table) {
    if (header.nlmsg_type != RTM_NEWADDR || header.nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return;
    const auto* message = static_cast<const ifaddrmsg*>(NLMSG_DATA(&header));
    int length = static_cast<int>(IFA_PAYLOAD(&header));
    for (const rtattr* a = IFA_RTA(message); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
        if (a->rta_type != IFA_ADDRESS && a->rta_type != IFA_LOCAL) continue;
        if (auto address = addressOf(message->ifa_family, a)) table.push_back({*address, message->ifa_prefixlen});
    }
}

bool hasGateway(const rtattr* first, int length) {
    for (const rtattr* a = first; RTA_OK(a, length); a = RTA_NEXT(a, length))
        if (a->rta_type == RTA_GATEWAY || a->rta_type == RTA_VIA) return true;
    return false;
}

// A multipath route reaches part of its prefix directly when any of its next
// hops has no gateway.
bool anyHopDirect(const rtattr* multipath) {
    const auto* hop = static_cast<const rtnexthop*>(RTA_DATA(multipath));
    int left = static_cast<int>(RTA_PAYLOAD(multipath));
    while (RTNH_OK(hop, left)) {
        if (!hasGateway(RTNH_DATA(hop), static_cast<int>(hop->rtnh_len) - static_cast<int>(RTNH_LENGTH(0))))
            return true;
        left -= static_cast<int>(RTNH_ALIGN(hop->rtnh_len));
        hop = RTNH_NEXT(hop);
    }
    return false;
}

// The route tables a lookup can reach: each family's local and main tables,
// which every lookup passes through unless their rules were removed, and every
// table a rule sends lookups to (a VPN's own, say), whatever the rule matches
// on. An l3mdev rule sends each lookup to the table of its interface's VRF:
// every table of its family counts then.
class reachableTables {
public:
    void add(const nlmsghdr& header) {
        if (header.nlmsg_type != RTM_NEWRULE || header.nlmsg_len < NLMSG_LENGTH(sizeof(fib_rule_hdr))) return;
        const auto* rule = static_cast<const fib_rule_hdr*>(NLMSG_DATA(&header));
        if (rule->action != FR_ACT_TO_TBL) return;
        std::uint32_t table = rule->table;
        int length = static_cast<int>(header.nlmsg_len - NLMSG_LENGTH(sizeof(fib_rule_hdr)));
        const auto* first = reinterpret_cast<const rtattr*>(static_cast<const char*>(NLMSG_DATA(&header)) +
                                                            NLMSG_ALIGN(sizeof(fib_rule_hdr)));
        for (const rtattr* a = first; RTA_OK(a, length); a = RTA_NEXT(a, length)) {
            if (a->rta_type == FRA_TABLE && RTA_PAYLOAD(a) == sizeof table)
                std::memcpy(&table, RTA_DATA(a), sizeof table);
            if (a->rta_type == FRA_L3MDEV) everyTable_.insert(rule->family);
        }
        named_.emplace(rule->family, table);
    }

    bool reached(unsigned char family, std::uint32_t table) const {
        return table == RT_TABLE_MAIN || table == RT_TABLE_LOCAL || everyTable_.contains(family) ||
               named_.contains({family, table});
    }

private:
    std::set<std::pair<unsigned char, std::uint32_t>> named_;  // family and table
    std::set<unsigned char> everyTable_;                       // families with an l3mdev rule
};

void addRoute(const nlmsghdr& header, const reachableTables& tables, std::vector<attachedPrefix>& table) {
    if (header.nlmsg_type != RTM_NEWROUTE || header.nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
    const auto* message = static_cast<const rtmsg*>(NLMSG_DATA(&header));
    if (message->rtm_family != AF_INET && message->rtm_family != AF_INET6) return;
    std::uint32_t tableId = message->rtm_table;
    std::optional<ip::address> destination;
    bool gateway = false, multipath = false, multipathDirect = false, nexthopObject = false;
    int length = static_cast<int>(RTM_PAYLOAD(&header));
    for (const rtattr* a = RTM_RTA(message); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
        switch (a->rta_type) {
        case RTA_TABLE:
            if (RTA_PAYLOAD(a) == sizeof(std::uint32_t)) std::memcpy(&tableId, RTA_DATA(a), sizeof tableId);
            break;
        case RTA_DST: destination = addressOf(message->rtm_family, a); break;
        case RTA_GATEWAY:
        case RTA_VIA: gateway = true; break;
        case RTA_MULTIPATH:
            multipath = true;
            multipathDirect = anyHopDirect(a);
            break;
        case RTA_NH_ID: nexthopObject = true; break;
        default: break;
        }
    }
    if (!tables.reached(message->rtm_family, tableId)) return;
    bool attached = false;
    switch (message->rtm_type) {
    case RTN_LOCAL:
    case RTN_ANYCAST:
    case RTN_BROADCAST: attached = true; break;
    // A shared next-hop object is not read here: its route counts as
    // on-link, which can only refuse more.
    case RTN_UNICAST: attached = nexthopObject || (multipath ? multipathDirect : !gateway); break;
    default: break;
    }
    if (!attached) return;
    if (!destination) {  // the default route of its family
        destination = message->rtm_family == AF_INET ? ip::address(ip::address_v4()) : ip::address(ip::address_v6());
    }
    table.push_back({*destination, message->rtm_dst_len});
}

// One dump request answered in full: every message goes to `add`. A dump that
// the kernel marks as interrupted by a change is reported as EAGAIN.
template <class Add>
error_code dump(int fd, std::uint16_t type, std::uint32_t sequence, Add add) {
    struct {
        nlmsghdr header;
        rtmsg body;  // its first byte is the family, as in every request of the kind
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = sequence;
    request.body.rtm_family = AF_UNSPEC;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return lastError();

    std::vector<char> buffer(std::size_t{32} * 1024);
    bool interrupted = false;
    for (;;) {
        // Peek first: a message longer than the buffer would be cut short.
        ssize_t size = ::recv(fd, buffer.data(), buffer.size(), MSG_PEEK | MSG_TRUNC);
        if (size < 0 && errno == EINTR) continue;
        if (size < 0) return lastError();
        if (static_cast<std::size_t>(size) > buffer.size()) buffer.resize(static_cast<std::size_t>(size));
        sockaddr_nl sender{};
        socklen_t senderSize = sizeof sender;
        size = ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&sender), &senderSize);
        if (size < 0 && errno == EINTR) continue;
        if (size < 0) return lastError();
        if (sender.nl_pid != 0) continue;  // only the kernel speaks for the tables
        // NLMSG_OK and NLMSG_NEXT, with the lengths unsigned throughout.
        const auto received = static_cast<std::size_t>(size);
        for (std::size_t at = 0, next = 0; received - at >= sizeof(nlmsghdr); at = next) {
            const auto* header = reinterpret_cast<const nlmsghdr*>(buffer.data() + at);
            if (header->nlmsg_len < sizeof(nlmsghdr) || header->nlmsg_len > received - at) break;
            next = at + NLMSG_ALIGN(header->nlmsg_len);
            if (header->nlmsg_seq != sequence) continue;
            if (header->nlmsg_flags & NLM_F_DUMP_INTR) interrupted = true;
            if (header->nlmsg_type == NLMSG_DONE)
                return interrupted ? error_code(EAGAIN, boost::system::generic_category()) : error_code{};
            if (header->nlmsg_type == NLMSG_ERROR) {
                const auto* failure = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
                return {failure->error ? -failure->error : EIO, boost::system::generic_category()};
            }
            add(*header);
        }
    }
}

}  // namespace

boost::system::result<std::vector<attachedPrefix>> readAttachedPrefixes() {
    descriptor socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (socket.get() < 0) return lastError();
    // A dump that a change interrupted is read again; changes that keep
    // interrupting it leave the tables unread, and the caller refuses.
    constexpr int attempts = 4;
    error_code failure;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        std::vector<attachedPrefix> table;
        reachableTables tables;
        const auto sequence = static_cast<std::uint32_t>(attempt * 3 + 1);
        failure = dump(socket.get(), RTM_GETADDR, sequence, [&](const nlmsghdr& h) { addAddress(h, table); });
        if (!failure)
            failure = dump(socket.get(), RTM_GETRULE, sequence + 1, [&](const nlmsghdr& h) { tables.add(h); });
        // A kernel built without routing rules has the main and local tables only.
        if (failure.value() == EOPNOTSUPP) failure = {};
        if (!failure) {
            failure =
                dump(socket.get(), RTM_GETROUTE, sequence + 2, [&](const nlmsghdr& h) { addRoute(h, tables, table); });
        }
        if (!failure) return table;
        if (failure.value() != EAGAIN) break;
    }
    return failure;
}

struct tableChanges::state {
    int fd = -1;
    std::optional<boost::asio::posix::stream_descriptor> watcher;
    std::function<void()> onChange;

    void wait() {
        // Waiting again before the report is taken: a report that arrives
        // while onChange runs wakes the next wait rather than being missed.
        watcher->async_wait(boost::asio::posix::stream_descriptor::wait_read, [this](error_code ec) {
            if (ec) return;
            wait();
            onChange();
        });
    }
};

tableChanges::tableChanges() : state_(std::make_unique<state>()) {
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    bool subscribed = ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    for (int group : {RTNLGRP_IPV4_IFADDR, RTNLGRP_IPV6_IFADDR, RTNLGRP_IPV4_ROUTE, RTNLGRP_IPV6_ROUTE,
                      RTNLGRP_IPV4_RULE, RTNLGRP_IPV6_RULE})
        subscribed = subscribed && ::setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) == 0;
    if (subscribed) {
        state_->fd = fd;
    } else {
        ::close(fd);
    }
}

tableChanges::~tableChanges() {
    state_->watcher.reset();
    if (state_->fd >= 0) ::close(state_->fd);
}

bool tableChanges::takeChanged() noexcept {
    if (state_->fd < 0) return true;
    bool changed = false;
    char buffer[8192];
    for (;;) {
        // Only that something changed matters, not what: reports are dropped.
        if (::recv(state_->fd, buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC) >= 0) {
            changed = true;
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return changed;
        return true;  // ENOBUFS: reports were lost; anything else: unknown
    }
}

void tableChanges::watch(boost::asio::any_io_executor executor, std::function<void()> onChange) {
    if (state_->fd < 0) return;  // every takeChanged() already says "read again"
    // A descriptor of its own, so that the event loop's registration ends
    // with the watcher while the subscription stays.
    const int copy = ::fcntl(state_->fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return;
    state_->onChange = std::move(onChange);
    state_->watcher.emplace(executor, copy);
    state_->wait();
}

}  // namespace quayline::platform
