// The relay against socat, side by side, on loopback: the same bytes between
// the same kind of endpoints. The bridge runs in a child process of its own
// (the library, served as start-up serves it, with a `resolve` that allows
// this benchmark's loopback game servers), so that its CPU time and resident
// memory are measured apart from the clients and game servers here. socat is
// Debian's, with its default options, one process per connection.
//
// Every figure is the median of several repetitions, the relay's and socat's
// run in turn within each, so that both see the same moments of a shared
// machine; the ratio column is the median of the repetitions' ratios and its
// range their lowest and highest. System calls are counted per process from
// the raw_syscalls:sys_enter tracepoint (needs root; "-" otherwise).
//
//   relay_bench [scale] [repetitions]    scale multiplies the amount of data (default 1);
//                                        repetitions per figure (default 5)
#include "bridge_child.hpp"
#include "proc_stats.hpp"
#include "relay/service.hpp"
#include "tcp_segments.hpp"
#include "syscall_counter.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <linux/perf_event.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using clock_type = std::chrono::steady_clock;
using namespace quayline::bench;

constexpr std::size_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;
const auto loopback = asio::ip::make_address_v4("127.0.0.1");

// The first bytes of every connection, relay or socat: a valid handshake packet.
const std::string handshake{"\x10\x00\xfb\x05\x09localhost\x63\xdd\x02", 17};

double seconds(clock_type::duration d) { return std::chrono::duration<double>(d).count(); }

// ---- socat ---------------------------------------------------------------------------------

// socat relaying one page connection, accepted here and handed over as its
// fd 3, to the game server at `target`. Its system calls are counted from its exec on.
pid_t startSocat(tcp::socket& accepted, unsigned short target, syscallCounter& syscalls) {
    int watched[2];
    if (pipe(watched) != 0) std::exit(1);
    const pid_t pid = fork();
    if (pid == 0) {
        char go;  // the counter is set up
        if (read(watched[0], &go, 1) != 1) std::_Exit(1);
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
    syscalls.watch(pid, true);
    if (write(watched[1], "g", 1) != 1) std::exit(1);
    close(watched[0]);
    close(watched[1]);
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
    virtual std::uint64_t nativeSocket() = 0;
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
    std::uint64_t nativeSocket() override { return ws_.next_layer().native_handle(); }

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
    std::uint64_t nativeSocket() override { return socket_.native_handle(); }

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
    std::function<double()> cpu;       // CPU seconds used so far by the relaying side
    std::function<double()> syscalls;  // system calls made so far by the relaying side
    std::function<void()> finish;      // after each connection has ended
};

struct throughput {
    double mibPerSecond = 0;
    double cpuSeconds = 0;
    double syscalls = 0;
    double pageSegments = 0;  // data segments the page's socket sent (upstream only)
};

// Page to server: `total` bytes in messages of `size`, each its own write.
throughput upstream(contender& sys, std::size_t size, std::size_t total) {
    asio::io_context ioc;
    gameListener game(ioc);
    clock_type::time_point end;
    const double cpuBefore = sys.cpu(), syscallsBefore = sys.syscalls();
    std::thread server([&] { end = sink(game.accept(), total); });
    auto page = sys.open(ioc, game.port());
    const std::string message(size, 'u');
    const auto start = clock_type::now();
    for (std::size_t sent = 0; sent < total; sent += size) page->send(message.data(), size);
    server.join();
    const auto pageSegments = quayline::measure::dataSegmentsOut(page->nativeSocket());
    page->close();
    sys.finish();
    return {static_cast<double>(total) / MiB / seconds(end - start), sys.cpu() - cpuBefore,
            sys.syscalls() - syscallsBefore, pageSegments ? *pageSegments : std::nan("")};
}

// Server to page: the game server writes `total` bytes in writes of `size`.
throughput downstream(contender& sys, std::size_t size, std::size_t total) {
    asio::io_context ioc;
    gameListener game(ioc);
    std::atomic<clock_type::rep> start{0};
    const double cpuBefore = sys.cpu(), syscallsBefore = sys.syscalls();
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
    return {static_cast<double>(got) / MiB / seconds(end - begun), sys.cpu() - cpuBefore,
            sys.syscalls() - syscallsBefore};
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
    const double cpuBefore = sys.cpu(), syscallsBefore = sys.syscalls();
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
    return {static_cast<double>(share * count) / MiB / seconds(end - start), sys.cpu() - cpuBefore,
            sys.syscalls() - syscallsBefore};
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

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One figure of the relay's and socat's, repetition by repetition.
struct series {
    std::vector<double> relay, socat;
};

// The relay's and socat's medians, the median of the repetitions' ratios and their range.
void row(const std::string& what, const char* unit, const series& s, const char* target) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < s.relay.size(); ++i) ratios.push_back(s.relay[i] / s.socat[i]);
    const double relay = median(s.relay), socat = median(s.socat);
    const auto label = what + " (" + unit + ")";
    if (std::isnan(relay) || std::isnan(socat)) {
        std::printf("%-48s %9s %9s %6s %13s  %s\n", label.c_str(), "-", "-", "-", "", target);
        return;
    }
    const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
    char range[32];  // rounded as the ratio is, so that the ratio lies within it
    std::snprintf(range, sizeof range, "(%.2f-%.2f)", *low, *high);
    std::printf("%-48s %9.1f %9.1f %6.2f %13s  %s\n", label.c_str(), relay, socat, median(ratios), range, target);
}

