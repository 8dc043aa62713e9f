// The relay against socat, side by side, on loopback: the same bytes between
// the same kind of endpoints. The bridge runs in a child process of its own
// (the library, served as start-up serves it, with a `resolve` that allows
// this benchmark's loopback game servers), so that its CPU time and resident
// memory are measured apart from the clients and game servers here. socat is
// Debian's, with its default options, one process per connection.
//
//   relay_bench [scale]    scale multiplies the amount of data (default 1)
#include "base/error.hpp"
#include "destination/resolver.hpp"
#include "gate/serve.hpp"
#include "platform/platform.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using clock_type = std::chrono::steady_clock;
using quayline::bridge;

constexpr char benchOrigin[] = "http://localhost:3000";
constexpr char benchToken[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ";
constexpr char gameHost[] = "game.bench";
constexpr std::size_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;
const auto loopback = asio::ip::make_address_v4("127.0.0.1");

// The first bytes of every connection, relay or socat: a valid handshake packet.
const std::string handshake{"\x10\x00\xfb\x05\x09localhost\x63\xdd\x02", 17};

double seconds(clock_type::duration d) { return std::chrono::duration<double>(d).count(); }

void closeInheritedFiles(int keep);

// ---- the bridge, in a child process --------------------------------------------------------

unsigned bridgeThreads() { return std::max(2u, std::thread::hardware_concurrency()); }

// Serves as start-up does, on an ephemeral port; "game.bench" resolves to
// loopback at the port the page asks for.
[[noreturn]] void runBridge(int portPipe) {
    auto b = std::make_unique<bridge>();
    b->pairing.addPairing(benchOrigin, benchToken);
    b->relays.resolve = [](quayline::deadline, std::string host,
                           std::int64_t port) -> asio::awaitable<quayline::result<quayline::destination>> {
        if (host != gameHost) co_return quayline::make_error_code(quayline::errc::server_address_unavailable);
        co_return quayline::destination{host, port, {loopback}};
    };
    b->relays.dial = quayline::dialDestination;

    // As start-up serves.
    quayline::eventLoops loops(bridgeThreads());
    auto listener = quayline::platform::openListener(loops.first().get_executor(), {loopback, 0});
    if (!listener) std::_Exit(1);
    const unsigned short port = listener->local_endpoint().port();
    if (write(portPipe, &port, sizeof port) != sizeof port) std::_Exit(1);
    close(portPipe);
    quayline::serve(*b, *std::move(listener), loops, [](std::exception_ptr, boost::system::error_code) {});
    loops.run();
    std::_Exit(0);
}

struct process {
    pid_t pid = 0;
    unsigned short port = 0;
};

process startBridge() {
    int fds[2];
    if (pipe(fds) != 0) std::exit(1);
    const pid_t pid = fork();
    if (pid == 0) {
        closeInheritedFiles(fds[1]);
        freopen("/dev/null", "w", stderr);  // its connect and disconnect lines
        runBridge(fds[1]);
    }
    close(fds[1]);
    unsigned short port = 0;
    if (read(fds[0], &port, sizeof port) != sizeof port) std::exit(1);
    close(fds[0]);
    return {pid, port};
}

// utime + stime of a live process.
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string skip;
    for (int i = 3; i < 14; ++i) fields >> skip;
    double utime = 0, stime = 0;
    fields >> utime >> stime;
    return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double residentMiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

// ---- socat ---------------------------------------------------------------------------------

// Nothing but stdio and `keep` reaches a child.
void closeInheritedFiles(int keep) {
    for (int fd = 3; fd < 1024; ++fd)
        if (fd != keep) close(fd);
}

// socat relaying one page connection, accepted here and handed over as its
// fd 3, to the game server at `target`.
pid_t startSocat(tcp::socket& accepted, unsigned short target) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = accepted.native_handle();
        if (fd != 3) {
            dup2(fd, 3);
            close(fd);
        }
        closeInheritedFiles(3);
        freopen("/dev/null", "w", stderr);  // a peer that closes first is no news here
        const std::string connect = "TCP:127.0.0.1:" + std::to_string(target);
        execlp("socat", "socat", "FD:3", connect.c_str(), static_cast<char*>(nullptr));
        std::_Exit(127);
    }
    accepted.close();
    return pid;
}

