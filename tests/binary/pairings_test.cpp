// The player's view of the pairing file through the real executable: -list
// shows the paired websites and the file, -forget takes one back through the
// atomic save, and refuses while a bridge holds the port. These tests own
// 127.0.0.1:25580.
#include "support/executable.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace quayline {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::readFile;

const std::string tokenA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string tokenB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
const std::string tokenC = "ccccccccccccccccccccccccccccccccccccccccccc";

// Three websites, written as the bridge writes them.
const std::string threeWebsites =
    "{\n"
    "  \"http://localhost:3000\": \"" +
    tokenA +
    "\",\n"
    "  \"https://a.example\": \"" +
    tokenB +
    "\",\n"
    "  \"https://b.example:8443\": \"" +
    tokenC +
    "\"\n"
    "}";

class pairingsTest : public test::executableTest {
protected:
    pairingsTest() : file(root / "pairings.json") {
        test::writeFile(file, threeWebsites);
#ifndef _WIN32
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
#endif
    }

    // Runs the executable on the test's pairing file until it exits.
    int run(std::vector<std::string> args) {
        args.insert(args.begin(), {"-state", file.string()});
        start(QUAYLINE_EXE, args, root);
        auto status = waitForExit(10s);
        EXPECT_TRUE(status) << "still running";
        return status.value_or(-1);
    }

    void expectRefusal(const std::string& message) {
        // The command's own words alone, without the log's timestamp.
        EXPECT_EQ(err(), message + "\n");
        EXPECT_EQ(out(), "");
        EXPECT_EQ(readFile(file), threeWebsites);
    }

    fs::path file;
};

// -list's last line: the account, or that this build has no online play.
const std::string accountLine = std::string_view(QUAYLINE_MSA_CLIENT_ID).empty()
                                    ? "Online play: not available in this build.\n"
                                    : "Minecraft account: not signed in (quayline -signin).\n";

TEST_F(pairingsTest, listShowsTheOriginsAndTheFileButNoToken) {
    EXPECT_EQ(run({"-list"}), 0);
    EXPECT_EQ(out(), "Pairing file: " + file.string() +
                         "\n"
                         "Paired websites: 3\n"
                         "  http://localhost:3000\n"
                         "  https://a.example\n"
                         "  https://b.example:8443\n"
                         "To take one back, stop Quayline and run it with -forget and the website.\n" +
                         accountLine);
    EXPECT_EQ(err(), "");

    fs::remove(file);
    EXPECT_EQ(run({"--list"}), 0);
    EXPECT_EQ(out(), "Pairing file: " + file.string() + "\nNo website is paired.\n" + accountLine);

    test::writeFile(file, "not json");
    EXPECT_EQ(run({"-list"}), 1);
    EXPECT_TRUE(err().starts_with("Cannot load saved pairings: ")) << err();
}

TEST_F(pairingsTest, forgetRemovesOneWebsiteAndKeepsTheOthersTokens) {
    // A non-canonical form of a paired origin names it too.
    EXPECT_EQ(run({"-forget", "https://a.example/"}), 0);
    EXPECT_EQ(out(), "Forgot https://a.example: it has to pair again to use Quayline. Paired websites left: 2\n");
    EXPECT_EQ(err(), "");
    EXPECT_EQ(readFile(file),
              "{\n"
              "  \"http://localhost:3000\": \"" +
                  tokenA +
                  "\",\n"
                  "  \"https://b.example:8443\": \"" +
                  tokenC +
                  "\"\n"
                  "}");
#ifndef _WIN32
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
    EXPECT_EQ(run({"--forget=http://localhost:3000"}), 0);
    EXPECT_EQ(run({"-forget", "https://b.example:8443"}), 0);
    EXPECT_EQ(out(), "Forgot https://b.example:8443: it has to pair again to use Quayline. Paired websites left: 0\n");
    EXPECT_EQ(readFile(file), "{}");
    EXPECT_EQ(run({"-list"}), 0);
    EXPECT_NE(out().find("No website is paired.\n"), std::string::npos);
    EXPECT_TRUE(temp.temporaryPairingFiles().empty());
}

TEST_F(pairingsTest, forgetRefusesWhatIsNotPairedAndChangesNothing) {
    const char* const unknown[] = {"https://c.example", "https://A.example", "a.example", ""};
    for (const char* origin : unknown) {
        EXPECT_EQ(run({"-forget", origin}), 1) << origin;
        expectRefusal(std::string("Not a paired website: ") + origin +
                      " (quayline -list shows the paired websites, as scheme://host[:port])");
    }
    EXPECT_EQ(run({"-list", "-forget", "https://a.example"}), 2);
    EXPECT_EQ(readFile(file), threeWebsites);
}

