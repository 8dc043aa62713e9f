// What logging in with the player's account costs a relay: the same relays with and without it,
// on loopback, through one bridge process (the library served as start-up serves it, in a child
// of its own so that its CPU time is measured apart). The account relay's game servers ask for
// encryption with a real RSA key and take the bridge's answer (the child's session service joins
// at once); from then on the bridge decrypts all the game sends and encrypts all the page sends
// (AES-128-CFB8). The servers here need not: the bridge's CPU time and the time things take are
// what is measured, and an echo server that sends back the page's encrypted bytes gives the page
// its own bytes back, since both directions start from the same key and IV.
//
//   paced      32 relays for 20 s: each page sends 20 messages a second of 40-120 bytes, each game
//              server 20 bursts a second of 10 packets of 30-200 bytes, each relay with its own
//              phase: the bridge's CPU time per 1,000 messages, both directions counted
//   round trip 32 bytes via an echo server and back, one at a time: p50 and p99
//   bulk       256 MiB each way, in 64 KiB messages (page->game) and 64 KiB writes (game->page)
//
// Every figure is the median of the repetitions, the plain relay and the account relay run in
// turn within each; the ratio is the median of the repetitions' ratios, its range in ().
//
//   account_bench [scale] [repetitions]     scale multiplies the data and the paced time (1)
#include "bridge_child.hpp"
#include "proc_stats.hpp"
#include "relay/service.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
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

constexpr std::size_t KiB = 1024, MiB = 1024 * KiB;
const auto loopback = asio::ip::make_address_v4("127.0.0.1");

// Protocol 763 (1.20.1), next state 2: a login follows.
const std::string handshake{"\x10\x00\xfb\x05\x09localhost\x63\xdd\x02", 17};
// Login Start of "Player" with id 0102...10.
const std::string loginStart = std::string("\x19\x00\x06Player\x01", 10) +
                               std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10", 16);
constexpr std::size_t responseBytes = 2 + 1 + 2 + 128 + 2 + 128;  // for a 1024-bit key

double seconds(clock_type::duration d) { return std::chrono::duration<double>(d).count(); }

std::string serverKeyDer() {
    EVP_PKEY* key = EVP_RSA_gen(1024);
    unsigned char* der = nullptr;
    const int n = i2d_PUBKEY(key, &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
    OPENSSL_free(der);
    EVP_PKEY_free(key);
    return out;
}

std::string varint(std::size_t v) {
    std::string out;
    do {
        out += static_cast<char>((v & 0x7F) | (v > 0x7F ? 0x80 : 0));
        v >>= 7;
    } while (v);
    return out;
}

struct kind {
    bool account = false;
    std::string encryptionRequest;  // the game server's, for an account relay
};

class page {
public:
    page(asio::io_context& ioc, unsigned short bridgePort, unsigned short gamePort, const kind& k) : ws_(ioc) {
        ws_.next_layer().connect({loopback, bridgePort});
        ws_.next_layer().set_option(tcp::no_delay(true));
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::request_type& req) { req.set(beast::http::field::origin, benchOrigin); }));
        ws_.handshake("127.0.0.1:25580", "/ws?h=" + std::string(gameHost) + "&p=" + std::to_string(gamePort) +
                                             "&token=" + benchToken + (k.account ? "&account=1" : ""));
        ws_.binary(true);
        ws_.auto_fragment(false);
        ws_.write_buffer_bytes(128 * KiB);
        ws_.read_message_max(0);
        const std::string first = handshake + loginStart;
        send(first.data(), first.size());
    }
    void send(const void* data, std::size_t n) { ws_.write(asio::buffer(data, n)); }
    std::size_t receive() {
        buffer_.clear();
        boost::system::error_code ec;
        ws_.read(buffer_, ec);
        return ec ? 0 : buffer_.size();
    }
    websocket::stream<tcp::socket>& stream() { return ws_; }
    void close() {
        boost::system::error_code ec;
        ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
        ws_.next_layer().close(ec);
    }

private:
    websocket::stream<tcp::socket> ws_;
    beast::flat_buffer buffer_;
};

class gameListener {
public:
    explicit gameListener(asio::io_context& ioc) : acceptor_(ioc, {loopback, 0}) {}
    unsigned short port() const { return acceptor_.local_endpoint().port(); }
    // The next connection, its login taken: for an account relay, the Encryption Request sent and
    // the bridge's answer read.
    tcp::socket accept(const kind& k) {
        auto s = acceptor_.accept();
        s.set_option(tcp::no_delay(true));
        std::string first(handshake.size() + loginStart.size(), '\0');
        asio::read(s, asio::buffer(first));
        if (k.account) {
            asio::write(s, asio::buffer(k.encryptionRequest));
            std::string answer(responseBytes, '\0');
            asio::read(s, asio::buffer(answer));
        }
        return s;
    }

private:
    tcp::acceptor acceptor_;
};