// Waits for socat's end and returns the CPU time it used.
double reap(pid_t pid) {
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return s(usage.ru_utime) + s(usage.ru_stime);
}

// ---- the page's side of a connection -------------------------------------------------------

// One message or one write out, one message or one read in.
class pageLink {
public:
    virtual ~pageLink() = default;
    virtual void send(const void* data, std::size_t n) = 0;
    virtual std::size_t receive() = 0;  // bytes of the next message or read; 0 at the end
    virtual void close() = 0;
};

class webSocketLink final : public pageLink {
public:
    webSocketLink(asio::io_context& ioc, unsigned short bridgePort, unsigned short gamePort) : ws_(ioc) {
        ws_.next_layer().connect({loopback, bridgePort});
        ws_.next_layer().set_option(tcp::no_delay(true));
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::request_type& req) { req.set(beast::http::field::origin, benchOrigin); }));
        ws_.handshake("127.0.0.1:25580",
                      "/ws?h=" + std::string(gameHost) + "&p=" + std::to_string(gamePort) + "&token=" + benchToken);
        ws_.binary(true);
        ws_.auto_fragment(false);
        ws_.write_buffer_bytes(128 * KiB);  // a browser masks and sends a message as one frame
        ws_.read_message_max(0);
        send(handshake.data(), handshake.size());
    }
    void send(const void* data, std::size_t n) override { ws_.write(asio::buffer(data, n)); }
    std::size_t receive() override {
        buffer_.clear();
        boost::system::error_code ec;
        ws_.read(buffer_, ec);
        return ec ? 0 : buffer_.size();
    }
    void close() override {
        boost::system::error_code ec;
        ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
        ws_.next_layer().close(ec);
    }

private:
    websocket::stream<tcp::socket> ws_;
    beast::flat_buffer buffer_;
};

class tcpLink final : public pageLink {
public:
    explicit tcpLink(tcp::socket connected) : socket_(std::move(connected)), buffer_(64 * KiB) {
        socket_.set_option(tcp::no_delay(true));
        send(handshake.data(), handshake.size());
    }
    void send(const void* data, std::size_t n) override { asio::write(socket_, asio::buffer(data, n)); }
    std::size_t receive() override {
        boost::system::error_code ec;
        const auto n = socket_.read_some(asio::buffer(buffer_), ec);
        return ec ? 0 : n;
    }
    void close() override {
        boost::system::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_both, ec);
        socket_.close(ec);
    }

private:
    tcp::socket socket_;
    std::vector<char> buffer_;
};

// ---- game servers --------------------------------------------------------------------------

class gameListener {
public:
    explicit gameListener(asio::io_context& ioc) : acceptor_(ioc, {loopback, 0}) {}
    unsigned short port() const { return acceptor_.local_endpoint().port(); }
    tcp::socket accept() {
        auto s = acceptor_.accept();
        s.set_option(tcp::no_delay(true));
        return s;
    }

private:
    tcp::acceptor acceptor_;
};

void readHandshake(tcp::socket& s) {
    std::string got(handshake.size(), '\0');
    asio::read(s, asio::buffer(got));
}

// Counts `total` bytes after the handshake and returns when they are in.
clock_type::time_point sink(tcp::socket s, std::size_t total) {
    readHandshake(s);
    std::vector<char> buffer(256 * KiB);
    std::size_t got = 0;
    boost::system::error_code ec;
    while (got < total && !ec) got += s.read_some(asio::buffer(buffer), ec);
    return clock_type::now();
}

// ---- what is measured ----------------------------------------------------------------------

