// Start-up behaviour of the real executable: banner, exit statuses, the
// pairing file across restarts. These tests own 127.0.0.1:25580.
#include "support/bridge_fixture.hpp"
#include "support/executable.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

namespace quayline {
namespace {

namespace fs = std::filesystem;
using test::bridgePort;
using test::writeFile;
using test::bhttp::field;
using test::bhttp::verb;

// A copy of the executable in a private directory, so that the pairing file
// it keeps beside itself is the test's own.
class startupTest : public test::executableTest {
protected:
    startupTest() {
        fs::create_directories(root / "bin");
        fs::create_directories(root / "work");
        exe = root / "bin" / fs::path(QUAYLINE_EXE).filename();
        fs::copy_file(QUAYLINE_EXE, exe);
    }

    // The working directory is root/work.
    using executableTest::start;
    void start(const std::vector<std::string>& args) { start(exe, args, root / "work"); }

    fs::path exe;
};

void expectFatalLine(const std::string& err, const std::string& message) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(err, m, std::regex(R"((\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )(.*)\n)"))) << err;
    EXPECT_EQ(m[2].str(), message);
}

const std::string usage =
    "  -forget string\n    \tRemove one website from the saved pairings and the account's websites (with Quayline "
    "stopped)\n"
    "  -link string\n    \tStart from a quayline://start link (as the installed link handler does)\n"
    "  -list\n    \tShow the paired websites, the Minecraft account and where they are saved\n"
    "  -origin string\n    \tOptional restriction to one website origin\n"
    "  -signin\n    \tSign in to your Minecraft account with Microsoft (with Quayline stopped)\n"
    "  -signout\n    \tSign out of your Minecraft account: its saved file is removed (with Quayline stopped)\n"
    "  -state string\n    \tOptional path for saved browser pairings\n"
    "  -version\n    \tShow the version and exit\n";

TEST_F(startupTest, commandLineProblemsExitWithTheUsage) {
    struct invocation {
        std::vector<std::string> args;
        int status;
        std::string firstLine;  // before "Usage of ..."
    };
    const invocation cases[] = {
        {{"-h"}, 0, ""},
        {{"--help"}, 0, ""},
        {{"-bogus"}, 2, "flag provided but not defined: -bogus\n"},
        {{"--state"}, 2, "flag needs an argument: -state\n"},
        {{"-origin=https://a.example", "-x=1"}, 2, "flag provided but not defined: -x\n"},
        // What a link that broke out of its quotes would leave: more arguments
        // after its own, none of them read or repeated.
        {{"-link", "quayline://start", "-origin", "x"}, 2, "-link takes the link as the last argument\n"},
        {{"-link=quayline://start", "--=x"}, 2, "-link takes the link as the last argument\n"},
        {{"-link", "quayline://start", "quayline://start"}, 2, "-link takes the link as the last argument\n"},
        {{"-origin", "https://a.example", "-link", "quayline://start"}, 2, "-link goes with -state only\n"},
        {{"-list", "-link", "quayline://start"}, 2, "-link goes with -state only\n"},
    };
    for (const auto& c : cases) {
        start(c.args);
        EXPECT_EQ(waitForExit(), c.status) << c.args[0];
        // The program's own name, not the folder it was started from.
        EXPECT_EQ(err(), c.firstLine + "Usage of " + exe.filename().string() + ":\n" + usage) << c.args[0];
        EXPECT_EQ(out(), "");
    }
}

TEST_F(startupTest, invalidOriginIsFatalBeforeThePairingFileIsRead) {
    writeFile(root / "bin" / "bridge-pairings.json", "not json");
    start({"-origin", "http://example.com"});
    EXPECT_EQ(waitForExit(), 1);
    expectFatalLine(err(), "website must use HTTPS or localhost");
    EXPECT_EQ(out(), "");

    start({"--origin=https://example.com/path"});
    EXPECT_EQ(waitForExit(), 1);
    expectFatalLine(err(), "enter the website origin only, e.g. https://example.com");
}

TEST_F(startupTest, badPairingFileIsFatal) {
    const std::pair<std::string, std::string> files[] = {
        {"{\"http://localhost:3000/\": \"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ\"}", "invalid saved pairing"},
        {"[]", ""},
        {"", ""},
    };
    for (const auto& [text, message] : files) {
        writeFile(root / "bin" / "bridge-pairings.json", text);
        start({});
        EXPECT_EQ(waitForExit(), 1) << text;
        std::string e = err();
        std::string pattern = R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Cannot load saved pairings: )";
        pattern += message;
        EXPECT_TRUE(std::regex_search(e, std::regex(pattern))) << e;
        EXPECT_EQ(out(), "");
    }
}

TEST_F(startupTest, takenPortIsFatalAndPrintsNoBanner) {
    asio::io_context ioc;
    tcp::acceptor holder(ioc, {asio::ip::make_address_v4("127.0.0.1"), bridgePort});
    start({});
    EXPECT_EQ(waitForExit(), 1);
    std::string e = err();
    EXPECT_TRUE(std::regex_match(e, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"
                                               "Cannot start local bridge on 127\\.0\\.0\\.1:25580: .+\n")))
        << e;
    EXPECT_EQ(out(), "");
}

