// DNS on POSIX systems: c-ares driven by Asio. A c-ares 1.18 channel is not
// thread-safe, so every lookup gets a channel of its own, and the channel, its
// sockets and its timer live on one strand: every call into c-ares is made
// from there, and nothing ever blocks an io_context thread on the network.
#include "platform/dns.hpp"

#include "base/prelude.hpp"

#include <ares.h>
#include <arpa/nameser.h>
#include <netinet/in.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <utility>

namespace quayline::platform {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using boost::system::result;
using clock = std::chrono::steady_clock;
using strandExecutor = asio::strand<asio::any_io_executor>;

class aresCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "c-ares"; }
    std::string message(int ev) const override { return ares_strerror(ev); }
};

error_code aresError(int status) {
    static const aresCategory category;
    return {status, category};
}

// c-ares wants its global state set up once, before the first channel.
int libraryStatus() {
    static const int status = ares_library_init(ARES_LIB_INIT_ALL);
    return status;
}

// One lookup: its channel, the sockets c-ares opens for it and the timer that
// serves both c-ares's retries and the caller's deadline. Handlers hold the
// object alive; it is used only on its strand.
class aresLookup : public std::enable_shared_from_this<aresLookup> {
public:
    aresLookup(const strandExecutor& strand, clock::time_point until)
        : strand_(strand), until_(until), timer_(strand), answered_(strand, clock::time_point::max()) {}
    ~aresLookup() { close(); }
    aresLookup(const aresLookup&) = delete;
    aresLookup& operator=(const aresLookup&) = delete;

    error_code open(const dnsServers& servers);
    ares_channel channel() const { return channel_; }

    // Drives the channel until the answer is in or the deadline has passed,
    // then closes it.
    asio::awaitable<error_code> wait();

    static void srvAnswer(void* self, int status, int timeouts, unsigned char* answer, int length);
    static void addressAnswer(void* self, int status, int timeouts, ares_addrinfo* info);

    std::vector<srvRecord> records;
    std::vector<asio::ip::address> addresses;

private:
    struct watchedSocket {
        watchedSocket(const strandExecutor& strand, ares_socket_t socket) : descriptor(strand), fd(socket) {}
        asio::posix::stream_descriptor descriptor;  // never owns the socket: c-ares closes it
        ares_socket_t fd;
        bool wantRead = false, wantWrite = false, reading = false, writing = false, open = true;
    };

    static void socketState(void* self, ares_socket_t fd, int readable, int writable);
    void watch(ares_socket_t fd, bool readable, bool writable);
    void arm(const std::shared_ptr<watchedSocket>& socket);
    void ready(const std::shared_ptr<watchedSocket>& socket, ares_socket_t readFd, ares_socket_t writeFd);
    void schedule();
    void expire();
    void finish(error_code ec);
    void close();

    strandExecutor strand_;
    clock::time_point until_;
    ares_channel channel_ = nullptr;
    std::map<ares_socket_t, std::shared_ptr<watchedSocket>> sockets_;
    asio::steady_timer timer_;
    asio::steady_timer answered_;  // never expires: cancelled to wake wait()
    std::optional<error_code> outcome_;
};

error_code aresLookup::open(const dnsServers& servers) {
    if (int status = libraryStatus(); status != ARES_SUCCESS) return aresError(status);
    ares_options options{};
    options.sock_state_cb = &aresLookup::socketState;
    options.sock_state_cb_data = this;
    if (int status = ares_init_options(&channel_, &options, ARES_OPT_SOCK_STATE_CB); status != ARES_SUCCESS) {
        channel_ = nullptr;
        return aresError(status);
    }
    if (servers.empty()) return {};

    std::vector<ares_addr_port_node> nodes(servers.size());
    for (std::size_t i = 0; i < servers.size(); ++i) {
        ares_addr_port_node& node = nodes[i];
        node.next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
        const asio::ip::address address = servers[i].address();
        if (address.is_v4()) {
            node.family = AF_INET;
            const auto bytes = address.to_v4().to_bytes();
            std::memcpy(&node.addr.addr4, bytes.data(), bytes.size());
        } else {
            node.family = AF_INET6;
            const auto bytes = address.to_v6().to_bytes();
            std::memcpy(&node.addr.addr6, bytes.data(), bytes.size());
        }
        node.udp_port = node.tcp_port = servers[i].port();
    }
    return aresError(ares_set_servers_ports(channel_, nodes.data()));
}