TEST_F(pairingsTest, aCompactFileOfThousandsOfWebsitesStaysLoadableAfterAForget) {
    // 14,501 hand-added websites, compact: 1,029,572 bytes, under the 1 MiB that loading allows; one website per
    // line would take 58,004 bytes more.
    std::string compact = "{";
    for (int i = 0; i <= 14500; ++i) {
        const std::string number = std::to_string(i);
        compact += (i ? ",\"https://site" : "\"https://site") + std::string(5 - number.size(), '0') + number +
                   ".test\":\"" + tokenA + "\"";
    }
    compact += "}";
    ASSERT_EQ(compact.size(), 1029572u);
    test::writeFile(file, compact);

    EXPECT_EQ(run({"-forget", "https://site00000.test"}), 0) << err();
    EXPECT_LE(fs::file_size(file), 1024u * 1024u);
    EXPECT_EQ(run({"-list"}), 0) << err();
    EXPECT_NE(out().find("Paired websites: 14500\n"), std::string::npos);
}

TEST_F(pairingsTest, forgetRefusesWhileABridgeHoldsThePort) {
    // Another instance serving the same file.
    test::tempDir other;
    test::childProcess bridge(QUAYLINE_EXE, {"-state", file.string()}, root, other.path() / "out",
                              other.path() / "err");
    test::waitForBanner(other.path() / "out", other.path() / "err");

    EXPECT_EQ(run({"-forget", "https://a.example"}), 1);
    expectRefusal(
        "Stop Quayline first, then forget the website: it is running (127.0.0.1:25580 is taken), and would save "
        "its own state back over the change.");
    // Listing needs no port.
    EXPECT_EQ(run({"-list"}), 0);
}

#ifndef _WIN32
bool saving(const fs::path& dir) {
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().starts_with(".bridge-pairings-")) return true;
    return false;
}

TEST_F(pairingsTest, aForgetKilledMidSaveLeavesTheFileWhole) {
    // Every fsync takes a second: the kill lands while the new file is being written out.
    ::setenv("LD_PRELOAD", QUAYLINE_SLOW_FSYNC, 1);
    const char* asanOptions = std::getenv("ASAN_OPTIONS");
    const std::string savedAsanOptions = asanOptions ? asanOptions : "";
    ::setenv("ASAN_OPTIONS", (savedAsanOptions + ":verify_asan_link_order=0").c_str(), 1);
    auto forget = std::make_unique<test::childProcess>(
        QUAYLINE_EXE, std::vector<std::string>{"-state", file.string(), "-forget", "https://a.example"}, root,
        root / "out", root / "err");
    ::unsetenv("LD_PRELOAD");
    ::setenv("ASAN_OPTIONS", savedAsanOptions.c_str(), 1);
    for (auto until = std::chrono::steady_clock::now() + 10s;
         !saving(root) && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(saving(root)) << "the save never began; stderr: " << err();
    forget.reset();  // SIGKILL

    EXPECT_EQ(readFile(file), threeWebsites);
    // The next forget holds the port, so it clears what the killed one left.
    EXPECT_EQ(run({"-forget", "https://a.example"}), 0);
    EXPECT_FALSE(saving(root));
    EXPECT_EQ(run({"-list"}), 0);
    EXPECT_EQ(out().find("https://a.example\n"), std::string::npos) << out();
}

TEST_F(pairingsTest, forgetTellsAnotherForgetAtWorkFromARunningBridge) {
    // The first forget sits in a slow save; the second finds the file taken, by a command.
    ::setenv("LD_PRELOAD", QUAYLINE_SLOW_FSYNC, 1);
    ::setenv("QUAYLINE_FSYNC_SECONDS", "3", 1);
    const char* asanOptions = std::getenv("ASAN_OPTIONS");
    const std::string savedAsanOptions = asanOptions ? asanOptions : "";
    ::setenv("ASAN_OPTIONS", (savedAsanOptions + ":verify_asan_link_order=0").c_str(), 1);
    test::tempDir first;
    test::childProcess forget(QUAYLINE_EXE, {"-state", file.string(), "-forget", "https://a.example"}, root,
                              first.path() / "out", first.path() / "err");
    ::unsetenv("LD_PRELOAD");
    ::unsetenv("QUAYLINE_FSYNC_SECONDS");
    ::setenv("ASAN_OPTIONS", savedAsanOptions.c_str(), 1);
    for (auto until = std::chrono::steady_clock::now() + 10s;
         !saving(root) && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(saving(root)) << "the save never began; stderr: " << readFile(first.path() / "err");

    EXPECT_EQ(run({"-forget", "https://b.example:8443"}), 1);
    expectRefusal("Another Quayline command is changing the pairing file: run -forget again once it has finished.");
    EXPECT_EQ(forget.waitForExit(15s), 0);
    EXPECT_EQ(run({"-forget", "https://b.example:8443"}), 0) << err();
}
#endif

}  // namespace
}  // namespace quayline
