// Relays on a real network path at game pace. The pages and the relaying
// programs run in a "player" network namespace; the game servers in an
// "internet" namespace, reached over a veth pair at a public address, off the
// player's own network (which the bridge's address policy refuses). The
// bridge (the library served as start-up serves it, with the real resolver and
// dialer; with as many event loops as start-up runs, and with one) runs beside
// socat (Debian's, default options, one process per connection, the page
// speaking TCP to it), Debian's websockify (one process per connection), a
// Node relay on npm `ws` (bench/veth/relay.mjs, one event loop for every
// relay) and, as a deliberately poor stand-in that shows each figure moves,
// the same Node relay made to poll every 5 ms. Pages connect straight to the
// game servers for the latency floor.
//
//   idle      32 relays open, nothing moving; and the same programs with none open:
//             context switches, system calls and CPU time a second
//   paced     32 relays; each page sends 20 messages a second of 40-120 bytes, each
//             game server 20 bursts a second of 10 packets of 30-200 bytes and one
//             packet of 16 KiB a second, each relay with its own phase and jitter;
//             every packet is checked for its bytes and its order
//   download  32 relays, each game server writing as fast as its relay takes it
//
// What a relaying program costs is read from /proc for every thread of its
// processes (CPU time from schedstat, voluntary and involuntary context
// switches from status) and its system calls are counted from the
// raw_syscalls:sys_enter tracepoint. Every figure is the median of the
// repetitions with the lowest and highest in (); the contenders run in turn
// within each repetition. Needs root: namespaces and system-call counting.
//
//   veth_bench [idle] [paced] [download]       default: all three
//   QUAYLINE_BENCH_REPETITIONS (5), QUAYLINE_BENCH_IDLE_SECONDS (30),
//   QUAYLINE_BENCH_IDLE_SETTLE_SECONDS (11: from the relays' opening to the idle window),
//   QUAYLINE_BENCH_PACED_SECONDS (20), QUAYLINE_BENCH_DOWNLOAD_MIB (2048)
#include "bridge_child.hpp"
#include "relay/service.hpp"
#include "syscall_counter.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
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
using namespace std::chrono_literals;
using namespace quayline::bench;
constexpr auto tupled = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t KiB = 1024, MiB = 1024 * KiB;
constexpr int relays = quayline::maxRelays;
const auto loopback = asio::ip::make_address_v4("127.0.0.1");
// The game servers' address: public, so that the policy lets it through, and
// reached only over the veth pair, inside the namespaces made here.
const auto gameAddress = asio::ip::make_address_v4("11.0.0.10");
constexpr char playerAddress[] = "192.168.77.2/24", routerAddress[] = "192.168.77.1";

// The first bytes of every connection: a valid handshake packet.
const std::string handshake{"\x10\x00\xfb\x05\x09localhost\x63\xdd\x02", 17};

double envNumber(const char* name, double fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::atof(text) : fallback;
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// ---- the two namespaces --------------------------------------------------------------------

void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "veth_bench: failed: %s\n", command.c_str());
        std::exit(1);
    }
}

// "player" holds the pages and the relays, "internet" the game servers; the player's side has
// its own /24 and a default route through the other end of the veth pair.
class namespaces {
public:
    namespaces() {
        const auto id = std::to_string(getpid());
        player_ = "qlbench-player-" + id;
        internet_ = "qlbench-internet-" + id;
        run("ip netns add " + player_ + " && ip netns add " + internet_);
        const std::string p = "ip -n " + player_ + " ", i = "ip -n " + internet_ + " ";
        run("ip link add qlp" + id + " netns " + player_ + " type veth peer name qli" + id + " netns " + internet_);
        run(p + "link set lo up && " + p + "link set qlp" + id + " up && " + p + "addr add " + playerAddress +
            " dev qlp" + id + " && " + p + "route add default via " + routerAddress);
        run(i + "link set lo up && " + i + "link set qli" + id + " up && " + i + "addr add " + routerAddress +
            "/24 dev qli" + id + " && " + i + "addr add " + gameAddress.to_string() + "/32 dev lo");
        playerFd_ = open(("/run/netns/" + player_).c_str(), O_RDONLY | O_CLOEXEC);
        internetFd_ = open(("/run/netns/" + internet_).c_str(), O_RDONLY | O_CLOEXEC);
        if (playerFd_ < 0 || internetFd_ < 0) std::exit(1);
    }
    ~namespaces() {
        close(playerFd_);
        close(internetFd_);
        std::system(("ip netns del " + player_ + "; ip netns del " + internet_).c_str());
    }
    namespaces(const namespaces&) = delete;
    namespaces& operator=(const namespaces&) = delete;