TEST_F(startupTest, startLinkServesOnceAndSaysSoWhenAlreadyRunning) {
    // Refused links start nothing, name no file and repeat nothing of themselves.
    const std::string links[] = {"quayline://start/../../x", "quayline://start?-origin=x", "quayline://-version",
                                 "quayline://start\"", "quayline://" + std::string(40000, 'A')};
    for (const auto& link : links) {
        start({"-state", "p.json", "-link", link});
        EXPECT_EQ(waitForExit(), 2) << link.substr(0, 40);
        EXPECT_EQ(err(), "Quayline starts only from the link quayline://start: nothing was started.\n");
        EXPECT_EQ(out(), "");
    }
    EXPECT_FALSE(fs::exists(root / "work" / "p.json"));

    start({"-state", "p.json", "-link", "quayline://start/"});
    EXPECT_NE(waitForBanner(), "");
    EXPECT_EQ(err(), "");

    test::childProcess second(exe, {"-state", "p.json", "-link", "QUAYLINE://START"}, root / "work",
                              root / "second.out", root / "second.err");
    EXPECT_EQ(second.waitForExit(test::eventTimeout), 0);
    EXPECT_EQ(test::readFile(root / "second.out"),
              "Quayline is already running: 127.0.0.1:25580 is taken, most likely by Quayline in another window.\n"
              "If no Quayline window is open, another program holds it: close that program, then start Quayline "
              "again.\n");
    EXPECT_EQ(test::readFile(root / "second.err"), "");
}

TEST_F(startupTest, bannerShowsTheCodeAndTheSavedPairings) {
    // A relative -state is taken from the working directory, not the executable's.
    fs::create_directories(root / "work" / "sub");
    writeFile(root / "work" / "sub" / "p.json",
              "{\"https://a.example\": \"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ\",\n"
              " \"https://b.example\": \"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ\"}");
    start({"-state", "sub/p.json", "-origin", "https://a.example/", "ignored", "-bogus"});
    std::string banner = waitForBanner();
    EXPECT_TRUE(std::regex_match(banner, std::regex("\n"
                                                    "Quayline ready\n"
                                                    "Listening: http://127\\.0\\.0\\.1:25580 \\(this computer only\\)\n"
                                                    "Pairing code: [0-9]{6} \\(valid for 5 minutes, 5 attempts\\)\n"
                                                    "Saved browser pairings: 2\n" +
                                                    std::string(std::string_view(QUAYLINE_MSA_CLIENT_ID).empty()
                                                                    ? "Online play: not available in this build\n"
                                                                    : "Minecraft account: not signed in \\(quayline "
                                                                      "-signin, or from a website\\)\n") +
                                                    "\n"
                                                    "First use: enter the 6-digit code on the website\\.\n"
                                                    "Paired browsers reconnect automatically after restart\\.\n"
                                                    "Keep this window open\\. Press Ctrl\\+C to stop\\.\n")))
        << banner;
    EXPECT_EQ(err(), "");

    // Only IPv4 loopback is served.
    asio::io_context ioc;
    tcp::socket probe(ioc);
    boost::system::error_code ec;
    probe.connect({asio::ip::make_address_v6("::1"), bridgePort}, ec);
    EXPECT_TRUE(ec);
}

TEST_F(startupTest, pairingSurvivesARestart) {
    start({});
    std::smatch code;
    std::string banner = waitForBanner();
    ASSERT_TRUE(std::regex_search(banner, code, std::regex("Pairing code: ([0-9]{6})")));
    EXPECT_NE(banner.find("Saved browser pairings: 0\n"), std::string::npos);

    auto pairing = test::browserRequest(verb::post, "/pair");
    pairing.body() = "{\"code\":\"" + code[1].str() + "\"}";
    auto paired = test::send(bridgePort, pairing);
    ASSERT_EQ(paired.result_int(), 200) << paired.body();
    std::string token(boost::json::parse(paired.body()).at("token").as_string());
    EXPECT_EQ(token.size(), 43u);
    // The log's own thread writes the line a moment later.
    EXPECT_TRUE(test::eventually([&] {
        return std::regex_search(err(), std::regex("\\[pair\\] paired website http://localhost:3000\n"));
    })) << err();
    EXPECT_TRUE(fs::exists(root / "bin" / "bridge-pairings.json"));
    EXPECT_FALSE(fs::exists(root / "work" / "bridge-pairings.json"));

    start({});
    EXPECT_NE(waitForBanner().find("Saved browser pairings: 1\n"), std::string::npos);
    auto health = test::browserRequest(verb::get, "/health");
    health.set(field::authorization, "Bearer " + token);
    auto res = test::send(bridgePort, health);
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), "{\"loopback\":true,\"protocol\":\"quayline-v3\"}\n");
}

}  // namespace
}  // namespace quayline