asio::awaitable<error_code> aresLookup::wait() {
    schedule();
    while (!outcome_) co_await answered_.async_wait(noThrow);
    close();
    co_return *outcome_;
}

void aresLookup::socketState(void* self, ares_socket_t fd, int readable, int writable) {
    static_cast<aresLookup*>(self)->watch(fd, readable != 0, writable != 0);
}

void aresLookup::watch(ares_socket_t fd, bool readable, bool writable) {
    auto found = sockets_.find(fd);
    if (!readable && !writable) {
        // c-ares closes the socket right after telling us: stop waiting on it
        // and hand it back unclosed.
        if (found != sockets_.end()) {
            found->second->open = false;
            found->second->descriptor.release();
            sockets_.erase(found);
        }
        return;
    }
    if (found == sockets_.end()) {
        auto socket = std::make_shared<watchedSocket>(strand_, fd);
        error_code ec;
        socket->descriptor.assign(fd, ec);
        if (ec) return finish(ec);
        found = sockets_.emplace(fd, std::move(socket)).first;
    }
    found->second->wantRead = readable;
    found->second->wantWrite = writable;
    arm(found->second);
}

// Readiness waits are one-shot, so they are armed again after every round of
// processing for as long as c-ares wants them.
void aresLookup::arm(const std::shared_ptr<watchedSocket>& socket) {
    using asio::posix::descriptor_base;
    if (socket->wantRead && !socket->reading) {
        socket->reading = true;
        socket->descriptor.async_wait(descriptor_base::wait_read, [self = shared_from_this(), socket](error_code ec) {
            socket->reading = false;
            if (!ec) self->ready(socket, socket->fd, ARES_SOCKET_BAD);
        });
    }
    if (socket->wantWrite && !socket->writing) {
        socket->writing = true;
        socket->descriptor.async_wait(descriptor_base::wait_write, [self = shared_from_this(), socket](error_code ec) {
            socket->writing = false;
            if (!ec) self->ready(socket, ARES_SOCKET_BAD, socket->fd);
        });
    }
}

void aresLookup::ready(const std::shared_ptr<watchedSocket>& socket, ares_socket_t readFd, ares_socket_t writeFd) {
    if (!socket->open || !channel_ || outcome_) return;
    ares_process_fd(channel_, readFd, writeFd);
    if (socket->open) arm(socket);
    schedule();
}

// One timer serves c-ares's own retry timeouts and the caller's deadline,
// whichever comes first.
void aresLookup::schedule() {
    if (!channel_ || outcome_) return;
    clock::time_point next = until_;
    timeval room{};
    if (const timeval* left = ares_timeout(channel_, nullptr, &room))
        next = std::min(next,
                        clock::now() + std::chrono::seconds(left->tv_sec) + std::chrono::microseconds(left->tv_usec));
    timer_.expires_at(next);
    timer_.async_wait([self = shared_from_this()](error_code ec) {
        if (!ec) self->expire();
    });
}

void aresLookup::expire() {
    if (!channel_ || outcome_) return;
    if (clock::now() >= until_) {
        finish(asio::error::timed_out);
        ares_cancel(channel_);  // its callbacks find the outcome already set
        return;
    }
    ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // c-ares's retries and timeouts
    schedule();
}

void aresLookup::finish(error_code ec) {
    if (outcome_) return;
    outcome_ = ec;
    answered_.cancel();
}

void aresLookup::close() {
    if (!channel_) return;
    // Ends outstanding queries (their callbacks see ARES_EDESTRUCTION) and
    // closes every socket, telling watch() first.
    ares_destroy(std::exchange(channel_, nullptr));
    timer_.cancel();
}