    // The calling thread, and what it starts from now on, joins the player's network.
    void enterPlayer() const {
        if (setns(playerFd_, CLONE_NEWNET) != 0) std::exit(1);
    }
    // A listening socket in the internet's network; the calling thread stays in the player's.
    tcp::acceptor gameListener(asio::io_context& ioc) const {
        if (setns(internetFd_, CLONE_NEWNET) != 0) std::exit(1);
        tcp::acceptor acceptor(ioc, {gameAddress, 0});
        enterPlayer();
        return acceptor;
    }

private:
    std::string player_, internet_;
    int playerFd_ = -1, internetFd_ = -1;
};

// ---- what a relaying program costs ---------------------------------------------------------

struct usage {
    double cpuSeconds = 0, switches = 0, syscalls = 0;
};

usage operator-(const usage& a, const usage& b) {
    return {a.cpuSeconds - b.cpuSeconds, a.switches - b.switches, a.syscalls - b.syscalls};
}

// Every thread of `pids` now; the counter starts watching those it did not watch yet.
usage sample(const std::vector<pid_t>& pids, syscallCounter& counter) {
    usage u;
    for (pid_t pid : pids) {
        counter.watchProcess(pid);
        std::error_code ec;
        for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
            std::ifstream schedstat(task.path() / "schedstat");
            double ns = 0;
            if (schedstat >> ns) u.cpuSeconds += ns / 1e9;
            std::ifstream status(task.path() / "status");
            for (std::string line; std::getline(status, line);)
                if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
                    u.switches += std::stod(line.substr(line.find(':') + 1));
        }
    }
    u.syscalls = counter.total();
    return u;
}

// ---- pages ---------------------------------------------------------------------------------

// The page's end of a relay: a WebSocket (one message per send) or, in front of socat or
// straight to the game server, a TCP connection.
class page {
public:
    // A WebSocket to `port` on loopback, asking for `target`.
    page(asio::io_context& ioc, unsigned short port, const std::string& target) : ws_(std::in_place, ioc) {
        ws_->next_layer().connect({loopback, port});
        ws_->next_layer().set_option(tcp::no_delay(true));
        ws_->set_option(websocket::stream_base::decorator(
            [](websocket::request_type& req) { req.set(beast::http::field::origin, benchOrigin); }));
        ws_->handshake("127.0.0.1:25580", target);
        ws_->binary(true);
        ws_->auto_fragment(false);
        ws_->write_buffer_bytes(64 * KiB);  // a browser masks and sends a message as one frame
        ws_->read_message_max(0);
        sendNow(asio::buffer(handshake));
    }
    explicit page(tcp::socket connected) : tcp_(std::move(connected)) {
        tcp_->set_option(tcp::no_delay(true));
        sendNow(asio::buffer(handshake));
    }

    void sendNow(asio::const_buffer bytes) {
        if (ws_) ws_->write(bytes);
        else asio::write(*tcp_, bytes);
    }
    // Appends what arrives next to `into`; false at the end.
    bool receiveNow(std::vector<unsigned char>& into) {
        boost::system::error_code ec;
        std::size_t n = 0;
        if (ws_) {
            buffer_.clear();
            n = ws_->read(buffer_, ec);
            const auto* data = static_cast<const unsigned char*>(buffer_.data().data());
            into.insert(into.end(), data, data + buffer_.size());
        } else {
            const auto old = into.size();
            into.resize(old + 64 * KiB);
            n = tcp_->read_some(asio::buffer(into.data() + old, 64 * KiB), ec);
            into.resize(old + (ec ? 0 : n));
        }
        return !ec && n > 0;
    }
    asio::awaitable<bool> send(asio::const_buffer bytes) {
        if (ws_) {
            auto [ec, n] = co_await ws_->async_write(bytes, tupled);
            co_return !ec;
        }
        auto [ec, n] = co_await asio::async_write(*tcp_, bytes, tupled);
        co_return !ec;
    }
    asio::awaitable<bool> receive(std::vector<unsigned char>& into) {
        if (ws_) {
            buffer_.clear();
            auto [ec, n] = co_await ws_->async_read(buffer_, tupled);
            const auto* data = static_cast<const unsigned char*>(buffer_.data().data());
            into.insert(into.end(), data, data + buffer_.size());
            co_return !ec && n > 0;
        }
        const auto old = into.size();
        into.resize(old + 64 * KiB);
        auto [ec, n] = co_await tcp_->async_read_some(asio::buffer(into.data() + old, 64 * KiB), tupled);
        into.resize(old + (ec ? 0 : n));
        co_return !ec && n > 0;
    }
    void close() {
        boost::system::error_code ec;
        auto& s = ws_ ? ws_->next_layer() : *tcp_;
        s.shutdown(tcp::socket::shutdown_both, ec);
        s.close(ec);
    }

private:
    std::optional<websocket::stream<tcp::socket>> ws_;
    std::optional<tcp::socket> tcp_;
    beast::flat_buffer buffer_;
};

