#include "base/error.hpp"
#include "pairing/base64url.hpp"
#include "pairing/store.hpp"
#include "pairing/token.hpp"
#include "support/temp_dir.hpp"

#include <boost/json/error.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace quayline {
namespace {

namespace fs = std::filesystem;

const std::string tokenA(43, 'A');
const std::string tokenB = "abcdefghijklmnopqrstuvwxyz0123456789-_ABCDE";

class pairingFile : public testing::Test {
protected:
    void write(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    std::vector<std::string> temporaryFiles() const { return temp.temporaryPairingFiles(); }

    test::tempDir temp;
    const fs::path& dir = temp.path();
    const fs::path path = dir / "bridge-pairings.json";
};

TEST_F(pairingFile, missingFileOrDirectoryIsAnEmptySet) {
    for (const fs::path& p : {path, dir / "missing" / "bridge-pairings.json"}) {
        auto set = loadPairings(p);
        ASSERT_TRUE(set.has_value()) << p << ": " << set.error().message();
        EXPECT_TRUE(set->empty());
    }
}

TEST_F(pairingFile, loadCases) {
    const std::string entryA = "\"https://example.com\": \"" + tokenA + "\"";
    struct loadCase {
        std::string text;
        pairingSet expected;
    };
    const loadCase accepted[] = {
        {"null", {}},
        {"{}", {}},
        {" \n null \n", {}},
        {"{\n  " + entryA + "\n}", {{"https://example.com", tokenA}}},
        // A repeated name keeps its later value.
        {"{" + entryA + ", \"https://example.com\": \"" + tokenB + "\"}", {{"https://example.com", tokenB}}},
        // Carriage returns and line feeds inside a token are skipped when it is checked.
        {"{\"http://localhost:3000\": \"" + tokenA.substr(0, 20) + "\\r\\n" + tokenA.substr(20) + "\"}",
         {{"http://localhost:3000", tokenA.substr(0, 20) + "\r\n" + tokenA.substr(20)}}},
        // Escaped characters are read back as themselves.
        {"{\"https://a\\u0026b.example\": \"" + tokenA + "\"}", {{"https://a&b.example", tokenA}}},
    };
    for (const loadCase& c : accepted) {
        SCOPED_TRACE(c.text);
        write(path, c.text);
        auto set = loadPairings(path);
        ASSERT_TRUE(set.has_value()) << set.error().message();
        EXPECT_EQ(*set, c.expected);
    }
}

TEST_F(pairingFile, undecodableFilesFailWithTheReadersError) {
    const std::string refused[] = {
        "",                                 // zero bytes
        "\xEF\xBB\xBF{}",                   // byte-order mark
        "{",                                //
        "[]",                               // not an object
        "\"https://example.com\"",          //
        "{\"https://example.com\": 42}",    // a value that is not a string
        "{\"https://example.com\": null}",  //
        "{} {}",                            // more than one value
    };
    for (const std::string& text : refused) {
        SCOPED_TRACE(text);
        write(path, text);
        auto set = loadPairings(path);
        ASSERT_TRUE(set.has_error());
        EXPECT_EQ(set.error().category(), boost::json::make_error_code(boost::json::error::syntax).category());
    }
}

TEST_F(pairingFile, badEntriesRefuseTheWholeFile) {
    const std::pair<std::string, std::string> refused[] = {
        {"https://example.com/", tokenA},                 // origin not canonical
        {"HTTPS://example.com", tokenA},                  //
        {"http://example.com", tokenA},                   // not an acceptable origin
        {"null", tokenA},                                 //
        {"https://example.com", tokenA.substr(1)},        // 42 characters
        {"https://example.com", tokenA + "A"},            // 44 characters
        {"https://example.com", tokenA + "="},            // padding
        {"https://example.com", tokenA.substr(1) + "+"},  // outside the alphabet
        {"https://example.com", ""},
    };
    for (const auto& [origin, token] : refused) {
        SCOPED_TRACE(origin + " " + token);
        // A good entry beside the bad one is not loaded either.
        write(path, "{\"https://good.example\": \"" + tokenB + "\", \"" + origin + "\": \"" + token + "\"}");
        auto set = loadPairings(path);
        ASSERT_TRUE(set.has_error());
        EXPECT_EQ(set.error(), make_error_code(errc::invalid_saved_pairing));
        EXPECT_EQ(set.error().message(), "invalid saved pairing");
    }
}

TEST_F(pairingFile, readErrorsOtherThanAbsenceAreReported) {
    fs::create_directory(path);  // a directory where the file should be
    EXPECT_TRUE(loadPairings(path).has_error());
}

TEST_F(pairingFile, manyEntriesLoadWhole) {
    pairingSet many;
    for (int i = 0; i < 40; ++i) many["https://site" + std::to_string(i) + ".example"] = tokenA;
    ASSERT_FALSE(savePairings(path, many));
    auto loaded = loadPairings(path);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ(*loaded, many);
}

// Thousands of hand-added websites of 22-character origins: a compact file of
// them fits the load limit, the layout of one entry per line does not.
pairingSet handAdded(int count, std::string_view host = "site") {
    pairingSet set;
    for (int i = 0; i < count; ++i) {
        std::string number = std::to_string(i);
        set["https://" + std::string(host) + std::string(5 - number.size(), '0') + number + ".test"] = tokenA;
    }
    return set;
}

TEST_F(pairingFile, aSaveNeverWritesAFileThatLoadingRefuses) {
    const pairingSet fitsCompact = handAdded(14501);
    ASSERT_FALSE(savePairings(path, fitsCompact));
    EXPECT_LE(fs::file_size(path), 1024u * 1024u);
    EXPECT_EQ(read(path).find_first_of(" \n"), std::string::npos);  // no byte of layout
    auto loaded = loadPairings(path);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ(*loaded, fitsCompact);

    // One that does not fit even so leaves the file as it was, and nothing beside it.
    const std::string before = read(path);
    const pairingSet tooMany = handAdded(14800);
    EXPECT_EQ(savePairings(path, tooMany), make_error_code(errc::pairing_file_full));
    EXPECT_EQ(read(path), before);
    EXPECT_TRUE(temporaryFiles().empty());

    // A set that fits with its layout keeps it.
    ASSERT_FALSE(savePairings(path, handAdded(2)));
    EXPECT_EQ(read(path), "{\n  \"https://site00000.test\": \"" + tokenA + "\",\n  \"https://site00001.test\": \"" +
                              tokenA + "\"\n}");
}

TEST_F(pairingFile, saveWritesTheExactLayout) {
    pairingSet set = {
        {"https://b.example", tokenB},
        {"http://localhost:3000", tokenA},
        {"https://a<b>&c.example", tokenA},
    };
    ASSERT_FALSE(savePairings(path, set));
    // clang-format off
    EXPECT_EQ(read(path),
              "{\n"
              "  \"http://localhost:3000\": \"" + tokenA + "\",\n"
              "  \"https://a\\u003cb\\u003e\\u0026c.example\": \"" + tokenA + "\",\n"
              "  \"https://b.example\": \"" + tokenB + "\"\n"
              "}");
    // clang-format on
    EXPECT_TRUE(temporaryFiles().empty());

    ASSERT_FALSE(savePairings(path, {{"https://example.com", tokenA}}));
    EXPECT_EQ(read(path), "{\n  \"https://example.com\": \"" + tokenA + "\"\n}");
    EXPECT_TRUE(temporaryFiles().empty());
}

TEST_F(pairingFile, savedFileIsOwnerOnly) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no POSIX mode bits";
#endif
    ASSERT_FALSE(savePairings(path, {{"https://example.com", tokenA}}));
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(pairingFile, savedSetLoadsBack) {
    pairingSet set = {{"https://a&b.example:8443", tokenA}, {"http://[::1]:8080", tokenB}};
    ASSERT_FALSE(savePairings(path, set));
    auto loaded = loadPairings(path);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ(*loaded, set);
}

// A user name with letters outside ASCII (and outside the ANSI code page on
// Windows) puts them in the default path.
TEST_F(pairingFile, pathOutsideAsciiSavesAndLoads) {
    fs::path home = dir / fs::path(u8"Zo\u00eb \u0416\u4e16");
    fs::create_directory(home);
    pairingSet set = {{"https://example.com", tokenA}};
    ASSERT_FALSE(savePairings(home / "bridge-pairings.json", set));
    auto loaded = loadPairings(home / "bridge-pairings.json");
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ(*loaded, set);
}

TEST_F(pairingFile, saveIntoMissingDirectoryFailsAndLeavesNothing) {
    fs::path missing = dir / "missing" / "bridge-pairings.json";
    ASSERT_TRUE(loadPairings(missing).has_value());
    EXPECT_EQ(savePairings(missing, {{"https://example.com", tokenA}}), boost::system::errc::no_such_file_or_directory);
    EXPECT_FALSE(fs::exists(dir / "missing"));
    EXPECT_TRUE(temporaryFiles().empty());
}

TEST_F(pairingFile, failedRenameLeavesTheTargetAndNoTemporaryFile) {
    // The temporary file is written, but a non-empty directory stands at the
    // target, so the rename fails.
    fs::path blocked = dir / "blocked";
    fs::create_directories(blocked / "inside");
    EXPECT_TRUE(savePairings(blocked, {{"https://example.com", tokenA}}));
    EXPECT_TRUE(fs::is_directory(blocked / "inside"));
    EXPECT_TRUE(temporaryFiles().empty());
}

TEST_F(pairingFile, emptyPathSavesNothing) { EXPECT_FALSE(savePairings("", {{"https://example.com", tokenA}})); }

TEST(randomToken, isUnpaddedBase64UrlOf32Bytes) {
    auto first = randomToken();
    auto second = randomToken();
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_EQ(first->size(), 43u);
    EXPECT_EQ(first->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    auto bytes = decodeBase64Url(*first);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), 32u);
    EXPECT_NE(*first, *second);
}

}  // namespace
}  // namespace quayline
