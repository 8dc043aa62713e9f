#pragma once
// The bridge in a child process of a benchmark, served as start-up serves it
// on an ephemeral loopback port, so that what it costs (CPU time, memory,
// descriptors) is measured apart from the benchmark's own clients and game
// servers. Linux only.
#include "base/error.hpp"
#include "destination/resolver.hpp"
#include "gate/bridge.hpp"
#include "gate/serve.hpp"
#include "platform/platform.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace quayline::bench {

// The pairing the benchmark's pages present, and the one game server name the
// bridge resolves: to loopback, at the port the page asks for.
inline constexpr char benchOrigin[] = "http://localhost:3000";
inline constexpr char benchToken[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ";
inline constexpr char gameHost[] = "game.bench";

struct bridgeChild {
    pid_t pid = 0;
    unsigned short port = 0;
};

// As start-up: one event loop per core, at least 2.
inline unsigned bridgeThreads() { return std::max(2u, std::thread::hardware_concurrency()); }

// In a forked child: no descriptor of the parent's but `keep` stays open.
inline void closeInheritedFiles(int keep) {
    for (int fd = 3; fd < 1024; ++fd)
        if (fd != keep) close(fd);
}

// Forks the bridge and returns once it listens. In the child, `prepare` runs
// first (as start-up prepares its process), and its standard error (the
// connect and disconnect lines) goes to `log` when one is given, else to
// /dev/null; `ended` is what serving
// calls when accepting ends for good. Its pages reach the one game name on
// loopback, or, given `resolve` (the real resolver, say), what that allows.
// It runs `loops` event loops, as many as start-up runs unless told.
// `configure`, when given, completes the bridge before it serves (an account, say).
inline bridgeChild startBridge(const std::function<void()>& prepare, const servingEnded& ended,
                               resolveOperation resolve = {}, unsigned loops = bridgeThreads(),
                               const std::function<void(bridge&)>& configure = {}, int log = -1) {
    const auto loopback = boost::asio::ip::make_address_v4("127.0.0.1");
    int fds[2];
    if (pipe(fds) != 0) std::exit(1);
    const pid_t pid = fork();
    if (pid == 0) {
        if (log >= 0 ? dup2(log, STDERR_FILENO) < 0 : !freopen("/dev/null", "w", stderr)) std::_Exit(1);
        closeInheritedFiles(fds[1]);
        prepare();

        auto b = std::make_unique<bridge>();
        b->pairing.addPairing(benchOrigin, benchToken);
        if (resolve) {
            b->relays.resolve = std::move(resolve);
        } else {
            b->relays.resolve = [](deadline, std::string host,
                                   std::int64_t port) -> boost::asio::awaitable<result<destination>> {
                if (host != gameHost) co_return make_error_code(errc::server_address_unavailable);
                co_return destination{host, port, {boost::asio::ip::make_address_v4("127.0.0.1")}};
            };
        }
        b->relays.dial = dialDestination;
        if (configure) configure(*b);

        eventLoops running(loops);
        auto listener = platform::openListener(running.first().get_executor(), {loopback, 0});
        if (!listener) std::_Exit(1);
        const unsigned short port = listener->local_endpoint().port();
        if (write(fds[1], &port, sizeof port) != sizeof port) std::_Exit(1);
        close(fds[1]);
        serve(*b, *std::move(listener), running, ended);
        running.run();
        std::_Exit(0);
    }
    close(fds[1]);
    unsigned short port = 0;
    if (read(fds[0], &port, sizeof port) != sizeof port) std::exit(1);
    close(fds[0]);
    return {pid, port};
}

}  // namespace quayline::bench