// ---- the relaying programs -----------------------------------------------------------------

struct contender {
    std::string name;
    // Opens one page to the game server listening at `gamePort`, on `ioc`.
    std::function<std::unique_ptr<page>(asio::io_context& ioc, unsigned short gamePort)> open;
    std::function<std::vector<pid_t>()> processes;  // what relays, to be measured
    std::function<void()> finish;                   // after every page of a test has closed
};

std::string webSocketTarget(const std::string& path, unsigned short gamePort) {
    return path + "?h=" + gameAddress.to_string() + "&p=" + std::to_string(gamePort);
}

// The Node relay, listening on loopback in the player's network; POLL_MS makes it the poor one.
struct nodeRelay {
    pid_t pid = 0;
    unsigned short port = 0;
};

nodeRelay startNodeRelay(int pollMs) {
    int out[2];
    if (pipe(out) != 0) std::exit(1);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        closeInheritedFiles(-1);
        if (pollMs) setenv("POLL_MS", std::to_string(pollMs).c_str(), 1);
        execlp("node", "node", QUAYLINE_BENCH_DIR "/veth/relay.mjs", static_cast<char*>(nullptr));
        std::_Exit(127);
    }
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    if (!line.starts_with("port ")) {
        std::fprintf(stderr, "veth_bench: the Node relay did not start (npm ci in the repository's top folder?)\n");
        std::exit(1);
    }
    return {pid, static_cast<unsigned short>(std::stoi(line.substr(5)))};
}

// socat relaying one page connection, accepted here and handed over as its fd 3.
pid_t startSocat(tcp::socket& accepted, unsigned short gamePort) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = accepted.native_handle();
        if (fd != 3) dup2(fd, 3);
        closeInheritedFiles(3);
        if (!freopen("/dev/null", "w", stderr)) std::_Exit(1);
        const std::string connect = "TCP:" + gameAddress.to_string() + ":" + std::to_string(gamePort);
        execlp("socat", "socat", "FD:3", connect.c_str(), static_cast<char*>(nullptr));
        std::_Exit(127);
    }
    accepted.close();
    return pid;
}

// websockify relaying one page connection: Debian's, started for that page (as socat is) on a
// listening socket made here and handed over as its standard input, relaying one connection.
pid_t startWebsockify(tcp::acceptor& listening, unsigned short gamePort) {
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(listening.native_handle(), 0);
        closeInheritedFiles(-1);
        // Not freopen: closing stdout would write out what this process's buffer still holds.
        const int nowhere = open("/dev/null", O_WRONLY);
        if (nowhere < 0 || dup2(nowhere, 1) < 0 || dup2(nowhere, 2) < 0) std::_Exit(1);
        const std::string target = gameAddress.to_string() + ":" + std::to_string(gamePort);
        execlp("websockify", "websockify", "--inetd", "--run-once", target.c_str(), static_cast<char*>(nullptr));
        std::_Exit(127);
    }
    listening.close();
    return pid;
}

// ---- packets -------------------------------------------------------------------------------

// A packet: its length, its number in its direction and the moment it was sent, then bytes
// that follow from its number and its relay's salt, so that a byte lost, changed or moved
// shows.
constexpr std::size_t headerBytes = 16;

std::uint64_t nowNs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now().time_since_epoch()).count());
}

unsigned char patternByte(std::uint32_t seq, std::size_t i, unsigned salt) {
    return static_cast<unsigned char>(seq * 7 + i * 13 + salt);
}

void appendPacket(std::vector<unsigned char>& out, std::uint32_t seq, std::size_t size, unsigned salt) {
    const auto at = out.size();
    out.resize(at + size);
    const auto length = static_cast<std::uint32_t>(size);
    const auto sent = nowNs();
    std::memcpy(&out[at], &length, 4);
    std::memcpy(&out[at + 4], &seq, 4);
    std::memcpy(&out[at + 8], &sent, 8);
    for (std::size_t i = headerBytes; i < size; ++i) out[at + i] = patternByte(seq, i, salt);
}

// Takes packets out of a byte stream, however it was cut, checking each.
struct packetReader {
    unsigned salt = 0;
    std::vector<unsigned char> bytes;
    std::size_t start = 0;
    std::uint32_t next = 0;  // the number the next packet must carry
    bool corrupt = false;
    std::vector<double> latencies;  // microseconds

