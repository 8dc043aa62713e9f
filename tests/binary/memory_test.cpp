// The real executable's resident memory: a request costs a small multiple of
// its bytes however many fields it holds, and what a burst of connections
// freed goes back to the system soon after it ends, also while a relay stays
// open. Read from /proc;
// under a sanitizer only the answers are checked. These tests own
// 127.0.0.1:25580.
#include "support/executable.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include "support/bridge_fixture.hpp"
#include "support/network_namespace.hpp"
#include "support/page_client.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#endif

#ifndef __has_feature
#define __has_feature(x) 0
#endif

namespace quayline {
namespace {

#ifndef _WIN32

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || __has_feature(address_sanitizer) || \
    __has_feature(thread_sanitizer)
constexpr bool sanitized = true;  // the sanitizer's own bookkeeping swamps the figures
#else
constexpr bool sanitized = false;
#endif

constexpr std::size_t KiB = 1024;

// A figure of /proc/<pid>/status in KiB ("VmRSS:", "VmHWM:").
std::size_t statusKiB(int pid, std::string_view field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field)) return std::stoul(line.substr(field.size()));
    return 0;
}

void raiseOwnDescriptorLimit() {
    rlimit own{};
    ::getrlimit(RLIMIT_NOFILE, &own);
    own.rlim_cur = std::min<rlim_t>(own.rlim_max, 4096);
    ::setrlimit(RLIMIT_NOFILE, &own);
}

// `n` connections that have each sent `request`, with the status line of
// each answer (empty when none came before the bridge closed).
struct heldConnections {
    heldConnections(int n, const std::string& request) {
        for (int i = 0; i < n; ++i) {
            auto& s = sockets.emplace_back(ioc);
            s.connect({asio::ip::make_address_v4("127.0.0.1"), test::bridgePort});
            asio::write(s, asio::buffer(request));
        }
        for (auto& s : sockets) {
            std::string answer;
            boost::system::error_code ec;
            asio::read_until(s, asio::dynamic_buffer(answer), "\r\n", ec);
            statusLines.push_back(answer.substr(0, answer.find("\r\n")));
        }
    }
    asio::io_context ioc;
    std::vector<tcp::socket> sockets;
    std::vector<std::string> statusLines;
};

std::string repeated(std::string_view line, int n) {
    std::string lines;
    for (int i = 0; i < n; ++i) lines += line;
    return lines;
}

class memoryTest : public test::executableTest {
protected:
    memoryTest() {
        std::ofstream(state) << "{\"" << test::testOrigin << "\": \"" << test::testToken << "\"}\n";
        raiseOwnDescriptorLimit();
    }
    const fs::path state = root / "p.json";
};

// Empty fields within the header size limit: 11 KiB that Beast would keep as
// 2,800 nodes, held while the request waits for its content.
TEST_F(memoryTest, thousandsOfTinyHeaderFieldsAreRefusedBeforeTheyCostMemory) {
    start(QUAYLINE_EXE, {"-state", state.string()}, root);
    ASSERT_FALSE(waitForBanner().empty());
    const std::size_t rest = statusKiB(pid(), "VmRSS:");

    constexpr int connections = 500;
    const std::string request = std::string("POST /pair HTTP/1.1\r\nHost: 127.0.0.1:25580\r\nOrigin: ") +
                                test::testOrigin + "\r\nContent-Length: 16\r\n" + repeated("a:\r\n", 2800) + "\r\n";
    heldConnections held(connections, request);
    for (const auto& status : held.statusLines)
        ASSERT_EQ(status, "HTTP/1.1 431 Request Header Fields Too Large") << "one of " << connections;

    const std::size_t grown = statusKiB(pid(), "VmHWM:") - rest;
    std::cout << "resident memory at its peak: " << grown / KiB << " MiB above rest beside " << connections
              << " connections (" << grown / connections << " KiB each)\n";
    // A connection's own buffers and state take some tens of KiB; the fields
    // as nodes took over 200 more.
    if (!sanitized) {
        EXPECT_LT(grown, connections * 64);
    }
}

TEST_F(memoryTest, whatABurstFreedGoesBackSoonWhileARelayStaysOpen) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for the player's and the internet's network namespaces";
    test::playerNetwork network;
    asio::io_context ioc;
    std::unique_ptr<tcp::acceptor> gameServer;  // the kernel completes the relay's connection
    test::inNetworkNamespace(network.internet, [&] {
        gameServer = std::make_unique<tcp::acceptor>(
            ioc, tcp::endpoint(asio::ip::make_address(test::playerNetwork::gameAddress), 25565));
    });
    start("/bin/ip", {"netns", "exec", network.player, QUAYLINE_EXE, "-state", state.string()}, root);
    ASSERT_FALSE(waitForBanner().empty());

    std::unique_ptr<test::pageClient> page;
    test::inNetworkNamespace(network.player, [&] {
        page = std::make_unique<test::pageClient>(test::bridgePort);
        ASSERT_FALSE(page->openRelay(test::playerNetwork::gameAddress, "25565"));
        ASSERT_FALSE(page->sendBinary(test::handshakePacket()));
    });
    ASSERT_TRUE(page);

    // Kept-alive health checks whose header blocks fill each connection's buffer.
    const std::string request = std::string("GET /health HTTP/1.1\r\nHost: 127.0.0.1:25580\r\nOrigin: ") +
                                test::testOrigin + "\r\nAuthorization: " + test::testToken +
                                "\r\nX-Pad: " + std::string(11000, 'p') + "\r\n\r\n";
    std::size_t peak = 0;
    auto burst = [&](int connections) {
        test::inNetworkNamespace(network.player, [&] {
            heldConnections held(connections, request);
            for (const auto& status : held.statusLines) ASSERT_EQ(status, "HTTP/1.1 200 OK");
            peak = statusKiB(pid(), "VmRSS:");
        });  // and every connection closes
    };
    auto settled = [&] {
        std::size_t last = statusKiB(pid(), "VmRSS:");
        for (;;) {
            std::this_thread::sleep_for(1500ms);
            const std::size_t now = statusKiB(pid(), "VmRSS:");
            if (now + 256 >= last) return now;
            last = now;
        }
    };

    burst(240);  // leaves the allocator's lasting state behind, as any first load does
    const std::size_t rest = settled();
    burst(480);
    const auto burstEnded = std::chrono::steady_clock::now();
    std::size_t after = peak;
    const bool returned = test::eventually([&] {
        after = statusKiB(pid(), "VmRSS:");
        return after <= rest + 2 * KiB;
    });
    const auto took = std::chrono::steady_clock::now() - burstEnded;
    if (returned) after = settled();
    std::cout << "resident memory: " << rest << " KiB at rest, " << peak
              << " KiB in the burst, back within 2 MiB of rest "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms after it, settled at "
              << after << " KiB\n";
    if (!sanitized) {
        ASSERT_GT(peak, rest + 4 * KiB) << "the burst never held enough memory to show anything";
        EXPECT_TRUE(returned) << after - rest << " KiB kept";
        EXPECT_LE(after, rest + 2 * KiB) << "and once settled";
    }

    test::inNetworkNamespace(network.player, [&] { EXPECT_FALSE(page->ping("still relaying")); });
}

#endif

}  // namespace
}  // namespace quayline