// Relay and socat, measured in turn, `repetitions` times.
struct runs {
    std::vector<throughput> relay, socat;

    series of(const std::function<double(const throughput&)>& figure) const {
        series s;
        for (const auto& t : relay) s.relay.push_back(figure(t));
        for (const auto& t : socat) s.socat.push_back(figure(t));
        return s;
    }
    series mibPerSecond() const {
        return of([](const throughput& t) { return t.mibPerSecond; });
    }
    series cpuPerGiB(std::size_t bytes) const {
        return of([=](const throughput& t) { return t.cpuSeconds / (static_cast<double>(bytes) / GiB); });
    }
    series syscallsPerMiB(std::size_t bytes) const {
        return of([=](const throughput& t) { return t.syscalls / (static_cast<double>(bytes) / MiB); });
    }
    series pageSegmentsPerMiB(std::size_t bytes) const {
        return of([=](const throughput& t) { return t.pageSegments / (static_cast<double>(bytes) / MiB); });
    }
};

}  // namespace

int main(int argc, char** argv) {
    const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
    const int repetitions = std::max(1, argc > 2 ? std::atoi(argv[2]) : 5);
    const auto amount = [&](std::size_t bytes) {
        return std::max<std::size_t>(1, static_cast<std::size_t>(static_cast<double>(bytes) * scale / MiB)) * MiB;
    };

    // Before any thread exists here.
    const auto bridgeProcess = startBridge([] {}, [](std::exception_ptr, boost::system::error_code) {});
    syscallCounter bridgeSyscalls;
    contender relay{"relay",
                    [&](asio::io_context& ioc, unsigned short gamePort) -> std::unique_ptr<pageLink> {
                        auto link = std::make_unique<webSocketLink>(ioc, bridgeProcess.port, gamePort);
                        bridgeSyscalls.watchProcess(bridgeProcess.pid);  // its threads are all up by now
                        return link;
                    },
                    [&] { return cpuSeconds(bridgeProcess.pid); }, [&] { return bridgeSyscalls.total(); }, [] {}};

    // One socat process per connection; its CPU time is collected as it ends.
    std::vector<pid_t> socats;
    double socatCpu = 0;
    syscallCounter socatSyscalls;
    contender socat{"socat",
                    [&](asio::io_context& ioc, unsigned short gamePort) -> std::unique_ptr<pageLink> {
                        tcp::acceptor front(ioc, {loopback, 0});
                        tcp::socket page(ioc);
                        page.connect(front.local_endpoint());
                        auto accepted = front.accept();
                        socats.push_back(startSocat(accepted, gamePort, socatSyscalls));
                        return std::make_unique<tcpLink>(std::move(page));
                    },
                    [&] { return socatCpu; }, [&] { return socatSyscalls.total(); },
                    [&] {
                        for (pid_t pid : socats) {
                            socatCpu += reap(pid);
                            socatSyscalls.release(pid);
                        }
                        socats.clear();
                    }};
    const auto socatResident = [&] {
        double sum = 0;
        for (pid_t pid : socats) sum += residentMiB(pid);
        return sum;
    };

    const std::size_t bulk = amount(1 * GiB), small = amount(128 * MiB);
    const std::size_t rounds = std::max<std::size_t>(1000, static_cast<std::size_t>(20000 * scale));
    std::printf(
        "relay (bridge process, %u threads) and socat (default options) on loopback, %u cores;\n"
        "%zu MiB per bulk run, %zu MiB per 1 KiB run; medians of %d repetitions, ratio range in ()\n",
        bridgeThreads(), std::thread::hardware_concurrency(), bulk / MiB, small / MiB, repetitions);
    if (!bridgeSyscalls.available()) std::printf("(system calls are not counted: tracing needs root)\n");
    std::printf("%-48s %9s %9s %6s %13s  %s\n", "", "relay", "socat", "ratio", "range", "target");

    const auto measure = [&](const std::function<throughput(contender&)>& run) {
        runs r;
        for (int i = 0; i < repetitions; ++i) {
            r.relay.push_back(run(relay));
            r.socat.push_back(run(socat));
        }
        return r;
    };

    const auto up64 = measure([&](contender& c) { return upstream(c, 64 * KiB, bulk); });
    row("page->game, 64 KiB messages", "MiB/s", up64.mibPerSecond(), ">= 1.0");
    const auto down64 = measure([&](contender& c) { return downstream(c, 64 * KiB, bulk); });
    row("game->page, 64 KiB writes", "MiB/s", down64.mibPerSecond(), ">= 1.0");
    const auto up1 = measure([&](contender& c) { return upstream(c, 1 * KiB, small); });
    row("page->game, 1 KiB messages", "MiB/s", up1.mibPerSecond(), ">= 0.6");
    const auto down1 = measure([&](contender& c) { return downstream(c, 1 * KiB, small); });
    row("game->page, 1 KiB writes", "MiB/s", down1.mibPerSecond(), "");

    series rtt50, rtt99;
    for (int i = 0; i < repetitions; ++i) {
        const auto r = roundTrip(relay, rounds);
        const auto s = roundTrip(socat, rounds);
        rtt50.relay.push_back(r.p50);
        rtt50.socat.push_back(s.p50);
        rtt99.relay.push_back(r.p99);
        rtt99.socat.push_back(s.p99);
    }
    row("round trip of 32 bytes via echo, p50", "us", rtt50, "<= 1.0");
    row("round trip of 32 bytes via echo, p99", "us", rtt99, "");

    const auto many = measure([&](contender& c) { return concurrent(c, quayline::maxRelays, 64 * KiB, bulk); });
    row("32 relays at once, 64 KiB messages", "MiB/s", many.mibPerSecond(), ">= 1.0");

    auto cpu64 = up64.cpuPerGiB(2 * bulk);
    const auto cpuDown64 = down64.cpuPerGiB(2 * bulk);
    for (std::size_t i = 0; i < cpu64.relay.size(); ++i) {
        cpu64.relay[i] += cpuDown64.relay[i];
        cpu64.socat[i] += cpuDown64.socat[i];
    }
    row("CPU per GiB, 64 KiB both ways", "s/GiB", cpu64, "<= 1.2");
    row("CPU per GiB, page->game 1 KiB messages", "s/GiB", up1.cpuPerGiB(small), "<= 1.5");
    row("CPU per GiB, game->page 1 KiB writes", "s/GiB", down1.cpuPerGiB(small), "");
    row("CPU per GiB, 32 relays", "s/GiB", many.cpuPerGiB(bulk), "");

    row("system calls, page->game 64 KiB", "per MiB", up64.syscallsPerMiB(bulk), "");
    row("system calls, game->page 64 KiB", "per MiB", down64.syscallsPerMiB(bulk), "");
    row("system calls, page->game 1 KiB", "per MiB", up1.syscallsPerMiB(small), "");
    row("system calls, game->page 1 KiB", "per MiB", down1.syscallsPerMiB(small), "");
    row("system calls, 32 relays", "per MiB", many.syscallsPerMiB(bulk), "");
    // Where the relaying side keeps up, each of the page's writes leaves as a segment of its own;
    // where it falls behind and its receive window fills, the page's system joins the writes
    // that wait, and sending becomes cheaper for the page.
    row("page's segments sent, page->game 1 KiB", "per MiB", up1.pageSegmentsPerMiB(small), "");

    // The floor under a relay that writes each page message on its own: the same 1 KiB writes
    // made straight to the game server with TCP_NODELAY.
    contender direct{"direct",
                     [](asio::io_context& ioc, unsigned short gamePort) -> std::unique_ptr<pageLink> {
                         tcp::socket page(ioc);
                         page.connect({loopback, gamePort});
                         return std::make_unique<tcpLink>(std::move(page));
                     },
                     [] { return 0.0; }, [] { return 0.0; }, [] {}};
    std::vector<double> up1direct;
    for (int i = 0; i < repetitions; ++i) up1direct.push_back(upstream(direct, 1 * KiB, small).mibPerSecond);
    std::printf("(1 KiB writes with TCP_NODELAY straight to the game server, no relay: %.1f MiB/s)\n",
                median(up1direct));

    const double idle = residentMiB(bridgeProcess.pid);
    const double memr = residentWithOpen(relay, quayline::maxRelays, [&] { return residentMiB(bridgeProcess.pid); });
    const double mems = residentWithOpen(socat, quayline::maxRelays, socatResident);
    row("resident memory, 32 open relays", "MiB", {{memr}, {mems}}, "relay <= 12 MiB");
    std::printf("(the bridge process held %.1f MiB before any relay)\n", idle);

    kill(bridgeProcess.pid, SIGTERM);
    waitpid(bridgeProcess.pid, nullptr, 0);
    return 0;
}