    void take() {
        for (;;) {
            if (bytes.size() - start < headerBytes) break;
            std::uint32_t length, seq;
            std::uint64_t sent;
            std::memcpy(&length, &bytes[start], 4);
            std::memcpy(&seq, &bytes[start + 4], 4);
            std::memcpy(&sent, &bytes[start + 8], 8);
            if (length < headerBytes || length > 64 * KiB || seq != next) {
                corrupt = true;
                return;
            }
            if (bytes.size() - start < length) break;
            for (std::size_t i = headerBytes; i < length; ++i)
                if (bytes[start + i] != patternByte(seq, i, salt)) corrupt = true;
            latencies.push_back(static_cast<double>(nowNs() - sent) / 1e3);
            ++next;
            start += length;
        }
        if (start > 0) {
            bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(start));
            start = 0;
        }
    }
};

// ---- the tests -----------------------------------------------------------------------------

// 32 pages, each with its game server's end accepted and past the handshake.
struct openRelays {
    std::vector<std::unique_ptr<page>> pages;
    std::vector<tcp::socket> servers;

    void close(contender& c) {
        for (auto& p : pages) p->close();
        for (auto& s : servers) s.close();
        pages.clear();
        servers.clear();
        c.finish();
    }
};

openRelays openAll(contender& c, const namespaces& ns, asio::io_context& pageLoop, asio::io_context& serverLoop,
                   int count) {
    openRelays open;
    auto listener = ns.gameListener(serverLoop);
    const auto port = listener.local_endpoint().port();
    for (int i = 0; i < count; ++i) {
        open.pages.push_back(c.open(pageLoop, port));
        open.servers.push_back(listener.accept());
        open.servers.back().set_option(tcp::no_delay(true));
        std::string got(handshake.size(), '\0');
        asio::read(open.servers.back(), asio::buffer(got));
        if (got != handshake) std::exit(1);
        // One byte back, so that both directions are known to be through.
        asio::write(open.servers.back(), asio::buffer("!", 1));
        std::vector<unsigned char> back;
        while (back.empty()) open.pages.back()->receiveNow(back);
    }
    return open;
}

struct idleFigures {
    double switchesPerSecond, syscallsPerSecond, cpuMicrosecondsPerSecond;
};

idleFigures idle(contender& c, const namespaces& ns, int count, double seconds, double settleSeconds) {
    asio::io_context pageLoop, serverLoop;
    auto open = openAll(c, ns, pageLoop, serverLoop, count);
    // A relay's first packet has 10 s to arrive. Its limit is cancelled when the packet is in,
    // but Asio leaves a cancelled timer's time in its loop's timerfd, which then rings once with
    // nothing to do: the window begins past that, at the relays' steady state.
    std::this_thread::sleep_for(count > 0 ? std::chrono::duration<double>(settleSeconds) : 2s);
    syscallCounter counter;
    const auto pids = c.processes();
    const auto before = sample(pids, counter);
    const auto start = clock_type::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const auto used = sample(pids, counter) - before;
    const double elapsed = std::chrono::duration<double>(clock_type::now() - start).count();
    open.close(c);
    return {used.switches / elapsed, used.syscalls / elapsed, used.cpuSeconds * 1e6 / elapsed};
}