struct contender {
    std::string name;
    std::function<std::unique_ptr<pageLink>(asio::io_context&, unsigned short gamePort)> open;
    std::function<double()> cpu;   // CPU seconds used so far by the relaying side
    std::function<void()> finish;  // after each connection has ended
};

struct throughput {
    double mibPerSecond = 0;
    double cpuSeconds = 0;
};

// Page to server: `total` bytes in messages of `size`, each its own write.
throughput upstream(contender& sys, std::size_t size, std::size_t total) {
    asio::io_context ioc;
    gameListener game(ioc);
    clock_type::time_point end;
    const double cpuBefore = sys.cpu();
    std::thread server([&] { end = sink(game.accept(), total); });
    auto page = sys.open(ioc, game.port());
    const std::string message(size, 'u');
    const auto start = clock_type::now();
    for (std::size_t sent = 0; sent < total; sent += size) page->send(message.data(), size);
    server.join();
    page->close();
    sys.finish();
    return {static_cast<double>(total) / MiB / seconds(end - start), sys.cpu() - cpuBefore};
}

// Server to page: the game server writes `total` bytes in writes of `size`.
throughput downstream(contender& sys, std::size_t size, std::size_t total) {
    asio::io_context ioc;
    gameListener game(ioc);
    std::atomic<clock_type::rep> start{0};
    const double cpuBefore = sys.cpu();
    std::thread server([&] {
        auto s = game.accept();
        readHandshake(s);
        const std::string chunk(size, 'd');
        start = clock_type::now().time_since_epoch().count();
        for (std::size_t sent = 0; sent < total; sent += size) asio::write(s, asio::buffer(chunk));
    });
    auto page = sys.open(ioc, game.port());
    std::size_t got = 0;
    while (got < total) {
        const auto n = page->receive();
        if (n == 0) break;
        got += n;
    }
    const auto end = clock_type::now();
    server.join();
    page->close();
    sys.finish();
    const clock_type::time_point begun{clock_type::duration(start.load())};
    return {static_cast<double>(got) / MiB / seconds(end - begun), sys.cpu() - cpuBefore};
}

struct latency {
    double p50 = 0, p99 = 0;  // microseconds
};

// A small message to an echo server and back, one at a time.
latency roundTrip(contender& sys, std::size_t rounds) {
    asio::io_context ioc;
    gameListener game(ioc);
    std::thread server([&] {
        auto s = game.accept();
        readHandshake(s);
        std::vector<char> buffer(64 * KiB);
        boost::system::error_code ec;
        for (;;) {
            const auto n = s.read_some(asio::buffer(buffer), ec);
            if (ec) return;
            asio::write(s, asio::buffer(buffer.data(), n), ec);
        }
    });
    auto page = sys.open(ioc, game.port());
    const std::string message(32, 'r');
    std::vector<double> times;
    times.reserve(rounds);
    for (std::size_t i = 0; i < rounds + rounds / 10; ++i) {  // the first tenth warms up
        const auto start = clock_type::now();
        page->send(message.data(), message.size());
        for (std::size_t got = 0; got < message.size();) got += page->receive();
        if (i >= rounds / 10) times.push_back(seconds(clock_type::now() - start) * 1e6);
    }
    page->close();
    server.join();
    sys.finish();
    std::sort(times.begin(), times.end());
    return {times[times.size() / 2], times[times.size() * 99 / 100]};
}

