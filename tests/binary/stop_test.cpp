// The real executable's -version, and how it ends: SIGINT (also when the
// parent left it ignored) and SIGTERM end it with status 0, with a relay open
// and a pairing save under way; the pairing file is whole afterwards, and the
// page whose pairing was being saved has its token.
// On the same slow disk: a pairing save stalls no relay, and a token check
// waits for it. These tests own 127.0.0.1:25580.
#include "support/child_process.hpp"
#include "support/executable.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#ifndef _WIN32
#include "support/bridge_fixture.hpp"
#include "support/network_namespace.hpp"
#include "support/page_client.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <regex>
#include <thread>
#include <vector>
#endif

namespace quayline {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::readFile;

TEST(version, isPrintedOnStandardOutputWithStatusZero) {
    test::tempDir temp;
    for (const char* flag : {"-version", "--version"}) {
        test::childProcess child(QUAYLINE_EXE, {flag}, temp.path(), temp.path() / "out", temp.path() / "err");
        EXPECT_EQ(child.waitForExit(10s), 0) << flag;
        EXPECT_EQ(readFile(temp.path() / "out"), std::string("quayline ") + QUAYLINE_VERSION + "\n");
        EXPECT_EQ(readFile(temp.path() / "err"), "");
    }
    test::childProcess valued(QUAYLINE_EXE, {"-version=1"}, temp.path(), temp.path() / "out", temp.path() / "err");
    EXPECT_EQ(valued.waitForExit(10s), 2);
    EXPECT_EQ(readFile(temp.path() / "out"), "");
}

#ifndef _WIN32

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The executable in the player's namespace, its pairing file beside it, on a
// disk whose fsync is slow.
class bridgeProcess {
public:
    bridgeProcess(const fs::path& exe, const std::string& ns, bool sigintIgnored, const fs::path& out,
                  const fs::path& err) {
        pid_ = fork();
        if (pid_ != 0) return;
        int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (outFd < 0 || errFd < 0) _exit(126);
        dup2(outFd, 1);
        dup2(errFd, 2);
        // As a script's background job begins.
        if (sigintIgnored) ::signal(SIGINT, SIG_IGN);
        setenv("LD_PRELOAD", QUAYLINE_SLOW_FSYNC, 1);
        // A sanitizer build wants its runtime first among the libraries.
        const char* asanOptions = getenv("ASAN_OPTIONS");
        std::string options = asanOptions ? std::string(asanOptions) + ":" : std::string();
        setenv("ASAN_OPTIONS", (options + "verify_asan_link_order=0").c_str(), 1);
        execlp("ip", "ip", "netns", "exec", ns.c_str(), exe.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ~bridgeProcess() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    void send(int signalNumber) { kill(pid_, signalNumber); }

    // "status N" after a normal exit, "signal N" when a signal ended it.
    std::string waitForExit() {
        for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                if (WIFEXITED(status)) return "status " + std::to_string(WEXITSTATUS(status));
                return "signal " + std::to_string(WTERMSIG(status));
            }
            std::this_thread::sleep_for(10ms);
        }
        return "still running";
    }

private:
    pid_t pid_ = -1;
    bool exited_ = false;
};

bool savingPairings(const fs::path& dir) {
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().starts_with(".bridge-pairings-")) return true;
    return false;
}

// The executable in a folder of its own, beside a pairing file that pairs
// the page client's origin, in the player's network; a game server's address,
// 1.2.3.4:25565, in the internet's.
struct playerSetup {
    playerSetup() {
        fs::create_directories(bin);
        fs::copy_file(QUAYLINE_EXE, exe);
        std::ofstream(bin / "bridge-pairings.json")
            << "{\"" << test::testOrigin << "\": \"" << test::testToken << "\"}\n";
        test::inNetworkNamespace(network.internet, [&] {
            gameServer = std::make_unique<tcp::acceptor>(ioc, tcp::endpoint(asio::ip::make_address("1.2.3.4"), 25565));
        });
    }