struct pacedFigures {
    bool intact = true;
    double messages = 0;
    double cpuMsPer1000 = 0, switchesPerSecond = 0, syscallsPerMessage = 0;
    double upP50 = 0, downP50 = 0, upP99 = 0, downP99 = 0;  // microseconds
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return std::nan("");
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

pacedFigures paced(contender& c, const namespaces& ns, double seconds, unsigned seed) {
    asio::io_context pageLoop, serverLoop;
    auto open = openAll(c, ns, pageLoop, serverLoop, relays);
    const int ticks = static_cast<int>(seconds * 20);
    const int pageMessages = ticks, serverPackets = ticks * 10 + ticks / 20;
    std::vector<packetReader> up(relays), down(relays);  // at the game server, at the page
    std::atomic<bool> failed{false};
    const auto start = clock_type::now() + 100ms;

    for (int r = 0; r < relays; ++r) {
        up[r].salt = 2 * r;
        down[r].salt = 2 * r + 1;
        std::mt19937 random(seed * 1000 + r);
        const auto phase = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 49999)(random));
        const auto serverPhase = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 49999)(random));
        const int chunkTick = std::uniform_int_distribution<int>(0, 19)(random);
        auto* p = open.pages[r].get();
        auto* s = &open.servers[r];
        // The page: 20 messages a second, each 50 ms apart give or take 10 ms.
        asio::co_spawn(
            pageLoop,
            [&, p, r, phase, ownSeed = random()]() -> asio::awaitable<void> {
                std::mt19937 rng(ownSeed);
                asio::steady_timer timer(pageLoop);
                std::vector<unsigned char> message;
                for (int k = 0; k < pageMessages; ++k) {
                    const auto jitter =
                        std::chrono::microseconds(std::uniform_int_distribution<int>(-10000, 10000)(rng));
                    timer.expires_at(start + phase + k * 50ms + jitter);
                    co_await timer.async_wait(tupled);
                    message.clear();
                    appendPacket(message, static_cast<std::uint32_t>(k),
                                 std::uniform_int_distribution<std::size_t>(40, 120)(rng), up[r].salt);
                    auto sent = co_await p->send(asio::buffer(message));
                    if (!sent) {
                        failed = true;
                        co_return;
                    }
                }
            },
            asio::detached);
        // The page's reading: every packet of the game server's.
        asio::co_spawn(
            pageLoop,
            [&, p, r]() -> asio::awaitable<void> {
                while (static_cast<int>(down[r].next) < serverPackets && !down[r].corrupt) {
                    auto received = co_await p->receive(down[r].bytes);
                    if (!received) {
                        failed = true;
                        co_return;
                    }
                    down[r].take();
                }
            },
            asio::detached);
        // The game server: 20 bursts a second of 10 small packets, one of them a second with a
        // 16 KiB packet behind, each burst one write.
        asio::co_spawn(
            serverLoop,
            [&, s, r, serverPhase, chunkTick, ownSeed = random()]() -> asio::awaitable<void> {
                std::mt19937 rng(ownSeed);
                asio::steady_timer timer(serverLoop);
                std::vector<unsigned char> burst;
                std::uint32_t seq = 0;
                for (int k = 0; k < ticks; ++k) {
                    const auto jitter =
                        std::chrono::microseconds(std::uniform_int_distribution<int>(-10000, 10000)(rng));
                    timer.expires_at(start + serverPhase + k * 50ms + jitter);
                    co_await timer.async_wait(tupled);
                    burst.clear();
                    for (int i = 0; i < 10; ++i)
                        appendPacket(burst, seq++, std::uniform_int_distribution<std::size_t>(30, 200)(rng),
                                     down[r].salt);
                    if (k % 20 == chunkTick && k / 20 < ticks / 20) appendPacket(burst, seq++, 16 * KiB, down[r].salt);
                    auto [ec, n] = co_await asio::async_write(*s, asio::buffer(burst), tupled);
                    if (ec) {
                        failed = true;
                        co_return;
                    }
                }
            },
            asio::detached);
        // The game server's reading: every message of the page's.
        asio::co_spawn(
            serverLoop,
            [&, s, r]() -> asio::awaitable<void> {
                while (static_cast<int>(up[r].next) < pageMessages && !up[r].corrupt) {
                    const auto old = up[r].bytes.size();
                    up[r].bytes.resize(old + 64 * KiB);
                    auto [ec, n] =
                        co_await s->async_read_some(asio::buffer(up[r].bytes.data() + old, 64 * KiB), tupled);
                    up[r].bytes.resize(old + (ec ? 0 : n));
                    if (ec) {
                        failed = true;
                        co_return;
                    }
                    up[r].take();
                }
            },
            asio::detached);
    }

    syscallCounter counter;
    const auto pids = c.processes();
    const auto before = sample(pids, counter);
    const auto began = clock_type::now();
    std::jthread servers([&] { serverLoop.run(); });
    std::jthread pages([&] { pageLoop.run(); });
    // A relay that stalls must not hang the benchmark.
    const auto limit = start + std::chrono::duration<double>(seconds) + 30s;
    while ((!pageLoop.stopped() || !serverLoop.stopped()) && clock_type::now() < limit)
        std::this_thread::sleep_for(20ms);
    if (!pageLoop.stopped() || !serverLoop.stopped()) failed = true;
    pageLoop.stop();
    serverLoop.stop();
    servers.join();
    pages.join();
    const auto used = sample(pids, counter) - before;
    const double elapsed = std::chrono::duration<double>(clock_type::now() - began).count();

    pacedFigures f;
    std::vector<double> upTimes, downTimes;
    for (int r = 0; r < relays; ++r) {
        if (up[r].corrupt || down[r].corrupt || static_cast<int>(up[r].next) != pageMessages ||
            static_cast<int>(down[r].next) != serverPackets)
            f.intact = false;
        upTimes.insert(upTimes.end(), up[r].latencies.begin(), up[r].latencies.end());
        downTimes.insert(downTimes.end(), down[r].latencies.begin(), down[r].latencies.end());
    }
    if (failed) f.intact = false;
    f.messages = static_cast<double>(upTimes.size() + downTimes.size());
    f.cpuMsPer1000 = used.cpuSeconds * 1e3 / f.messages * 1000;
    f.switchesPerSecond = used.switches / elapsed;
    f.syscallsPerMessage = used.syscalls / f.messages;
    f.upP50 = percentile(upTimes, 0.5);
    f.downP50 = percentile(downTimes, 0.5);
    f.upP99 = percentile(upTimes, 0.99);
    f.downP99 = percentile(downTimes, 0.99);
    // The pages' sockets belong to pageLoop: close them before it goes.
    open.close(c);
    return f;
}