// `count` relays at once, each sending total / count bytes in messages of `size`.
throughput concurrent(contender& sys, std::size_t count, std::size_t size, std::size_t total) {
    asio::io_context ioc;
    std::vector<std::unique_ptr<gameListener>> games;
    std::vector<std::unique_ptr<pageLink>> pages;
    std::vector<clock_type::time_point> ends(count);
    std::vector<std::thread> servers;
    const std::size_t share = total / count / size * size;
    const double cpuBefore = sys.cpu();
    for (std::size_t i = 0; i < count; ++i) {
        games.push_back(std::make_unique<gameListener>(ioc));
        servers.emplace_back([&, i] { ends[i] = sink(games[i]->accept(), share); });
        pages.push_back(sys.open(ioc, games[i]->port()));
    }
    std::vector<std::thread> senders;
    const std::string message(size, 'c');
    const auto start = clock_type::now();
    for (auto& page : pages)
        senders.emplace_back([&, p = page.get()] {
            for (std::size_t sent = 0; sent < share; sent += size) p->send(message.data(), size);
        });
    for (auto& t : senders) t.join();
    for (auto& t : servers) t.join();
    for (auto& page : pages) page->close();
    sys.finish();
    const auto end = *std::max_element(ends.begin(), ends.end());
    return {static_cast<double>(share * count) / MiB / seconds(end - start), sys.cpu() - cpuBefore};
}

// Resident memory of the relaying side with `count` open relays that have
// each carried one 64 KiB message both ways.
double residentWithOpen(contender& sys, std::size_t count, const std::function<double()>& resident) {
    asio::io_context ioc;
    std::vector<std::unique_ptr<gameListener>> games;
    std::vector<tcp::socket> servers;
    std::vector<std::unique_ptr<pageLink>> pages;
    const std::string chunk(64 * KiB, 'm');
    for (std::size_t i = 0; i < count; ++i) {
        games.push_back(std::make_unique<gameListener>(ioc));
        pages.push_back(sys.open(ioc, games[i]->port()));
        servers.push_back(games[i]->accept());
        readHandshake(servers.back());
        pages.back()->send(chunk.data(), chunk.size());
        std::string got(chunk.size(), '\0');
        asio::read(servers.back(), asio::buffer(got));
        asio::write(servers.back(), asio::buffer(chunk));
        for (std::size_t n = 0; n < chunk.size();) n += pages.back()->receive();
    }
    const double mib = resident();
    for (auto& page : pages) page->close();
    for (auto& s : servers) s.close();
    sys.finish();
    return mib;
}

void row(const char* what, const char* unit, double relay, double socat, const char* target) {
    std::printf("%-42s %10.1f %10.1f %8.2f  %s\n", (std::string(what) + " (" + unit + ")").c_str(), relay, socat,
                relay / socat, target);
}

}  // namespace

