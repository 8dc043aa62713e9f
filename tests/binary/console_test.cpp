// The real executable with a console that takes no output, or none at all:
// standard error into a pipe nobody reads keeps every check and relay
// answered, and a pipe whose reader is gone costs only the log lines (no
// SIGPIPE), also when the line is the one a pairing logs before its token is
// sent. These tests own 127.0.0.1:25580.
#include <gtest/gtest.h>

#ifndef _WIN32
#include "support/bridge_fixture.hpp"
#include "support/executable.hpp"
#include "support/network_namespace.hpp"
#include "support/page_client.hpp"

#include <boost/json/parse.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>
#endif

namespace quayline {
namespace {

#ifndef _WIN32

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::readFile;

// The executable with its banner in a file and its log into a pipe whose
// reading end the test holds (or has closed), optionally in a network namespace.
class consoleBridge {
public:
    consoleBridge(const fs::path& dir, std::size_t pipeBytes, const std::string& ns = {}) : out_(dir / "out") {
        fs::create_directories(dir / "bin");
        fs::copy_file(QUAYLINE_EXE, dir / "bin" / "quayline");
        std::ofstream(dir / "bin" / "bridge-pairings.json")
            << "{\"" << test::testOrigin << "\": \"" << test::testToken << "\"}\n";
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
        ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(pipeBytes));
        reader_ = fds[0];
        pid_ = ::fork();
        if (pid_ == 0) {
            const int outFd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (outFd < 0) ::_exit(126);
            ::dup2(outFd, 1);
            ::dup2(fds[1], 2);
            const std::string exe = (dir / "bin" / "quayline").string();
            if (ns.empty()) ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
            else ::execlp("ip", "ip", "netns", "exec", ns.c_str(), exe.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
    }
    ~consoleBridge() {
        if (running()) ::kill(pid_, SIGKILL);
        if (!ended_) ::waitpid(pid_, nullptr, 0);
        closeReader();
    }

    // This run's pairing code, from the banner.
    std::string pairingCode() const {
        const std::string banner = test::waitForBanner(out_, out_);
        std::smatch m;
        if (std::regex_search(banner, m, std::regex("Pairing code: ([0-9]{6})"))) return m[1];
        ADD_FAILURE() << "no pairing code in the banner: " << banner;
        return {};
    }
    void closeReader() {
        if (reader_ >= 0) ::close(reader_);
        reader_ = -1;
    }
    // Whether the process is still there; how it ended is kept in ending().
    bool running() {
        if (ended_) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
        ended_ = true;
        ending_ = WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                      : "status " + std::to_string(WEXITSTATUS(status));
        return false;
    }
    const std::string& ending() const { return ending_; }
    // Everything the log holds so far; the bridge goes on writing.
    std::string drain() {
        ::fcntl(reader_, F_SETFL, O_NONBLOCK);
        std::string text;
        char buffer[65536];
        for (auto quietSince = std::chrono::steady_clock::now();
             std::chrono::steady_clock::now() - quietSince < 500ms;) {
            const ssize_t n = ::read(reader_, buffer, sizeof buffer);
            if (n > 0) {
                text.append(buffer, static_cast<std::size_t>(n));
                quietSince = std::chrono::steady_clock::now();
            } else {
                std::this_thread::sleep_for(10ms);
            }
        }
        return text;
    }

private:
    fs::path out_;
    pid_t pid_ = -1;
    int reader_ = -1;
    bool ended_ = false;
    std::string ending_;
};

http::response pair(const std::string& code) {
    auto req = test::browserRequest(test::bhttp::verb::post, "/pair", "http://localhost:4000");
    req.body() = "{\"code\":\"" + code + "\"}";
    return test::send(test::bridgePort, req);
}

int health(const std::string& origin, const std::string& token) {
    auto req = test::browserRequest(test::bhttp::verb::get, "/health", origin);
    req.set(test::bhttp::field::authorization, "Bearer " + token);
    return test::send(test::bridgePort, req).result_int();
}

TEST(console, aLogReaderThatIsGoneCostsOnlyTheLinesAndThePageGetsItsToken) {
    test::tempDir temp;
    consoleBridge bridge(temp.path(), 4096);
    const std::string code = bridge.pairingCode();
    ASSERT_FALSE(code.empty());
    bridge.closeReader();

    http::response answer;
    ASSERT_NO_THROW(answer = pair(code)) << "the bridge ended: " << (bridge.running() ? "" : bridge.ending());
    ASSERT_EQ(answer.result_int(), 200) << answer.body();
    const auto token = boost::json::parse(answer.body()).at("token").as_string();
    EXPECT_EQ(health("http://localhost:4000", std::string(token)), 200);
    EXPECT_TRUE(bridge.running()) << bridge.ending();
}

TEST(console, aLogNobodyReadsStallsNoCheckOrRelayAndShowsItsLinesOnceRead) {
    if (::geteuid() != 0) GTEST_SKIP() << "making the player's and the internet's network namespaces needs root";
    test::tempDir temp;
    test::playerNetwork network;
    // A pipe of one page: the bridge's first few dozen lines fill it.
    consoleBridge bridge(temp.path(), 4096, network.player);
    ASSERT_FALSE(bridge.pairingCode().empty());

    // Relays whose game server refuses the connection, one log line each, and a check between them.
    constexpr int relays = 300;
    test::inNetworkNamespace(network.player, [&] {
        for (int i = 0; i < relays; ++i) {
            test::pageClient page(test::bridgePort);
            const auto started = std::chrono::steady_clock::now();
            page.openRelay(test::playerNetwork::gameAddress, "1");
            ASSERT_EQ(page.upgradeAnswer().result_int(), 502) << "relay " << i << " not answered";
            ASSERT_LT(std::chrono::steady_clock::now() - started, 5s) << "relay " << i;
            ASSERT_EQ(health(test::testOrigin, test::testToken), 200) << "check " << i;
        }
    });

    const std::string log = bridge.drain();
    const std::regex failed(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[connect\] failed 1\.2\.3\.4:1\n)");
    const auto lines = std::distance(std::sregex_iterator(log.begin(), log.end(), failed), std::sregex_iterator());
    EXPECT_EQ(lines, relays) << log.substr(0, 2000);
    EXPECT_TRUE(bridge.running()) << bridge.ending();
}

#endif

}  // namespace
}  // namespace quayline