struct downloadFigures {
    double mibPerSecond = 0, cpuSecondsPerGiB = 0;
};

downloadFigures download(contender& c, const namespaces& ns, std::size_t total) {
    asio::io_context pageLoop, serverLoop;
    auto open = openAll(c, ns, pageLoop, serverLoop, relays);
    const std::size_t share = total / relays / (64 * KiB) * (64 * KiB);
    std::vector<clock_type::time_point> ends(relays);
    syscallCounter counter;
    const auto pids = c.processes();
    const auto before = sample(pids, counter);
    const auto start = clock_type::now();
    {
        std::vector<std::jthread> threads;
        for (int r = 0; r < relays; ++r) {
            threads.emplace_back([&, r] {
                const std::vector<unsigned char> chunk(64 * KiB, 'd');
                boost::system::error_code ec;
                for (std::size_t sent = 0; sent < share && !ec; sent += chunk.size())
                    asio::write(open.servers[r], asio::buffer(chunk), ec);
            });
            threads.emplace_back([&, r] {
                std::vector<unsigned char> got;
                std::size_t n = 0;
                while (n < share) {
                    got.clear();
                    if (!open.pages[r]->receiveNow(got)) break;
                    n += got.size();
                }
                ends[r] = clock_type::now();
            });
        }
    }
    const auto used = sample(pids, counter) - before;
    const auto end = *std::max_element(ends.begin(), ends.end());
    open.close(c);
    const double bytes = static_cast<double>(share) * relays;
    return {bytes / MiB / std::chrono::duration<double>(end - start).count(), used.cpuSeconds / (bytes / (1024 * MiB))};
}

// ---- tables --------------------------------------------------------------------------------

std::string figure(std::vector<double> v, const char* format) {
    if (v.empty() || std::any_of(v.begin(), v.end(), [](double x) { return std::isnan(x); })) return "-";
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    char text[128], a[32], b[32], m[32];
    std::snprintf(m, sizeof m, format, median);
    std::snprintf(a, sizeof a, format, v.front());
    std::snprintf(b, sizeof b, format, v.back());
    std::snprintf(text, sizeof text, "%s (%s-%s)", m, a, b);
    return text;
}

