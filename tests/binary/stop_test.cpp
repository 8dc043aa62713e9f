// The real executable's -version, and how it ends: SIGINT (also when the
// parent left it ignored) and SIGTERM end it with status 0, with a relay open
// and a pairing save under way, and the pairing file is whole afterwards.
// These tests own 127.0.0.1:25580.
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
#include <boost/json/parse.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <thread>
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

void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// The home network of a player and the internet beyond it: the bridge runs
// in the player's namespace, a game server listens on 1.2.3.4:25565 in the
// internet's, reached through a veth pair and the default route.
class playerNetwork {
public:
    playerNetwork() {
        run("ip netns add " + player);
        run("ip netns add " + internet);
        run("ip link add " + playerLink + " type veth peer name " + internetLink);
        run("ip link set " + playerLink + " netns " + player);
        run("ip link set " + internetLink + " netns " + internet);
        run("ip -n " + player + " link set lo up");
        run("ip -n " + player + " link set " + playerLink + " up");
        run("ip -n " + player + " addr add 192.168.77.2/24 dev " + playerLink);
        run("ip -n " + player + " route add default via 192.168.77.1");
        run("ip -n " + internet + " link set lo up");
        run("ip -n " + internet + " link set " + internetLink + " up");
        run("ip -n " + internet + " addr add 192.168.77.1/24 dev " + internetLink);
        run("ip -n " + internet + " addr add 1.2.3.4/32 dev lo");
    }
    ~playerNetwork() {
        std::system(("ip netns delete " + player + " 2>/dev/null").c_str());
        std::system(("ip netns delete " + internet + " 2>/dev/null").c_str());
    }

    const std::string suffix = std::to_string(getpid());
    const std::string player = "qlstop-p" + suffix, internet = "qlstop-i" + suffix;
    const std::string playerLink = "qlp" + suffix, internetLink = "qli" + suffix;
};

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

struct stopCase {
    const char* name;
    int signal;
    bool sigintIgnored;
};

void PrintTo(const stopCase& c, std::ostream* out) { *out << c.name; }

class stopTest : public ::testing::TestWithParam<stopCase> {};

TEST_P(stopTest, endsWithStatusZeroAfterThePairingSaveWithARelayOpen) {
    if (geteuid() != 0) GTEST_SKIP() << "making the player's and the internet's network namespaces needs root (scripts/test-namespace gives it where the kernel allows user namespaces)";
    test::tempDir temp;
    const fs::path bin = temp.path() / "bin";
    fs::create_directories(bin);
    const fs::path exe = bin / "quayline";
    fs::copy_file(QUAYLINE_EXE, exe);
    // The page's origin is paired already, with the token the page client presents.
    std::ofstream(bin / "bridge-pairings.json") << "{\"" << test::testOrigin << "\": \"" << test::testToken << "\"}\n";

    playerNetwork network;
    asio::io_context ioc;
    std::unique_ptr<tcp::acceptor> gameServer;  // the kernel completes the relay's connection
    test::inNetworkNamespace(network.internet, [&] {
        gameServer = std::make_unique<tcp::acceptor>(ioc, tcp::endpoint(asio::ip::make_address("1.2.3.4"), 25565));
    });

    bridgeProcess bridge(exe, network.player, GetParam().sigintIgnored, temp.path() / "out", temp.path() / "err");
    const std::string banner = test::waitForBanner(temp.path() / "out", temp.path() / "err");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(banner, m, std::regex("Pairing code: ([0-9]{6})")));
    const std::string code = m[1];

    std::unique_ptr<test::pageClient> page;
    std::thread pairing;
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
                test::send(test::bridgePort, req);
            } catch (const std::exception&) {
                // The process may end before it answers.
            }
        });
    });
    for (auto until = std::chrono::steady_clock::now() + 10s;
         !savingPairings(bin) && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(savingPairings(bin)) << "the pairing save never began";
    ASSERT_TRUE(std::regex_search(readFile(temp.path() / "err"), std::regex("\\[connect\\] 1\\.2\\.3\\.4:25565")))
        << readFile(temp.path() / "err");

    bridge.send(GetParam().signal);
    EXPECT_EQ(bridge.waitForExit(), "status 0");
    pairing.join();

    // The relay was dropped with the process.
    test::inNetworkNamespace(network.player, [&] { EXPECT_TRUE(page->read().ec); });
    // The save in progress was finished, and nothing of it was left behind.
    EXPECT_FALSE(savingPairings(bin));
    auto saved = boost::json::parse(readFile(bin / "bridge-pairings.json")).as_object();
    EXPECT_EQ(saved.size(), 2u);
    EXPECT_TRUE(saved.contains("http://localhost:4000"));
    EXPECT_TRUE(saved.contains(test::testOrigin));
}

INSTANTIATE_TEST_SUITE_P(signals, stopTest,
                         ::testing::Values(stopCase{"sigint", SIGINT, false},
                                           stopCase{"sigintInheritedAsIgnored", SIGINT, true},
                                           stopCase{"sigterm", SIGTERM, false}),
                         [](const ::testing::TestParamInfo<stopCase>& c) { return std::string(c.param.name); });

#endif

}  // namespace
}  // namespace quayline
