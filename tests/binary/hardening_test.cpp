// What a hostile local process or a broken file system can do to the real
// executable: pairing paths that are not regular files, temporary files that
// a killed save left behind, and connections held until no descriptor is left.
// These tests own 127.0.0.1:25580.
#include "support/bridge_fixture.hpp"
#include "support/executable.hpp"

#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#endif

namespace quayline {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::bridgePort;
using test::readFile;
using test::writeFile;
using test::bhttp::field;
using test::bhttp::verb;

const std::string pairingText = std::string("{\n  \"") + test::testOrigin + "\": \"" + test::testToken + "\"\n}";

// The executable itself, run in the test's directory.
class hardeningTest : public test::executableTest {
protected:
    using executableTest::start;
    void start(const std::vector<std::string>& args) { start(QUAYLINE_EXE, args, root); }
};

#ifndef _WIN32

// Start-up must neither hang on nor read without end what is not a regular
// file: each is refused like an unreadable pairing file.
TEST_F(hardeningTest, pairingPathThatIsNotARegularFileIsRefused) {
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", root / "zero");
    fs::create_directory(root / "directory");
    fs::create_symlink(root / "fifo", root / "link-to-fifo");
    // Valid JSON, but far beyond any pairing file this program writes.
    writeFile(root / "huge.json", "{}" + std::string(4 * 1024 * 1024, ' '));
    for (const char* name : {"fifo", "zero", "directory", "link-to-fifo", "huge.json"}) {
        start({"-state", (root / name).string()});
        const auto status = waitForExit(5s);
        ASSERT_TRUE(status) << name << " blocked start-up";
        EXPECT_EQ(*status, 1) << name;
        EXPECT_TRUE(std::regex_match(err(), std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"
                                                       "Cannot load saved pairings: .+\n")))
            << name << ": " << err();
    }
}

// A save cut short by kill -9 leaves a complete temporary file holding a
// token; the next start removes those of our own naming, once it holds the
// port (so that no other instance can be saving), and nothing else.
TEST_F(hardeningTest, staleTemporaryPairingFilesAreRemovedOnceTheListenerIsHeld) {
    const fs::path state = root / "p.json";
    writeFile(state, pairingText);
    const std::string stale[] = {".bridge-pairings-0123456789abcdef", ".bridge-pairings-fedcba9876543210"};
    const std::string kept[] = {".bridge-pairings-keep", ".bridge-pairings-0123456789abcdeg",
                                ".bridge-pairings-0123456789abcdef0", "bridge-pairings-0123456789abcdef"};
    for (const auto& name : stale) writeFile(root / name, pairingText);
    for (const auto& name : kept) writeFile(root / name, "x");

    {
        // Another instance holds the port: it may be saving, so nothing is removed.
        asio::io_context ioc;
        tcp::acceptor holder(ioc, {asio::ip::make_address_v4("127.0.0.1"), bridgePort});
        start({"-state", state.string()});
        ASSERT_TRUE(waitForExit());
        for (const auto& name : stale) EXPECT_TRUE(fs::exists(root / name)) << name;
    }

    start({"-state", state.string()});
    ASSERT_FALSE(waitForBanner().empty());
    for (const auto& name : stale) EXPECT_FALSE(fs::exists(root / name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(root / name)) << name;
    EXPECT_EQ(readFile(state), pairingText);
}

// A local process that holds as many connections as it can, each with a
// request whose answer it never reads, must not keep the bridge from
// answering anyone else, even when the bridge has few descriptors.
TEST_F(hardeningTest, healthAnswersWhileALocalProcessHoldsEveryConnectionItCan) {
    const fs::path state = root / "p.json";
    writeFile(state, pairingText);
    const fs::path prlimit = "/usr/bin/prlimit";
    if (!fs::exists(prlimit)) GTEST_SKIP() << "prlimit (util-linux) is missing";
    start(prlimit, {"--nofile=256:256", QUAYLINE_EXE, "-state", state.string()}, root);
    ASSERT_FALSE(waitForBanner().empty());

    rlimit own{};
    ::getrlimit(RLIMIT_NOFILE, &own);
    own.rlim_cur = std::min<rlim_t>(own.rlim_max, 4096);
    ::setrlimit(RLIMIT_NOFILE, &own);
    const std::size_t wanted = static_cast<std::size_t>(own.rlim_cur) - 64;

    auto health = test::browserRequest(verb::get, "/health");
    health.set(field::authorization, test::testToken);
    const std::string one = std::string("GET /health HTTP/1.1\r\nHost: 127.0.0.1:25580\r\nOrigin: ") +
                            test::testOrigin + "\r\nAuthorization: " + test::testToken + "\r\n\r\n";
    const std::string pipelined = one + one + one;

    asio::io_context ioc;
    std::vector<tcp::socket> held;
    for (std::size_t i = 0; i < wanted; ++i) {
        tcp::socket s(ioc);
        boost::system::error_code ec;
        s.connect({asio::ip::make_address_v4("127.0.0.1"), bridgePort}, ec);
        if (ec) break;
        asio::write(s, asio::buffer(pipelined), ec);
        held.push_back(std::move(s));
    }
    if (held.size() < 1000) GTEST_SKIP() << "this process may open only " << held.size() << " connections";

    const auto asked = std::chrono::steady_clock::now();
    const auto answer = test::send(bridgePort, health);
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(answer.result_int(), 200);
    std::cout << "health answered in " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms beside " << held.size() << " held connections\n";
    // A starved bridge never answers; how soon a healthy one does depends on the build and the
    // cores (well under a second in a release build, over three under ThreadSanitizer on two).
    EXPECT_LT(took, test::eventTimeout);
}

#endif

}  // namespace
}  // namespace quayline
