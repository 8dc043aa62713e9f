// A bounded soak of the bridge: rounds of 32 saturated relays (messages up to
// the 8 MiB limit one way, a flooding game server the other), thousands of
// short relays and destination checks, and hostile connections held open all
// along (idle, half a header, pipelined requests whose answers are never read,
// an endless chunk extension). The bridge runs in a child process, prepared
// and served as start-up does, with a `resolve` that leads "game.bench" to this
// program's game servers on loopback; its resident memory and open
// descriptors are sampled from /proc throughout.
//
// It reports the figures after a warm-up round (the resting state), at the
// peak, and once everything has closed, and fails (exit status 1) when memory
// does not come back to within 2 MiB of rest, when descriptors differ from
// rest, or when a relay slot stays taken (32 relays must open at the end).
//
// Then a bridge whose console is paused: its standard error goes into a pipe
// that nobody reads for a while (60 s), as a terminal stopped with Ctrl+S or a
// selection in a Windows console holds it, while short relays and checks go on.
// It fails when any of them goes unanswered, or when the count of the lines
// dropped meanwhile is not written once the pipe is read again.
//
//   soak [rounds] [--baseline] [--pause seconds]
//     rounds      rounds of load after the warm-up (default 3)
//     --pause     how long the console stays paused (default 60; 0 leaves it out)
#include "bridge_child.hpp"
#include "platform/memory.hpp"
#include "platform/platform.hpp"
#include "proc_stats.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using error_code = boost::system::error_code;
using namespace quayline::bench;

constexpr std::size_t KiB = 1024, MiB = 1024 * KiB;
constexpr std::size_t largestMessage = 8 * MiB;  // the relay's limit for one page message
const auto loopback = asio::ip::make_address_v4("127.0.0.1");
const std::string handshake{"\x10\x00\xfb\x05\x09localhost\x63\xdd\x02", 17};

// The bridge as start-up prepares its process; the baseline leaves the
// allocator as it is. Accepting that ends fails the soak.
bridgeChild startBridge(bool asStartUp, int log = -1) {
    return quayline::bench::startBridge(
        [asStartUp] {
            if (asStartUp) {
                quayline::platform::keepConsoleFromStoppingTheProcess();
                quayline::platform::returnLargeBlocksToSystem();
            }
            quayline::platform::raiseDescriptorLimit();
        },
        [](std::exception_ptr, error_code) { std::_Exit(1); }, {}, bridgeThreads(), {}, log);
}

struct sample {
    double residentMiB = 0;
    std::size_t descriptors = 0;
};