// A page at game pace, on the benchmark's one page loop: 20 messages a second, and it reads all
// its game server sends. Beast allows one read and one write under way at once.
asio::awaitable<void> pacedSender(websocket::stream<tcp::socket>& ws, clock_type::time_point first,
                                  std::atomic<bool>& stop, std::atomic<std::uint64_t>& messages, unsigned seed) {
    std::minstd_rand random(seed);
    const std::string bytes(120, 'p');
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (auto next = first; !stop; next += std::chrono::milliseconds(50)) {
        timer.expires_at(next);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        auto [ec, n] = co_await ws.async_write(asio::buffer(bytes.data(), 40 + random() % 81),
                                               asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        ++messages;
    }
}

asio::awaitable<void> pacedReader(websocket::stream<tcp::socket>& ws, std::atomic<std::uint64_t>& messages) {
    beast::flat_buffer buffer;
    for (;;) {
        buffer.clear();
        auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        ++messages;
    }
}

// 32 relays at game pace for `duration`: the bridge's CPU seconds per 1,000 messages.
double gamePace(const bridgeChild& bridge, const kind& k, std::chrono::seconds duration) {
    constexpr std::size_t relays = quayline::maxRelays;
    asio::io_context ioc;
    std::vector<std::unique_ptr<gameListener>> games;
    std::vector<std::unique_ptr<page>> pages;
    std::vector<tcp::socket> servers;
    for (std::size_t i = 0; i < relays; ++i) {
        games.push_back(std::make_unique<gameListener>(ioc));
        std::thread accepting([&] { servers.push_back(games[i]->accept(k)); });
        pages.push_back(std::make_unique<page>(ioc, bridge.port, games[i]->port(), k));
        accepting.join();
    }
    std::atomic<std::uint64_t> messages{0};
    std::atomic<bool> stop{false};
    const auto start = clock_type::now() + std::chrono::milliseconds(100);
    for (std::size_t i = 0; i < relays; ++i) {
        const auto phase = std::chrono::milliseconds(50 * i / relays);
        asio::co_spawn(ioc, pacedSender(pages[i]->stream(), start + phase, stop, messages, static_cast<unsigned>(i)),
                       asio::detached);
        asio::co_spawn(ioc, pacedReader(pages[i]->stream(), messages), asio::detached);
    }
    std::thread pageLoop([&] { ioc.run(); });
    const double cpuBefore = cpuSeconds(bridge.pid);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < relays; ++i) {
        // The game server: 20 bursts a second of 10 packets, each its own write; it drains the page's.
        threads.emplace_back([&, i] {
            std::minstd_rand random(static_cast<unsigned>(i + relays));
            const std::string bytes(200, 'g');
            auto next = start + std::chrono::milliseconds(50 * i / relays + 25);
            boost::system::error_code ec;
            while (!stop && !ec) {
                std::this_thread::sleep_until(next);
                for (int p = 0; p < 10 && !ec; ++p)
                    asio::write(servers[i], asio::buffer(bytes.data(), 30 + random() % 171), ec);
                next += std::chrono::milliseconds(50);
            }
        });
        threads.emplace_back([&, i] {
            std::vector<char> sink(64 * KiB);
            boost::system::error_code ec;
            while (!ec) servers[i].read_some(asio::buffer(sink), ec);
        });
    }
    std::this_thread::sleep_until(start + duration);
    const double cpu = cpuSeconds(bridge.pid) - cpuBefore;
    const auto counted = messages.load();
    stop = true;
    for (auto& s : servers) {
        boost::system::error_code ec;
        s.shutdown(tcp::socket::shutdown_both, ec);
    }
    for (auto& t : threads) t.join();
    // The pages' reads end with their connections, their writes at their next tick.
    asio::post(ioc, [&] {
        for (auto& p : pages) p->close();
    });
    pageLoop.join();
    return cpu / (static_cast<double>(counted) / 1000);
}

struct latency {
    double p50 = 0, p99 = 0;
};

latency roundTrip(const bridgeChild& bridge, const kind& k, std::size_t rounds) {
    asio::io_context ioc;
    gameListener game(ioc);
    tcp::socket server(ioc);
    std::thread accepting([&] { server = game.accept(k); });
    page p(ioc, bridge.port, game.port(), k);
    accepting.join();
    std::thread echo([&] {
        std::vector<char> buffer(64 * KiB);
        boost::system::error_code ec;
        for (;;) {
            const auto n = server.read_some(asio::buffer(buffer), ec);
            if (ec) return;
            asio::write(server, asio::buffer(buffer.data(), n), ec);
        }
    });
    const std::string message(32, 'r');
    std::vector<double> times;
    for (std::size_t i = 0; i < rounds + rounds / 10; ++i) {
        const auto begun = clock_type::now();
        p.send(message.data(), message.size());
        for (std::size_t got = 0; got < message.size();) got += p.receive();
        if (i >= rounds / 10) times.push_back(seconds(clock_type::now() - begun) * 1e6);
    }
    p.close();
    echo.join();
    std::sort(times.begin(), times.end());
    return {times[times.size() / 2], times[times.size() * 99 / 100]};
}