void aresLookup::srvAnswer(void* self, int status, int, unsigned char* answer, int length) {
    auto& lookup = *static_cast<aresLookup*>(self);
    if (status != ARES_SUCCESS) return lookup.finish(aresError(status));
    ares_srv_reply* replies = nullptr;
    if (status = ares_parse_srv_reply(answer, length, &replies); status != ARES_SUCCESS)
        return lookup.finish(aresError(status));
    for (const ares_srv_reply* reply = replies; reply; reply = reply->next)
        lookup.records.push_back({reply->host, reply->port, reply->priority, reply->weight});
    ares_free_data(replies);
    lookup.finish({});
}

void aresLookup::addressAnswer(void* self, int status, int, ares_addrinfo* info) {
    auto& lookup = *static_cast<aresLookup*>(self);
    std::unique_ptr<ares_addrinfo, void (*)(ares_addrinfo*)> owned(info, &ares_freeaddrinfo);
    if (status != ARES_SUCCESS) return lookup.finish(aresError(status));
    if (!info) return lookup.finish(aresError(ARES_ENODATA));
    error_code ec;
    for (const ares_addrinfo_node* node = info->nodes; node; node = node->ai_next) {
        if (node->ai_family == AF_INET && node->ai_addrlen >= sizeof(sockaddr_in)) {
            sockaddr_in in{};
            std::memcpy(&in, node->ai_addr, sizeof in);
            lookup.addresses.push_back(asio::ip::address_v4(ntohl(in.sin_addr.s_addr)));
        } else if (node->ai_family == AF_INET6 && node->ai_addrlen >= sizeof(sockaddr_in6)) {
            sockaddr_in6 in6{};
            std::memcpy(&in6, node->ai_addr, sizeof in6);
            asio::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
            lookup.addresses.push_back(asio::ip::address_v6(bytes, in6.sin6_scope_id));
        } else {
            // An entry that is not an IPv4 or IPv6 address cannot be judged:
            // refuse the whole answer rather than drop it silently.
            ec = asio::error::address_family_not_supported;
        }
    }
    lookup.finish(ec);
}

using startLookup = void (*)(aresLookup&, const std::string&);

// `start` issues the c-ares call; `answer` is the member its callback fills in.
template <class T>
asio::awaitable<result<T>> lookupOnStrand(strandExecutor strand, clock::time_point until, dnsServers servers,
                                          startLookup start, std::string name, T aresLookup::*answer) {
    auto lookup = std::make_shared<aresLookup>(strand, until);
    if (error_code ec = lookup->open(servers)) co_return ec;
    start(*lookup, name);
    if (error_code ec = co_await lookup->wait()) co_return ec;
    co_return std::move((*lookup).*answer);
}

// Runs one lookup on a strand of its own, so that its channel is only ever
// used from one thread at a time.
template <class T>
asio::awaitable<result<T>> runLookup(clock::time_point until, dnsServers servers, startLookup start, std::string name,
                                     T aresLookup::*answer) {
    if (clock::now() >= until) co_return error_code(asio::error::timed_out);
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto found = co_await asio::co_spawn(
        strand, lookupOnStrand(strand, until, std::move(servers), start, std::move(name), answer), asio::use_awaitable);
    co_return found;
}

}  // namespace

asio::awaitable<result<std::vector<srvRecord>>> lookupSrv(std::string name, clock::time_point until,
                                                          dnsServers servers) {
    // A plain query: the service name is absolute, so no search domains.
    auto start = [](aresLookup& lookup, const std::string& query) {
        ares_query(lookup.channel(), query.c_str(), ns_c_in, ns_t_srv, &aresLookup::srvAnswer, &lookup);
    };
    return runLookup(until, std::move(servers), +start, std::move(name), &aresLookup::records);
}

asio::awaitable<result<std::vector<asio::ip::address>>> lookupAddresses(std::string name, clock::time_point until,
                                                                        dnsServers servers) {
    // AF_UNSPEC asks for A and AAAA together; c-ares reads the hosts file
    // first and sorts the answer as getaddrinfo does (RFC 6724).
    auto start = [](aresLookup& lookup, const std::string& host) {
        ares_addrinfo_hints hints{};
        hints.ai_family = AF_UNSPEC;
        ares_getaddrinfo(lookup.channel(), host.c_str(), nullptr, &hints, &aresLookup::addressAnswer, &lookup);
    };
    return runLookup(until, std::move(servers), +start, std::move(name), &aresLookup::addresses);
}

}  // namespace quayline::platform