// Samples the bridge every 100 ms and keeps the highest figures.
class sampler {
public:
    explicit sampler(pid_t pid) : pid_(pid), thread_([this] { loop(); }) {}
    ~sampler() {
        stop_ = true;
        thread_.join();
    }
    sample now() const { return {residentMiB(pid_), openDescriptors(pid_)}; }
    sample peak() {
        std::scoped_lock lock(mu_);
        return peak_;
    }

private:
    void loop() {
        while (!stop_) {
            const sample s = now();
            {
                std::scoped_lock lock(mu_);
                peak_.residentMiB = std::max(peak_.residentMiB, s.residentMiB);
                peak_.descriptors = std::max(peak_.descriptors, s.descriptors);
            }
            std::this_thread::sleep_for(100ms);
        }
    }
    pid_t pid_;
    std::mutex mu_;
    sample peak_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// ---- game servers --------------------------------------------------------------------------

enum class gameKind { echo, sink, flood };

// One listener per kind, every connection a coroutine, two threads.
class gameServers {
public:
    gameServers() {
        acceptors_.reserve(3);  // the accept loops hold references
        for (auto kind : {gameKind::echo, gameKind::sink, gameKind::flood}) {
            auto& acceptor = acceptors_.emplace_back(ioc_, tcp::endpoint{loopback, 0});
            asio::co_spawn(ioc_, acceptLoop(acceptor, kind), asio::detached);
        }
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
    }
    ~gameServers() {
        ioc_.stop();
        for (auto& t : threads_) t.join();
    }
    unsigned short port(gameKind kind) { return acceptors_[static_cast<std::size_t>(kind)].local_endpoint().port(); }

private:
    asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, gameKind kind) {
        for (;;) {
            auto [ec, s] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            asio::co_spawn(ioc_, serveOne(std::move(s), kind), asio::detached);
        }
    }
    static asio::awaitable<void> serveOne(tcp::socket s, gameKind kind) {
        auto buffer = std::make_unique<char[]>(64 * KiB);
        if (kind == gameKind::flood) {
            const std::string chunk(MiB, 'd');
            for (;;) {
                auto [ec, n] = co_await asio::async_write(s, asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
                if (ec) co_return;
            }
        }
        for (;;) {
            auto [ec, n] =
                co_await s.async_read_some(asio::buffer(buffer.get(), 64 * KiB), asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            if (kind == gameKind::echo) {
                auto [wec, w] =
                    co_await asio::async_write(s, asio::buffer(buffer.get(), n), asio::as_tuple(asio::use_awaitable));
                if (wec) co_return;
            }
        }
    }

    asio::io_context ioc_;
    std::vector<tcp::acceptor> acceptors_;
    std::vector<std::thread> threads_;
};

// ---- the page side -------------------------------------------------------------------------

class page {
public:
    explicit page(asio::io_context& ioc) : ws_(ioc) {}

    // The upgrade, then the handshake packet; false when the bridge refused.
    bool open(unsigned short bridgePort, unsigned short gamePort) {
        error_code ec;
        ws_.next_layer().connect({loopback, bridgePort}, ec);
        if (ec) return false;
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::request_type& req) { req.set(beast::http::field::origin, benchOrigin); }));
        ws_.handshake("127.0.0.1:25580",
                      "/ws?h=" + std::string(gameHost) + "&p=" + std::to_string(gamePort) + "&token=" + benchToken, ec);
        if (ec) return false;
        ws_.binary(true);
        ws_.auto_fragment(false);
        ws_.read_message_max(0);
        ws_.write(asio::buffer(handshake), ec);
        return !ec;
    }
    bool send(const std::string& bytes) {
        error_code ec;
        ws_.write(asio::buffer(bytes), ec);
        return !ec;
    }
    std::size_t receive() {
        buffer_.clear();
        error_code ec;
        ws_.read(buffer_, ec);
        return ec ? 0 : buffer_.size();
    }
    void close() {
        error_code ec;
        ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
        ws_.next_layer().close(ec);
    }

private:
    websocket::stream<tcp::socket> ws_;
    beast::flat_buffer buffer_;
};

int checkStatus(unsigned short bridgePort, unsigned short gamePort) {
    asio::io_context ioc;
    tcp::socket s(ioc);
    error_code ec;
    s.connect({loopback, bridgePort}, ec);
    if (ec) return 0;
    beast::http::request<beast::http::empty_body> req{
        beast::http::verb::get, "/api/multiplayer/check?h=" + std::string(gameHost) + "&p=" + std::to_string(gamePort),
        11};
    req.set(beast::http::field::host, "127.0.0.1:25580");
    req.set(beast::http::field::origin, benchOrigin);
    req.set(beast::http::field::authorization, std::string("Bearer ") + benchToken);
    req.keep_alive(false);
    beast::http::write(s, req, ec);
    beast::flat_buffer buffer;
    beast::http::response<beast::http::string_body> res;
    if (!ec) beast::http::read(s, buffer, res, ec);
    return ec ? 0 : res.result_int();
}

// ---- hostile connections -------------------------------------------------------------------

