// Linux only: dnsmasq is a Linux program, and the death signal is Linux's.
#ifdef __linux__
#include "support/dnsmasq.hpp"

#include "support/dns_responder.hpp"

#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace quayline::test {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

constexpr char dnsmasqPath[] = "/usr/sbin/dnsmasq";
constexpr auto startTimeout = std::chrono::seconds(10);

unsigned short freeLoopbackPort() {
    asio::io_context ioc;
    udp::socket probe(ioc, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    return probe.local_endpoint().port();
}

// Asks until dnsmasq answers anything. When it has exited instead (its port
// was taken), it is reaped and `pid` cleared.
bool answers(unsigned short port, pid_t& pid) {
    asio::io_context ioc;
    udp::socket socket(ioc, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    const udp::endpoint server(asio::ip::address_v4::loopback(), port);
    const auto query = dnsQuery(0x5151, "ready.test", dnsType::a);
    const auto giveUp = std::chrono::steady_clock::now() + startTimeout;
    while (std::chrono::steady_clock::now() < giveUp) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return false;
        }
        boost::system::error_code ec;
        socket.send_to(asio::buffer(query), server, 0, ec);
        pollfd ready{socket.native_handle(), POLLIN, 0};
        if (::poll(&ready, 1, 50) == 1) return true;
    }
    return false;
}

}  // namespace

dnsmasq::dnsmasq(std::string_view zone, unsigned short port) : fixedPort_(port) {
    std::string pattern = (std::filesystem::temp_directory_path() / "quayline-dnsmasq-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a directory for dnsmasq");
    dir_ = pattern;
    std::ofstream(dir_ / "dnsmasq.conf") << "local=/test/\n" << zone << '\n';
    // The port is free when chosen but may be taken before dnsmasq binds it.
    for (int attempt = 0; attempt < 5; ++attempt)
        if (start()) return;
    // Its own words say why (a bad option, a refused bind, a missing right):
    // shown before the folder that holds them goes.
    std::cerr << "dnsmasq's messages:\n" << messages();
    std::filesystem::remove_all(dir_);
    throw std::runtime_error("dnsmasq did not start; see its messages above");
}

dnsmasq::~dnsmasq() {
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

bool dnsmasq::start() {
    port_ = fixedPort_ ? fixedPort_ : freeLoopbackPort();
    const std::vector<std::string> args = {
        dnsmasqPath,
        // In the foreground, keeping its user and groups: as root it would
        // switch to "nobody" and "dip", which clears the death signal set
        // below, and as root of a user namespace it may not set its groups
        // at all. It then also writes its messages to standard error.
        "--no-daemon",
        "--no-resolv",
        "--no-hosts",
        "--pid-file",  // none
        "--port=" + std::to_string(port_),
        "--listen-address=127.0.0.1",
        "--bind-interfaces",
        "--conf-file=" + (dir_ / "dnsmasq.conf").string(),
        "--log-queries",
        "--log-facility=" + (dir_ / "queries.log").string(),
    };
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    // dnsmasq must not outlive a test that crashes or is killed: it gets
    // SIGTERM when this thread ends. Only async-signal-safe calls after fork.
    const std::string messagesPath = (dir_ / "messages.log").string();
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        const int output = ::open(messagesPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (output >= 0) {
            ::dup2(output, STDOUT_FILENO);
            ::dup2(output, STDERR_FILENO);
        }
        if (::getppid() == parent) ::execv(dnsmasqPath, argv.data());
        ::_exit(127);
    }
    if (answers(port_, pid_)) return true;
    stop();
    return false;
}

void dnsmasq::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

udp::endpoint dnsmasq::endpoint() const { return {asio::ip::address_v4::loopback(), port_}; }

namespace {
std::string contents(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}
}  // namespace

std::string dnsmasq::log() const { return contents(dir_ / "queries.log"); }

std::string dnsmasq::messages() const { return contents(dir_ / "messages.log"); }

}  // namespace quayline::test

#endif  // __linux__
