#include "http/target.hpp"
#include "relay/query.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace quayline {
namespace {

TEST(relayQuery, hostNormalisation) {
    const std::pair<std::string, std::string> cases[] = {
        {"Game.Test", "game.test"},
        {"game.test.", "game.test"},
        {"game.test..", "game.test."},  // one dot only
        {"[::1]", "::1"},
        {"[2606:4700::1111]", "2606:4700::1111"},
        {"[[x]]", "x"},
        {"]x[", "x"},
        {"[]", ""},
        {"", ""},
        {"x.].", "x.]"},
        {"\xC3\x84"
         "B",
         "\xC3\x84"
         "b"},  // only ASCII letters are lowered
        {"1.2.3.4", "1.2.3.4"},
    };
    for (const auto& [given, normal] : cases) EXPECT_EQ(normaliseHost(given), normal) << given;
}

TEST(relayQuery, portIsASignedDecimalWithin64Bits) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
        {"25565", 25565},
        {"+25565", 25565},
        {"007", 7},
        {"0", 0},
        {"-1", -1},
        {"+-1", -1},
        {"9223372036854775807", max},
        {"-9223372036854775808", min},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"-+1", std::nullopt},
        {"++1", std::nullopt},
        {"0x10", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"25565.0", std::nullopt},
        {"1e3", std::nullopt},
        {"\xD9\xA1", std::nullopt},  // a digit outside ASCII
    };
    for (const auto& [text, port] : cases) EXPECT_EQ(parsePort(text), port) << text;
}

TEST(relayQuery, firstHostAndPortParameters) {
    struct query {
        std::string target;
        std::string host;
        std::optional<std::int64_t> port;
    };
    const query cases[] = {
        {"/ws?h=Game.Test.&p=25565", "game.test", 25565},
        {"/ws?h=a&h=b&p=1&p=2", "a", 1},
        {"/ws?h=%5B::1%5D&p=%2B025565", "::1", 25565},
        {"/ws?h=[::1]&p=1", "::1", 1},
        {"/ws?p=1", "", 1},
        {"/ws?h=a", "a", std::nullopt},
        {"/ws?h=a&p=", "a", std::nullopt},
        {"/ws?h=a&p=+1", "a", std::nullopt},  // a plus in a query is a space
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        std::string escaped;
        auto target = http::parseTarget(c.target, escaped);
        ASSERT_TRUE(target);
        const destinationQuery q = readQuery(*target);
        EXPECT_EQ(q.host, c.host);
        EXPECT_EQ(q.port, c.port);
    }
    EXPECT_EQ(hostPort({"game.test", 25565}), "game.test:25565");
}

}  // namespace
}  // namespace quayline