// Connections an attacker on this computer might hold: nothing sent, half a
// header, requests whose answers are never read, an endless chunk extension.
std::vector<tcp::socket> openHostile(asio::io_context& ioc, unsigned short bridgePort) {
    const std::string health = std::string("GET /health HTTP/1.1\r\nHost: 127.0.0.1:25580\r\nOrigin: ") + benchOrigin +
                               "\r\nAuthorization: " + benchToken + "\r\n\r\n";
    std::string pipelined;
    for (int i = 0; i < 200; ++i) pipelined += health;
    const std::string chunkFlood = std::string("POST /pair HTTP/1.1\r\nHost: 127.0.0.1:25580\r\nOrigin: ") +
                                   benchOrigin + "\r\nTransfer-Encoding: chunked\r\n\r\n1;" +
                                   std::string(64 * KiB, 'a');
    const std::string halfHeader = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:25580\r\nX-Slow: ";
    std::vector<tcp::socket> held;
    const std::pair<int, const std::string*> kinds[] = {
        {64, nullptr}, {64, &pipelined}, {16, &chunkFlood}, {16, &halfHeader}};
    for (auto [count, bytes] : kinds) {
        for (int i = 0; i < count; ++i) {
            tcp::socket s(ioc);
            error_code ec;
            s.connect({loopback, bridgePort}, ec);
            if (ec) continue;
            s.non_blocking(true, ec);
            if (bytes) s.write_some(asio::buffer(*bytes), ec);  // what the socket takes; never read
            held.push_back(std::move(s));
        }
    }
    return held;
}

// ---- load ----------------------------------------------------------------------------------

struct tally {
    std::atomic<std::size_t> relaysOpened{0}, relaysRefused{0}, relaysCut{0}, checks{0}, checksFailed{0}, bytes{0};
};

// 32 relays at once for `duration`: half send page messages of 1 MiB with
// every eighth at the 8 MiB limit, half carry a flooding game server's bytes.
void saturate(unsigned short bridgePort, gameServers& games, clock_type::duration duration, tally& t) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> pages;
    const std::string oneMiB(MiB, 'u'), largest(largestMessage, 'U');
    for (int i = 0; i < 32; ++i) {
        pages.emplace_back([&, i] {
            asio::io_context ioc;
            page p(ioc);
            const bool up = i % 2 == 0;
            if (!p.open(bridgePort, games.port(up ? gameKind::sink : gameKind::flood))) {
                ++t.relaysRefused;
                return;
            }
            ++t.relaysOpened;
            for (std::size_t n = 0; !stop; ++n) {
                if (up) {
                    const std::string& message = n % 8 == 7 ? largest : oneMiB;
                    if (!p.send(message)) break;
                    t.bytes += message.size();
                } else {
                    const auto got = p.receive();
                    if (got == 0) break;
                    t.bytes += got;
                }
            }
            p.close();
        });
    }
    std::this_thread::sleep_for(duration);
    stop = true;
    for (auto& thread : pages) thread.join();
}

// `relays` short relays (open, one message echoed, close) and `checks`
// destination checks, on eight threads.
void churn(unsigned short bridgePort, gameServers& games, std::size_t relays, std::size_t checks, tally& t) {
    std::atomic<std::size_t> nextRelay{0}, nextCheck{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 8; ++w) {
        workers.emplace_back([&] {
            const std::string message(512, 'e');
            while (nextRelay++ < relays) {
                asio::io_context ioc;
                page p(ioc);
                if (!p.open(bridgePort, games.port(gameKind::echo))) {
                    ++t.relaysRefused;
                    continue;
                }
                ++t.relaysOpened;
                // The echo holds the handshake packet and the message.
                std::size_t got = 0;
                if (p.send(message))
                    while (got < handshake.size() + message.size()) {
                        const auto n = p.receive();
                        if (n == 0) break;
                        got += n;
                    }
                if (got < handshake.size() + message.size()) ++t.relaysCut;
                p.close();
            }
            while (nextCheck++ < checks) {
                if (checkStatus(bridgePort, games.port(gameKind::echo)) == 200) ++t.checks;
                else ++t.checksFailed;
            }
        });
    }
    for (auto& worker : workers) worker.join();
}

// Waits until the bridge's descriptors have stayed the same for two seconds
// (or 40 s pass), then one more second for the threads' last frees.
void settle(const sampler& s) {
    const auto until = clock_type::now() + 40s;
    std::size_t last = s.now().descriptors;
    for (auto steadySince = clock_type::now(); clock_type::now() < until && clock_type::now() - steadySince < 2s;) {
        std::this_thread::sleep_for(100ms);
        const std::size_t n = s.now().descriptors;
        if (n != last) steadySince = clock_type::now();
        last = n;
    }
    std::this_thread::sleep_for(1s);
}

