#pragma once
// A real DNS server for resolution tests: dnsmasq, started on a free loopback
// port with a generated configuration, logging every query to a file of its
// own. It asks no upstream server and reads no hosts file. Linux only.
#ifdef __linux__
#include <boost/asio/ip/udp.hpp>

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace quayline::test {

// dnsmasq is ended when the object is destroyed, and also when the thread
// that created it ends (so a crashed test leaves no server behind).
class dnsmasq {
public:
    // `zone` holds dnsmasq configuration lines (host-record=, srv-host=,
    // address=, ...). Names under "test" that it does not define are
    // answered NXDOMAIN. Throws std::runtime_error if dnsmasq cannot start.
    // `port` 0 takes a free one; a test in a network namespace of its own may
    // take 53, where the system's resolver looks.
    explicit dnsmasq(std::string_view zone, unsigned short port = 0);
    ~dnsmasq();
    dnsmasq(const dnsmasq&) = delete;
    dnsmasq& operator=(const dnsmasq&) = delete;

    boost::asio::ip::udp::endpoint endpoint() const;
    // Everything dnsmasq has logged so far, one "query[TYPE] name from ..."
    // line for every question it was asked.
    std::string log() const;

private:
    bool start();
    void stop();
    // What dnsmasq wrote to its standard error (with --no-daemon, every log
    // line, queries included): read when it failed to start.
    std::string messages() const;

    std::filesystem::path dir_;
    unsigned short fixedPort_ = 0;
    unsigned short port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace quayline::test

#endif  // __linux__
