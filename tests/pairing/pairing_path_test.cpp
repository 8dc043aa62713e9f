// A pairing path that is a link: the user keeps the file elsewhere and points
// the bridge at it. Saving replaces the file the link leads to, beside it, and
// leaves the link a link.
#include "pairing/store.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace quayline {
namespace {

namespace fs = std::filesystem;

std::string readText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::size_t temporaryFilesIn(const fs::path& dir) {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(dir))
        n += entry.path().filename().string().starts_with(".bridge-pairings-");
    return n;
}

TEST(pairingPath, saveThroughALinkReplacesItsTargetAndKeepsTheLink) {
    test::tempDir temp;
    fs::create_directories(temp.path() / "kept" / "deeper");
    fs::create_directories(temp.path() / "links");
    const fs::path target = temp.path() / "kept" / "deeper" / "pairings.json";
    std::ofstream(target) << "{}";
    // A relative link, and a link to that link.
    const fs::path link = temp.path() / "links" / "first.json";
    const fs::path chained = temp.path() / "chained.json";
    std::error_code linkError;
    fs::create_symlink("../kept/deeper/pairings.json", link, linkError);
    if (!linkError) fs::create_symlink(link, chained, linkError);
    if (linkError) GTEST_SKIP() << "this platform cannot make links here: " << linkError.message();

    const pairingSet one{{"https://a.example", std::string(43, 'A')}};
    const pairingSet two{{"https://b.example", std::string(43, 'B')}};
    for (const auto& [path, set] : {std::pair{link, one}, std::pair{chained, two}}) {
        ASSERT_FALSE(savePairings(path, set)) << path;
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_TRUE(fs::is_symlink(chained));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
        auto loaded = loadPairings(path);
        ASSERT_TRUE(loaded) << loaded.error().message();
        EXPECT_EQ(*loaded, set);
        EXPECT_EQ(temporaryFilesIn(temp.path() / "links") + temporaryFilesIn(temp.path()) +
                      temporaryFilesIn(target.parent_path()),
                  0u);
    }
    EXPECT_EQ(readText(target), "{\n  \"https://b.example\": \"" + std::string(43, 'B') + "\"\n}");
}

}  // namespace
}  // namespace quayline