// Opens all 32 relays at once: a slot still taken shows as a refusal.
std::size_t slotsFree(unsigned short bridgePort, gameServers& games) {
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<std::unique_ptr<page>> pages;
    std::size_t opened = 0;
    for (int i = 0; i < 32; ++i) {
        contexts.push_back(std::make_unique<asio::io_context>());
        pages.push_back(std::make_unique<page>(*contexts.back()));
        opened += pages.back()->open(bridgePort, games.port(gameKind::echo));
    }
    for (auto& p : pages) p->close();
    return opened;
}

void print(const char* what, const sample& s) {
    std::printf("%-34s %8.1f MiB resident, %5zu descriptors\n", what, s.residentMiB, s.descriptors);
}

// One soak of the bridge in `bridgeProcess`; true when everything came back.
bool soak(const bridgeChild& bridgeProcess, int rounds, gameServers& games) {
    sampler watch(bridgeProcess.pid);
    const auto started = clock_type::now();
    print("bridge at start", watch.now());
    // Warm-up: every path once, with as many connections at once as the run
    // holds, so that what a process keeps once made (the loops' allocator
    // arenas, the event loops' pools of per-socket state, which keep their peak
    // size) is in the resting figure.
    tally warm;
    {
        asio::io_context ioc;
        auto hostile = openHostile(ioc, bridgeProcess.port);
        saturate(bridgeProcess.port, games, 2s, warm);
        churn(bridgeProcess.port, games, 200, 200, warm);
    }
    settle(watch);
    const sample rest = watch.now();
    print("at rest after the warm-up", rest);

    tally t;
    {
        asio::io_context ioc;
        auto hostile = openHostile(ioc, bridgeProcess.port);  // held through every round
        for (int round = 1; round <= rounds; ++round) {
            saturate(bridgeProcess.port, games, 5s, t);
            churn(bridgeProcess.port, games, 1000, 2000, t);
            const sample s = watch.now();
            std::printf(
                "round %d: %zu relays opened (%zu refused), %zu checks answered 200 (%zu not), %zu MiB relayed; "
                "holding %zu hostile connections; %.1f MiB, %zu descriptors\n",
                round, t.relaysOpened.load(), t.relaysRefused.load(), t.checks.load(), t.checksFailed.load(),
                t.bytes.load() / MiB, hostile.size(), s.residentMiB, s.descriptors);
        }
    }  // the hostile connections close here
    const sample peak = watch.peak();
    settle(watch);
    const std::size_t free = slotsFree(bridgeProcess.port, games);
    settle(watch);
    const sample after = watch.now();

    print("peak", peak);
    print("after the load, at rest", after);
    const double drift = after.residentMiB - rest.residentMiB;
    const long descriptorDrift = static_cast<long>(after.descriptors) - static_cast<long>(rest.descriptors);
    std::printf(
        "drift: %+.2f MiB resident (limit +2 MiB), %+ld descriptors (limit 0); "
        "relays opened at the end: %zu of 32; %.0f s in all\n",
        drift, descriptorDrift, free, std::chrono::duration<double>(clock_type::now() - started).count());

    kill(bridgeProcess.pid, SIGTERM);
    waitpid(bridgeProcess.pid, nullptr, 0);
    return drift <= 2.0 && descriptorDrift == 0 && free == 32;
}

// What the pipe holds now, read for as long as more keeps coming (at most `within`).
std::string readAvailable(int fd, clock_type::duration within) {
    std::string text;
    char buffer[65536];
    const auto until = clock_type::now() + within;
    for (auto quietSince = clock_type::now(); clock_type::now() < until && clock_type::now() - quietSince < 500ms;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
            quietSince = clock_type::now();
        } else {
            std::this_thread::sleep_for(10ms);
        }
    }
    return text;
}

