#include "http/target.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quayline::http {
namespace {

TEST(requestTarget, formsAndRawCharacters) {
    struct form {
        std::string target;
        bool accepted;
        std::string path;   // decoded
        std::string query;  // encoded, as the parser keeps it
    };
    const form cases[] = {
        {"/health", true, "/health", ""},
        {"/ws?h=game.test&p=25565", true, "/ws", "h=game.test&p=25565"},
        {"http://127.0.0.1:25580/health?x=1", true, "/health", "x=1"},
        {"/ws?h=[::1]&p=1", true, "/ws", "h=%5B::1%5D&p=1"},  // browsers leave brackets raw
        {"/a b", true, "/a b", ""},                           // and spaces, which are escaped in upper case
        {"/\xC3\xA4", true, "/\xC3\xA4", ""},
        {"/a%20b", true, "/a b", ""},  // an existing escape stays as it is
        {"/a%2", false, "", ""},       // and a broken one is not repaired
        {"/a%zz", false, "", ""},
        {"/a#b", true, "/a#b", ""},  // '#' is escaped, so it is part of the path
        {"*", false, "", ""},
        {"127.0.0.1:25580", false, "", ""},
        {"health", false, "", ""},
        {"", false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        std::string escaped;
        auto parsed = parseTarget(c.target, escaped);
        ASSERT_EQ(parsed.has_value(), c.accepted);
        if (!parsed) continue;
        EXPECT_EQ(parsed->path(), c.path);
        EXPECT_EQ(std::string(parsed->encoded_query()), c.query);
    }
    std::string escaped;
    auto hash = parseTarget("/a#b", escaped);
    ASSERT_TRUE(hash);
    EXPECT_EQ(escaped, "/a%23b");
    EXPECT_FALSE(hash->has_fragment());
}

TEST(requestTarget, firstQueryValueIsDecodedAndTheFirstWins) {
    struct lookup {
        std::string target, key;
        std::optional<std::string> value;
    };
    const lookup cases[] = {
        {"/ws?h=a&h=b", "h", "a"},      {"/ws?p=1", "h", std::nullopt}, {"/ws?h", "h", ""}, {"/ws?h=", "h", ""},
        {"/ws?h=%41%2B", "h", "A+"},    {"/ws?h=a+b", "h", "a b"},  // a plus is a space in a query
        {"/ws?H=a", "h", std::nullopt}, {"/ws", "h", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        std::string escaped;
        auto parsed = parseTarget(c.target, escaped);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(firstQueryValue(*parsed, c.key), c.value);
    }
}

}  // namespace
}  // namespace quayline::http