void columns(const std::vector<std::string>& cells) {
    std::printf("%-34s", cells[0].c_str());
    for (std::size_t i = 1; i < cells.size(); ++i) std::printf(" %26s", cells[i].c_str());
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (geteuid() != 0) {
        std::printf("veth_bench: skipped: making network namespaces needs root\n");
        return 0;
    }
    std::vector<std::string> tests(argv + 1, argv + argc);
    if (tests.empty()) tests = {"idle", "paced", "download"};
    const auto wanted = [&](const char* t) { return std::find(tests.begin(), tests.end(), t) != tests.end(); };
    const int repetitions = std::max(1, static_cast<int>(envNumber("QUAYLINE_BENCH_REPETITIONS", 5)));
    const double idleSeconds = envNumber("QUAYLINE_BENCH_IDLE_SECONDS", 30);
    const double settleSeconds = envNumber("QUAYLINE_BENCH_IDLE_SETTLE_SECONDS", 11);
    const double pacedSeconds = std::max(1.0, envNumber("QUAYLINE_BENCH_PACED_SECONDS", 20));
    const auto downloadBytes = static_cast<std::size_t>(envNumber("QUAYLINE_BENCH_DOWNLOAD_MIB", 2048) * MiB);
    signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it comes, when written to a file too

    namespaces ns;
    ns.enterPlayer();  // before any child or thread, which all belong to the player's network

    const auto bridge =
        startBridge([] {}, [](std::exception_ptr, boost::system::error_code) {}, quayline::resolveDestination);
    const auto oneLoop =
        startBridge([] {}, [](std::exception_ptr, boost::system::error_code) {}, quayline::resolveDestination, 1);
    const auto node = startNodeRelay(0);
    const auto poor = startNodeRelay(5);

    std::vector<pid_t> socats;
    std::vector<contender> contenders;
    contenders.push_back({"bridge",
                          [&](asio::io_context& ioc, unsigned short gamePort) {
                              return std::make_unique<page>(ioc, bridge.port,
                                                            webSocketTarget("/ws", gamePort) + "&token=" + benchToken);
                          },
                          [&] { return std::vector<pid_t>{bridge.pid}; }, [] {}});
    contenders.push_back({"bridge, 1 event loop",
                          [&](asio::io_context& ioc, unsigned short gamePort) {
                              return std::make_unique<page>(ioc, oneLoop.port,
                                                            webSocketTarget("/ws", gamePort) + "&token=" + benchToken);
                          },
                          [&] { return std::vector<pid_t>{oneLoop.pid}; }, [] {}});
    contenders.push_back({"socat",
                          [&](asio::io_context& ioc, unsigned short gamePort) {
                              tcp::acceptor front(ioc, {loopback, 0});
                              tcp::socket pageSide(ioc);
                              pageSide.connect(front.local_endpoint());
                              auto accepted = front.accept();
                              socats.push_back(startSocat(accepted, gamePort));
                              return std::make_unique<page>(std::move(pageSide));
                          },
                          [&] { return socats; },
                          [&] {
                              for (pid_t pid : socats) waitpid(pid, nullptr, 0);
                              socats.clear();
                          }});
    std::vector<pid_t> websockifys;
    contenders.push_back({"websockify",
                          [&](asio::io_context& ioc, unsigned short gamePort) {
                              tcp::acceptor listening(ioc, {loopback, 0});
                              const auto port = listening.local_endpoint().port();
                              websockifys.push_back(startWebsockify(listening, gamePort));
                              return std::make_unique<page>(ioc, port, "/");
                          },
                          [&] { return websockifys; },
                          [&] {
                              for (pid_t pid : websockifys) waitpid(pid, nullptr, 0);
                              websockifys.clear();
                          }});
    contenders.push_back({"node ws",
                          [&](asio::io_context& ioc, unsigned short gamePort) {
                              return std::make_unique<page>(ioc, node.port, webSocketTarget("/", gamePort));
                          },
                          [&] { return std::vector<pid_t>{node.pid}; }, [] {}});
    contenders.push_back({"node ws polling 5 ms",
                          [&](asio::io_context& ioc, unsigned short gamePort) {
                              return std::make_unique<page>(ioc, poor.port, webSocketTarget("/", gamePort));
                          },
                          [&] { return std::vector<pid_t>{poor.pid}; }, [] {}});
    contender direct{"direct TCP (no relay)",
                     [&](asio::io_context& ioc, unsigned short gamePort) {
                         tcp::socket s(ioc);
                         s.connect({gameAddress, gamePort});
                         return std::make_unique<page>(std::move(s));
                     },
                     [] { return std::vector<pid_t>{}; }, [] {}};

    std::printf(
        "bridge (%u event loops) beside socat, websockify and a Node ws relay, game servers over veth at %s;\n"
        "%u cores; medians of %d repetitions, lowest and highest in ()\n",
        bridgeThreads(), gameAddress.to_string().c_str(), std::thread::hardware_concurrency(), repetitions);
    if (!syscallCounter().available()) std::printf("(system calls are not counted: tracing is closed)\n");

    if (wanted("idle")) {
        std::printf(
            "\nidle, %.0f s from %.0f s after the relays opened: %d open and nothing moving;\n"
            "load average before %s\n",
            idleSeconds, settleSeconds, relays, loadAverage().c_str());
        struct idleRuns {
            std::vector<double> switches, syscalls, cpu;
        };
        std::vector<idleRuns> open(contenders.size()), none(contenders.size());
        for (int rep = 0; rep < repetitions; ++rep)
            for (std::size_t i = 0; i < contenders.size(); ++i) {
                auto f = idle(contenders[i], ns, relays, idleSeconds, settleSeconds);
                open[i].switches.push_back(f.switchesPerSecond);
                open[i].syscalls.push_back(f.syscallsPerSecond);
                open[i].cpu.push_back(f.cpuMicrosecondsPerSecond);
                // With none open there is no socat; the other variants idle as their originals do.
                if (contenders[i].name != "bridge" && contenders[i].name != "node ws") continue;
                f = idle(contenders[i], ns, 0, idleSeconds, settleSeconds);
                none[i].switches.push_back(f.switchesPerSecond);
                none[i].syscalls.push_back(f.syscallsPerSecond);
                none[i].cpu.push_back(f.cpuMicrosecondsPerSecond);
            }
        columns({"", "context switches/s", "system calls/s", "CPU us/s"});
        for (std::size_t i = 0; i < contenders.size(); ++i) {
            columns({contenders[i].name, figure(open[i].switches, "%.2f"), figure(open[i].syscalls, "%.2f"),
                     figure(open[i].cpu, "%.0f")});
            if (!none[i].cpu.empty())
                columns({"  " + contenders[i].name + ", none open", figure(none[i].switches, "%.2f"),
                         figure(none[i].syscalls, "%.2f"), figure(none[i].cpu, "%.0f")});
        }
        std::printf("load average after %s\n", loadAverage().c_str());
    }

    bool intact = true;
    if (wanted("paced")) {
        std::printf(
            "\npaced, %.0f s: %d relays; added latency is over direct TCP in the same repetition;\n"
            "load average before %s\n",
            pacedSeconds, relays, loadAverage().c_str());
        struct pacedRuns {
            std::vector<double> cpu, switches, syscalls, up, down, up99, down99;
        };
        std::vector<pacedRuns> runs(contenders.size());
        std::vector<double> directUp, directDown;
        double messages = 0;
        for (int rep = 0; rep < repetitions; ++rep) {
            const auto floor = paced(direct, ns, pacedSeconds, rep);
            intact = intact && floor.intact;
            directUp.push_back(floor.upP50);
            directDown.push_back(floor.downP50);
            for (std::size_t i = 0; i < contenders.size(); ++i) {
                const auto f = paced(contenders[i], ns, pacedSeconds, rep);
                if (!f.intact) std::printf("(%s: packets lost, changed or out of order)\n", contenders[i].name.c_str());
                intact = intact && f.intact;
                messages = f.messages;
                runs[i].cpu.push_back(f.cpuMsPer1000);
                runs[i].switches.push_back(f.switchesPerSecond);
                runs[i].syscalls.push_back(f.syscallsPerMessage);
                runs[i].up.push_back(f.upP50 - floor.upP50);
                runs[i].down.push_back(f.downP50 - floor.downP50);
                runs[i].up99.push_back(f.upP99);
                runs[i].down99.push_back(f.downP99);
            }
        }
        std::printf("%.0f messages a run, every one checked: %s\n", messages,
                    intact ? "all intact and in order" : "FAULTS");
        columns({"", "CPU ms/1000 messages", "context switches/s", "system calls/message"});
        for (std::size_t i = 0; i < contenders.size(); ++i)
            columns({contenders[i].name, figure(runs[i].cpu, "%.1f"), figure(runs[i].switches, "%.0f"),
                     figure(runs[i].syscalls, "%.2f")});
        columns({"", "added p50 page->game us", "added p50 game->page us", "p99 page->game / game->page"});
        for (std::size_t i = 0; i < contenders.size(); ++i)
            columns({contenders[i].name, figure(runs[i].up, "%.0f"), figure(runs[i].down, "%.0f"),
                     figure(runs[i].up99, "%.0f") + " / " + figure(runs[i].down99, "%.0f")});
        std::printf("(direct TCP p50: page->game %s us, game->page %s us)\n", figure(directUp, "%.0f").c_str(),
                    figure(directDown, "%.0f").c_str());
        std::printf("load average after %s\n", loadAverage().c_str());
    }

    if (wanted("download")) {
        std::printf(
            "\ndownload: %d relays at once, %zu MiB in all, game servers writing 64 KiB at a time;\n"
            "load average before %s\n",
            relays, downloadBytes / MiB, loadAverage().c_str());
        std::vector<std::vector<double>> rates(contenders.size()), cpu(contenders.size()), ratios(contenders.size());
        const std::size_t socatIndex = 2;
        for (int rep = 0; rep < repetitions; ++rep) {
            std::vector<double> rate(contenders.size());
            for (std::size_t i = 0; i < contenders.size(); ++i) {
                const auto f = download(contenders[i], ns, downloadBytes);
                rate[i] = f.mibPerSecond;
                rates[i].push_back(f.mibPerSecond);
                cpu[i].push_back(f.cpuSecondsPerGiB);
            }
            for (std::size_t i = 0; i < contenders.size(); ++i) ratios[i].push_back(rate[i] / rate[socatIndex]);
        }
        columns({"", "MiB/s", "ratio to socat", "CPU s/GiB"});
        for (std::size_t i = 0; i < contenders.size(); ++i)
            columns({contenders[i].name, figure(rates[i], "%.0f"), figure(ratios[i], "%.2f"), figure(cpu[i], "%.2f")});
        std::printf("load average after %s\n", loadAverage().c_str());
    }

    for (pid_t pid : {bridge.pid, oneLoop.pid, node.pid, poor.pid}) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    return intact ? 0 : 1;
}