// A bridge whose console is paused for `pause` while relays and checks go on,
// then read again; true when every relay and check was answered, the count of
// the dropped lines came once the console was read again, and lines logged
// after it came through as well.
bool pausedConsole(const bridgeChild& bridgeProcess, int log, gameServers& games, std::chrono::seconds pause) {
    // A bridge that stops answering leaves a relay's upgrade waiting without end.
    std::atomic<bool> answered{false};
    std::thread watchdog([&] {
        for (const auto until = clock_type::now() + pause + 60s; !answered;) {
            if (clock_type::now() > until) {
                std::printf("paused console: the bridge stopped answering\nsoak FAILED\n");
                kill(bridgeProcess.pid, SIGKILL);
                std::_Exit(1);
            }
            std::this_thread::sleep_for(100ms);
        }
    });

    const auto started = clock_type::now();
    tally t;
    while (clock_type::now() - started < pause) churn(bridgeProcess.port, games, 200, 200, t);
    const double paused = std::chrono::duration<double>(clock_type::now() - started).count();
    answered = true;
    watchdog.join();
    std::printf(
        "paused console, %.0f s: %zu relays opened (%zu refused, %zu cut short), %zu checks answered 200 (%zu not)\n",
        paused, t.relaysOpened.load(), t.relaysRefused.load(), t.relaysCut.load(), t.checks.load(),
        t.checksFailed.load());

    // The console resumes: what it held, the count of what it could not, then lines as they come.
    const std::string held = readAvailable(log, 20s);
    tally after;
    churn(bridgeProcess.port, games, 10, 0, after);
    const std::string resumed = readAvailable(log, 20s);
    close(log);
    kill(bridgeProcess.pid, SIGTERM);
    waitpid(bridgeProcess.pid, nullptr, 0);

    std::smatch count;
    const bool counted = std::regex_search(
        held, count,
        std::regex(
            R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (\d+) log lines dropped while the console was not taking output\n)"));
    const std::regex connectLine(R"(\[connect\] game\.bench:)");
    const auto connectLines = [&](const std::string& text) {
        return std::distance(std::sregex_iterator(text.begin(), text.end(), connectLine), std::sregex_iterator());
    };
    // The count's line without its date and time.
    const std::string countLine =
        counted ? count[0].str().substr(20, count[0].length() - 21) : "no count of dropped lines";
    std::printf("once resumed: %zu KiB of held lines, %s; then %ld [connect] lines of %zu relays\n", held.size() / KiB,
                countLine.c_str(), static_cast<long>(connectLines(resumed)), after.relaysOpened.load());
    return t.relaysRefused == 0 && t.relaysCut == 0 && t.checksFailed == 0 && t.relaysOpened > 0 && counted &&
           after.relaysOpened == 10 && connectLines(resumed) == 10;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it comes, also into a file
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    bool baseline = false;
    std::chrono::seconds pause{60};
    for (int i = 2; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--baseline") baseline = true;
        if (std::string_view(argv[i]) == "--pause" && i + 1 < argc) pause = std::chrono::seconds(std::atoi(argv[++i]));
    }
    // Every bridge before any thread exists here; the baseline and the one whose console pauses wait idle.
    const auto bridgeProcess = startBridge(true);
    std::optional<bridgeChild> plain;
    if (baseline) plain = startBridge(false);
    std::optional<bridgeChild> paused;
    int pausedLog[2] = {-1, -1};
    if (pause.count() > 0) {
        if (pipe2(pausedLog, O_CLOEXEC) != 0) return 1;
        paused = startBridge(true, pausedLog[1]);
        close(pausedLog[1]);
        fcntl(pausedLog[0], F_SETFL, O_NONBLOCK);
    }
    gameServers games;

    std::printf("== the bridge as start-up prepares it, %d rounds\n", rounds);
    bool ok = soak(bridgeProcess, rounds, games);
    if (plain) {
        std::printf("== baseline, the same without the allocator setting (not judged)\n");
        soak(*plain, rounds, games);
    }
    if (pause.count() > 0) {
        std::printf("== the console paused for %lld s while relays and checks go on\n",
                    static_cast<long long>(pause.count()));
        ok = pausedConsole(*paused, pausedLog[0], games, pause) && ok;
    }
    std::printf("%s\n", ok ? "soak passed" : "soak FAILED");
    return ok ? 0 : 1;
}
