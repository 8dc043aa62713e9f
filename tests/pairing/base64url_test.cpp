#include "pairing/base64url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quayline {
namespace {

std::vector<unsigned char> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

// RFC 4648 test vectors, without padding.
TEST(base64Url, rfcVectorsRoundTrip) {
    const std::pair<std::string_view, std::string_view> vectors[] = {
        {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
        {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"},
    };
    for (auto [plain, encoded] : vectors) {
        EXPECT_EQ(encodeBase64Url(bytesOf(plain)), encoded);
        EXPECT_EQ(decodeBase64Url(encoded), bytesOf(plain)) << encoded;
    }
}

TEST(base64Url, urlAlphabet) {
    const std::vector<unsigned char> bytes = {0xFB, 0xFF, 0xBF};
    EXPECT_EQ(encodeBase64Url(bytes), "-_-_");
    EXPECT_EQ(decodeBase64Url("-_-_"), bytes);
}

TEST(base64Url, decoderRules) {
    EXPECT_FALSE(decodeBase64Url("Zg=="));  // no padding
    EXPECT_FALSE(decodeBase64Url("+/+/"));  // the standard alphabet's characters
    EXPECT_FALSE(decodeBase64Url("Zm9 v"));
    EXPECT_FALSE(decodeBase64Url("Zm9vY"));  // a lone character in the last group
    EXPECT_EQ(decodeBase64Url("Zm\r\n9v\n"), bytesOf("foo"));
    EXPECT_EQ(decodeBase64Url("Zh"), bytesOf("f"));  // unused low bits need not be zero
}

}  // namespace
}  // namespace quayline
