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

}  // namespace
}  // namespace quayline