    // The bridge's console output (its standard output and error).
    fs::path out() const { return temp.path() / "out"; }
    fs::path err() const { return temp.path() / "err"; }

    // This run's pairing code, from the banner of the bridge started with out() and err().
    std::string pairingCode() const {
        const std::string banner = test::waitForBanner(out(), err());
        std::smatch m;
        if (std::regex_search(banner, m, std::regex("Pairing code: ([0-9]{6})"))) return m[1];
        ADD_FAILURE() << "no pairing code in the banner: " << banner;
        return {};
    }

    test::tempDir temp;
    const fs::path bin = temp.path() / "bin";
    const fs::path exe = bin / "quayline";
    test::playerNetwork network;
    asio::io_context ioc;
    std::unique_ptr<tcp::acceptor> gameServer;  // the kernel completes the relay's connection
};

constexpr char namespacesNeedRoot[] =
    "making the player's and the internet's network namespaces needs root (scripts/test-namespace gives it where the "
    "kernel allows user namespaces)";

struct stopCase {
    const char* name;
    int signal;
    bool sigintIgnored;
};

void PrintTo(const stopCase& c, std::ostream* out) { *out << c.name; }

class stopTest : public ::testing::TestWithParam<stopCase> {};

TEST_P(stopTest, endsWithStatusZeroAfterThePairingSaveWithARelayOpen) {
    if (geteuid() != 0) GTEST_SKIP() << namespacesNeedRoot;
    playerSetup setup;
    const fs::path& bin = setup.bin;
    test::playerNetwork& network = setup.network;
    bridgeProcess bridge(setup.exe, network.player, GetParam().sigintIgnored, setup.out(), setup.err());
    const std::string code = setup.pairingCode();
    ASSERT_FALSE(code.empty());

    std::unique_ptr<test::pageClient> page;
    std::thread pairing;
    std::string pairingAnswer;
    test::inNetworkNamespace(network.player, [&] {
        page = std::make_unique<test::pageClient>(test::bridgePort);
        ASSERT_FALSE(page->openRelay("1.2.3.4", "25565"));
        ASSERT_FALSE(page->sendBinary(test::handshakePacket()));
    });
    ASSERT_TRUE(page);
    // A second website pairs; its save sits in the slow fsync when the signal comes.
    pairing = std::thread([&] {
        test::inNetworkNamespace(network.player, [&] {
            auto req = test::browserRequest(test::bhttp::verb::post, "/pair", "http://localhost:4000");
            req.body() = "{\"code\":\"" + code + "\"}";
            try {
                auto answer = test::send(test::bridgePort, req);
                if (answer.result_int() == 200) pairingAnswer = answer.body();
            } catch (const std::exception& e) {
                pairingAnswer = e.what();
            }
        });
    });
    for (auto until = std::chrono::steady_clock::now() + 10s;
         !savingPairings(bin) && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(savingPairings(bin)) << "the pairing save never began";
    ASSERT_TRUE(test::eventually([&] {
        return std::regex_search(readFile(setup.err()), std::regex("\\[connect\\] 1\\.2\\.3\\.4:25565"));
    })) << readFile(setup.err());

    bridge.send(GetParam().signal);
    EXPECT_EQ(bridge.waitForExit(), "status 0");
    pairing.join();

    // The relay was dropped with the process.
    test::inNetworkNamespace(network.player, [&] { EXPECT_TRUE(page->read().ec); });
    // The save in progress was finished, and nothing of it was left behind.
    EXPECT_FALSE(savingPairings(bin));
    auto saved = boost::json::parse(readFile(bin / "bridge-pairings.json")).as_object();
    EXPECT_EQ(saved.size(), 2u);
    EXPECT_TRUE(saved.contains(test::testOrigin));
    // And the page was sent the token saved for it before the process ended.
    ASSERT_TRUE(saved.contains("http://localhost:4000"));
    const std::string token(saved.at("http://localhost:4000").as_string());
    EXPECT_NE(pairingAnswer.find("\"token\":\"" + token + "\""), std::string::npos) << pairingAnswer;
}

INSTANTIATE_TEST_SUITE_P(signals, stopTest,
                         ::testing::Values(stopCase{"sigint", SIGINT, false},
                                           stopCase{"sigintInheritedAsIgnored", SIGINT, true},
                                           stopCase{"sigterm", SIGTERM, false}),
                         [](const ::testing::TestParamInfo<stopCase>& c) { return std::string(c.param.name); });

TEST(stopRequests, aSecondStopDuringASlowSaveSaysSoAndAThirdEndsAtOnceNamingTheWebsiteLost) {
    if (geteuid() != 0) GTEST_SKIP() << namespacesNeedRoot;
    playerSetup setup;
    ::setenv("QUAYLINE_FSYNC_SECONDS", "5", 1);  // each of the save's two flushes
    bridgeProcess bridge(setup.exe, setup.network.player, false, setup.out(), setup.err());
    ::unsetenv("QUAYLINE_FSYNC_SECONDS");
    const std::string code = setup.pairingCode();
    ASSERT_FALSE(code.empty());
    const std::string before = readFile(setup.bin / "bridge-pairings.json");

    int pairingStatus = 0;
    std::thread pairing([&] {
        test::inNetworkNamespace(setup.network.player, [&] {
            auto req = test::browserRequest(test::bhttp::verb::post, "/pair", "http://localhost:4000");
            req.body() = "{\"code\":\"" + code + "\"}";
            try {
                pairingStatus = test::send(test::bridgePort, req).result_int();
            } catch (const std::exception&) {
                pairingStatus = -1;  // the connection ended without an answer
            }
        });
    });
    for (auto until = std::chrono::steady_clock::now() + 10s;
         !savingPairings(setup.bin) && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(savingPairings(setup.bin)) << "the pairing save never began";

    const auto firstStop = std::chrono::steady_clock::now();
    bridge.send(SIGINT);
    std::this_thread::sleep_for(200ms);  // signals of one kind sent at once arrive as one
    bridge.send(SIGINT);
    EXPECT_TRUE(test::eventually([&] {
        return readFile(setup.err())
                   .find(
                       "Stopping once the pairing of http://localhost:4000 is saved (the disk is "
                       "slow). Stop again to quit at once: that website would have to pair "
                       "again.\n") != std::string::npos;
    })) << readFile(setup.err());
    bridge.send(SIGTERM);
    EXPECT_EQ(bridge.waitForExit(), "status 1");
    EXPECT_LT(std::chrono::steady_clock::now() - firstStop, 5s) << "the stop waited for the save";
    pairing.join();

    EXPECT_NE(readFile(setup.err())
                  .find("Stopped without finishing the pairing save: http://localhost:4000 has to pair again with a "
                        "new code.\n"),
              std::string::npos)
        << readFile(setup.err());
    EXPECT_EQ(pairingStatus, -1);
    EXPECT_EQ(readFile(setup.bin / "bridge-pairings.json"), before);
}

// A game server that echoes every byte, one thread per connection.
class echoServer {
public:
    explicit echoServer(tcp::acceptor& acceptor) : acceptor_(acceptor) {
        accepting_ = std::thread([this] {
            for (;;) {
                boost::system::error_code ec;
                auto socket = std::make_shared<tcp::socket>(acceptor_.accept(ec));
                if (ec) return;
                echoing_.emplace_back([socket] {
                    char bytes[4096];
                    boost::system::error_code e;
                    for (std::size_t n; (n = socket->read_some(asio::buffer(bytes), e)) > 0 && !e;)
                        asio::write(*socket, asio::buffer(bytes, n), e);
                });
            }
        });
    }
    // Once the bridge, and with it every connection, is gone.
    ~echoServer() {
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // ends the blocking accept
        accepting_.join();
        for (auto& t : echoing_) t.join();
    }

private:
    tcp::acceptor& acceptor_;
    std::thread accepting_;
    std::vector<std::thread> echoing_;
};

// Reads until `n` bytes have come back; false on an error.
bool readBack(test::pageClient& page, std::size_t n) {
    for (std::size_t got = 0; got < n;) {
        auto m = page.read();
        if (m.ec) return false;
        got += m.data.size();
    }
    return true;
}

TEST(slowDisk, aPairingSaveStallsNoRelayAndTokenChecksWaitForIt) {
    if (geteuid() != 0) GTEST_SKIP() << namespacesNeedRoot;
    playerSetup setup;
    const fs::path& bin = setup.bin;
    test::playerNetwork& network = setup.network;
    echoServer game(*setup.gameServer);
    auto bridge = std::make_unique<bridgeProcess>(setup.exe, network.player, false, setup.out(), setup.err());
    const std::string code = setup.pairingCode();
    ASSERT_FALSE(code.empty());

    // Relays on every event loop: connections go to the loops in turn, one loop per core.
    const std::size_t relays = std::min(2 * std::max(2u, std::thread::hardware_concurrency()), 32u);
    std::vector<std::unique_ptr<test::pageClient>> pages;
    std::thread pairing, check;
    std::atomic<bool> pairAnswered{false};
    std::string fileWhenChecked;
    int checkStatus = 0;
    auto slowest = std::chrono::steady_clock::duration::zero();
    std::size_t roundTrips = 0;
    test::inNetworkNamespace(network.player, [&] {
        const std::string handshake = test::handshakePacket();
        for (std::size_t i = 0; i < relays; ++i) {
            pages.push_back(std::make_unique<test::pageClient>(test::bridgePort));
            ASSERT_FALSE(pages.back()->openRelay("1.2.3.4", "25565"));
            ASSERT_FALSE(pages.back()->sendBinary(handshake));
            ASSERT_TRUE(readBack(*pages.back(), handshake.size()));
        }
    });
    ASSERT_EQ(pages.size(), relays);

    // A second website pairs; every fsync of its save takes a second.
    pairing = std::thread([&] {
        test::inNetworkNamespace(network.player, [&] {
            auto req = test::browserRequest(test::bhttp::verb::post, "/pair", "http://localhost:4000");
            req.body() = "{\"code\":\"" + code + "\"}";
            try {
                EXPECT_EQ(test::send(test::bridgePort, req).result_int(), 200);
            } catch (const std::exception& e) {
                ADD_FAILURE() << "pairing: " << e.what();
            }
            pairAnswered = true;
        });
    });
    for (auto until = std::chrono::steady_clock::now() + 10s;
         !savingPairings(bin) && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(savingPairings(bin)) << "the pairing save never began";

    // A token check made during the save is answered only once the save is done.
    check = std::thread([&] {
        test::inNetworkNamespace(network.player, [&] {
            auto req = test::browserRequest(test::bhttp::verb::get, "/health");
            req.set(test::bhttp::field::authorization, std::string("Bearer ") + test::testToken);
            checkStatus = test::send(test::bridgePort, req).result_int();
            fileWhenChecked = readFile(bin / "bridge-pairings.json");
        });
    });

    // Meanwhile every relay keeps relaying.
    test::inNetworkNamespace(network.player, [&] {
        const std::string bytes(32, 'x');
        for (auto until = std::chrono::steady_clock::now() + 20s;
             !pairAnswered && std::chrono::steady_clock::now() < until;) {
            for (auto& page : pages) {
                const auto start = std::chrono::steady_clock::now();
                ASSERT_FALSE(page->sendBinary(bytes));
                ASSERT_TRUE(readBack(*page, bytes.size()));
                slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
                ++roundTrips;
            }
        }
    });
    pairing.join();
    check.join();

    EXPECT_GE(roundTrips, 2 * relays) << "the relays were not used during the save";
    EXPECT_LT(slowest, 300ms) << "a relay stalled during the save";
    EXPECT_EQ(checkStatus, 200);
    EXPECT_NE(fileWhenChecked.find("http://localhost:4000"), std::string::npos)
        << "the token check was answered before the save ended";

    bridge.reset();
    pages.clear();
}

#endif

}  // namespace
}  // namespace quayline
