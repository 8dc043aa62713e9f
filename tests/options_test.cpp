#include "options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quayline {
namespace {

options parse(std::vector<std::string> args) {
    std::vector<char*> argv{const_cast<char*>("quayline")};
    for (auto& arg : args) argv.push_back(arg.data());
    return parseOptions(static_cast<int>(argv.size()), argv.data());
}

TEST(options, formsOfAnOptionAndWhereParsingStops) {
    struct form {
        std::vector<std::string> args;
        std::string origin, state;
    };
    const form cases[] = {
        {{}, "", ""},
        {{"-origin", "https://a.example"}, "https://a.example", ""},
        {{"--origin=https://a.example", "-state", "p.json"}, "https://a.example", "p.json"},
        {{"-state=", "-origin="}, "", ""},
        {{"-state", "-origin"}, "", "-origin"},  // a value may begin with a dash
        {{"-state=a=b"}, "", "a=b"},
        {{"-state", "one", "-state", "two"}, "", "two"},
        {{"file", "-origin", "x"}, "", ""},  // the first non-option ends parsing
        {{"-", "-origin", "x"}, "", ""},
        {{"--", "-origin", "x"}, "", ""},
        {{"-state", "s", "--", "-bogus"}, "", "s"},
    };
    for (const auto& c : cases) {
        auto parsed = parse(c.args);
        EXPECT_EQ(parsed.origin, c.origin);
        EXPECT_EQ(parsed.state, c.state);
    }
}

TEST(options, theStartLinkIsOneExactTextInAnyLetterCase) {
    for (const char* accepted : {"quayline://start", "quayline://start/", "QUAYLINE://START", "Quayline://Start/"})
        EXPECT_TRUE(isStartLink(accepted)) << accepted;
    for (const char* refused : {"",
                                "quayline:",
                                "quayline://",
                                "quayline:start",
                                "quayline:/start",
                                "quayline://start//",
                                "quayline://start/../../x",
                                "quayline://start/x",
                                "quayline://start?origin=x",
                                "quayline://start#x",
                                "quayline://start\"",
                                "quayline://start -origin x",
                                "quayline://start%20-origin",
                                "quayline://user@start",
                                "quayline://start:80",
                                " quayline://start",
                                "quayline://start ",
                                "quayline://start\n",
                                "quayline://stop",
                                "http://start",
                                "quayline://star",
                                "quayline://startx",
                                "quayline://ſtart"})
        EXPECT_FALSE(isStartLink(refused)) << refused;
    EXPECT_FALSE(isStartLink(std::string_view("quayline://start\0", 17)));
    EXPECT_FALSE(isStartLink("quayline://start/" + std::string(100000, 'x')));
}

TEST(options, aLinkIsTakenLastAndWithTheStateOnly) {
    auto parsed = parse({"-state", "C:\\Users\\a\\p.json", "-link", "quayline://start"});
    EXPECT_TRUE(parsed.linkGiven);
    EXPECT_EQ(parsed.link, "quayline://start");
    EXPECT_EQ(parsed.state, "C:\\Users\\a\\p.json");
    EXPECT_EQ(parse({"--link=quayline://start/"}).link, "quayline://start/");
}

}  // namespace
}  // namespace quayline