// MiB/s of `total` bytes, page->game in messages of 64 KiB or game->page in writes of 64 KiB.
double bulk(const bridgeChild& bridge, const kind& k, std::size_t total, bool upstream) {
    asio::io_context ioc;
    gameListener game(ioc);
    tcp::socket server(ioc);
    std::thread accepting([&] { server = game.accept(k); });
    page p(ioc, bridge.port, game.port(), k);
    accepting.join();
    const std::string chunk(64 * KiB, 'b');
    const auto start = clock_type::now();
    std::thread other([&] {
        if (upstream) {
            std::vector<char> buffer(256 * KiB);
            boost::system::error_code ec;
            for (std::size_t got = 0; got < total && !ec;) got += server.read_some(asio::buffer(buffer), ec);
        } else {
            for (std::size_t sent = 0; sent < total; sent += chunk.size()) asio::write(server, asio::buffer(chunk));
        }
    });
    if (upstream) {
        for (std::size_t sent = 0; sent < total; sent += chunk.size()) p.send(chunk.data(), chunk.size());
    } else {
        for (std::size_t got = 0; got < total;) got += p.receive();
    }
    other.join();
    const auto end = clock_type::now();
    p.close();
    return static_cast<double>(total) / MiB / seconds(end - start);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void row(const char* what, const std::vector<double>& plain, const std::vector<double>& account, const char* target) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < plain.size(); ++i) ratios.push_back(account[i] / plain[i]);
    const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
    std::printf("%-52s %10.2f %10.2f %6.2f (%.2f-%.2f)  %s\n", what, median(plain), median(account), median(ratios),
                *low, *high, target);
}

}  // namespace

int main(int argc, char** argv) {
    const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
    const int repetitions = std::max(1, argc > 2 ? std::atoi(argv[2]) : 5);

    // Before any thread exists here. The child's session service answers every join at once.
    const auto bridge = startBridge(
        [] {}, [](std::exception_ptr, boost::system::error_code) {}, {}, bridgeThreads(),
        [](quayline::bridge& b) {
            b.relays.account = [](std::string) -> asio::awaitable<quayline::result<quayline::accountLogin>> {
                co_return quayline::accountLogin{"Player", "0102030405060708090a0b0c0d0e0f10", "token"};
            };
            b.relays.join = [](quayline::accountLogin, std::string) -> asio::awaitable<boost::system::error_code> {
                co_return boost::system::error_code{};
            };
        });
    const std::string key = serverKeyDer();
    std::string request = "\x01" + varint(0) + varint(key.size()) + key + varint(4) + "abcd";
    request = varint(request.size()) + request;
    const kind plain{false, {}}, account{true, request};

    const auto pacedSeconds = std::chrono::seconds(std::max(1, static_cast<int>(20 * scale)));
    const std::size_t total =
        std::max<std::size_t>(64 * MiB, static_cast<std::size_t>(static_cast<double>(256 * MiB) * scale));
    const std::size_t rounds = std::max<std::size_t>(1000, static_cast<std::size_t>(20000 * scale));
    std::printf(
        "plain relay and account relay through one bridge process (%u threads), loopback, %u cores;\n"
        "medians of %d repetitions, the ratio account/plain and its range in ()\n",
        bridgeThreads(), std::thread::hardware_concurrency(), repetitions);
    std::printf("%-52s %10s %10s %6s %13s  %s\n", "", "plain", "account", "ratio", "range", "target");

    std::vector<double> cpuPlain, cpuAccount, p50Plain, p50Account, p99Plain, p99Account, upPlain, upAccount, downPlain,
        downAccount;
    for (int i = 0; i < repetitions; ++i) {
        cpuPlain.push_back(gamePace(bridge, plain, pacedSeconds) * 1e3);
        cpuAccount.push_back(gamePace(bridge, account, pacedSeconds) * 1e3);
        const auto lp = roundTrip(bridge, plain, rounds), la = roundTrip(bridge, account, rounds);
        p50Plain.push_back(lp.p50);
        p50Account.push_back(la.p50);
        p99Plain.push_back(lp.p99);
        p99Account.push_back(la.p99);
        upPlain.push_back(bulk(bridge, plain, total, true));
        upAccount.push_back(bulk(bridge, account, total, true));
        downPlain.push_back(bulk(bridge, plain, total, false));
        downAccount.push_back(bulk(bridge, account, total, false));
    }
    row("CPU per 1,000 paced messages, 32 relays (ms)", cpuPlain, cpuAccount, "<= 1.3");
    row("round trip of 32 bytes via echo, p50 (us)", p50Plain, p50Account, "+ <= 50 us");
    row("round trip of 32 bytes via echo, p99 (us)", p99Plain, p99Account, "");
    row("page->game, 64 KiB messages (MiB/s)", upPlain, upAccount, ">= 0.8");
    row("game->page, 64 KiB writes (MiB/s)", downPlain, downAccount, ">= 0.8");
    std::vector<double> added;
    for (std::size_t i = 0; i < p50Plain.size(); ++i) added.push_back(p50Account[i] - p50Plain[i]);
    std::printf("(added round-trip latency, p50: %.1f us, median of the repetitions' differences)\n", median(added));

    kill(bridge.pid, SIGTERM);
    waitpid(bridge.pid, nullptr, 0);
    return 0;
}