int main(int argc, char** argv) {
    const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
    const auto amount = [&](std::size_t bytes) {
        return std::max<std::size_t>(1, static_cast<std::size_t>(static_cast<double>(bytes) * scale / MiB)) * MiB;
    };

    const process bridgeProcess = startBridge();  // before any thread exists here
    contender relay{"relay",
                    [&](asio::io_context& ioc, unsigned short gamePort) -> std::unique_ptr<pageLink> {
                        return std::make_unique<webSocketLink>(ioc, bridgeProcess.port, gamePort);
                    },
                    [&] { return cpuSeconds(bridgeProcess.pid); }, [] {}};

    // One socat process per connection; its CPU time is collected as it ends.
    std::vector<pid_t> socats;
    double socatCpu = 0;
    contender socat{"socat",
                    [&](asio::io_context& ioc, unsigned short gamePort) -> std::unique_ptr<pageLink> {
                        tcp::acceptor front(ioc, {loopback, 0});
                        tcp::socket page(ioc);
                        page.connect(front.local_endpoint());
                        auto accepted = front.accept();
                        socats.push_back(startSocat(accepted, gamePort));
                        return std::make_unique<tcpLink>(std::move(page));
                    },
                    [&] { return socatCpu; },
                    [&] {
                        for (pid_t pid : socats) socatCpu += reap(pid);
                        socats.clear();
                    }};
    const auto socatResident = [&] {
        double sum = 0;
        for (pid_t pid : socats) sum += residentMiB(pid);
        return sum;
    };

    const std::size_t bulk = amount(1 * GiB), small = amount(128 * MiB);
    const std::size_t rounds = std::max<std::size_t>(1000, static_cast<std::size_t>(20000 * scale));
    std::printf("relay (bridge process, %u threads) and socat (default options) on loopback; %zu MiB per bulk run\n",
                bridgeThreads(), bulk / MiB);
    std::printf("%-42s %10s %10s %8s  %s\n", "", "relay", "socat", "ratio", "target");

    // Each figure is the best of three runs: the machine is shared, and noise only ever slows.
    const auto best = [](auto run) {
        auto a = run(), b = run(), c = run();
        return std::max({a, b, c},
                        [](const throughput& x, const throughput& y) { return x.mibPerSecond < y.mibPerSecond; });
    };
    const auto up64r = best([&] { return upstream(relay, 64 * KiB, bulk); });
    const auto up64s = best([&] { return upstream(socat, 64 * KiB, bulk); });
    row("page->server, 64 KiB messages", "MiB/s", up64r.mibPerSecond, up64s.mibPerSecond, ">= 1.0");
    const auto down64r = best([&] { return downstream(relay, 64 * KiB, bulk); });
    const auto down64s = best([&] { return downstream(socat, 64 * KiB, bulk); });
    row("server->page, 64 KiB reads", "MiB/s", down64r.mibPerSecond, down64s.mibPerSecond, ">= 1.0");
    const auto up1r = best([&] { return upstream(relay, 1 * KiB, small); });
    const auto up1s = best([&] { return upstream(socat, 1 * KiB, small); });
    row("page->server, 1 KiB messages", "MiB/s", up1r.mibPerSecond, up1s.mibPerSecond, ">= 0.6");
    // The floor under that figure: the relay must write each message on its own with TCP_NODELAY,
    // so no relay can beat the same writes made straight to the game server.
    contender direct{"direct",
                     [](asio::io_context& ioc, unsigned short gamePort) -> std::unique_ptr<pageLink> {
                         tcp::socket page(ioc);
                         page.connect({loopback, gamePort});
                         return std::make_unique<tcpLink>(std::move(page));
                     },
                     [] { return 0.0; }, [] {}};
    const auto up1d = best([&] { return upstream(direct, 1 * KiB, small); });
    std::printf("(the same 1 KiB writes straight to the game server with TCP_NODELAY, no relay: %.1f MiB/s)\n",
                up1d.mibPerSecond);

    const auto rttr = roundTrip(relay, rounds);
    const auto rtts = roundTrip(socat, rounds);
    row("round trip of 32 bytes via echo, p50", "us", rttr.p50, rtts.p50, "<= 1.0");
    row("round trip of 32 bytes via echo, p99", "us", rttr.p99, rtts.p99, "");

    const auto manyr = best([&] { return concurrent(relay, quayline::maxRelays, 64 * KiB, bulk); });
    const auto manys = best([&] { return concurrent(socat, quayline::maxRelays, 64 * KiB, bulk); });
    row("32 relays at once, 64 KiB messages", "MiB/s", manyr.mibPerSecond, manys.mibPerSecond, ">= 1.0");

    const double gib = 2.0 * static_cast<double>(bulk) / GiB;
    row("CPU per GiB, 64 KiB both ways", "s/GiB", (up64r.cpuSeconds + down64r.cpuSeconds) / gib,
        (up64s.cpuSeconds + down64s.cpuSeconds) / gib, "<= 1.2");

    const double idle = residentMiB(bridgeProcess.pid);
    const double memr = residentWithOpen(relay, quayline::maxRelays, [&] { return residentMiB(bridgeProcess.pid); });
    const double mems = residentWithOpen(socat, quayline::maxRelays, socatResident);
    row("resident memory, 32 open relays", "MiB", memr, mems, "relay <= 12 MiB");
    std::printf("(the bridge process held %.1f MiB before any relay)\n", idle);

    kill(bridgeProcess.pid, SIGTERM);
    waitpid(bridgeProcess.pid, nullptr, 0);
    return 0;
}
