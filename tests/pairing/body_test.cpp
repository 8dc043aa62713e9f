#include "pairing/body.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quayline {
namespace {

TEST(pairingBody, codeOfTheFirstValue) {
    struct body {
        std::string text;
        std::optional<std::string> code;
    };
    const std::string padded = "{\"code\":\"123456\"" + std::string(maxPairingBody, ' ') + "}";
    const body cases[] = {
        {R"({"code":"123456"})", "123456"},
        {R"( {"code" : "042917"} )", "042917"},
        {R"({"CODE":"1"})", "1"},  // any letter case names the member
        {R"({"cOdE":"7","other":[1,2]})", "7"},
        {R"({"code":"1","Code":"2"})", "2"},  // the last spelling wins
        {R"({"code":"1","code":null})", ""},
        {R"({"c\u006fde":"9"})", "9"},  // escapes are read first
        {R"({"c\u00f6de":"9"})", ""},   // a non-ASCII letter is another name
        {R"({"code ":"9"})", ""},
        {R"({})", ""},
        {R"(null)", ""},
        {R"({"code":"1"} {"code":"2"})", "1"},  // only the first value counts
        {R"({"code":"1"} garbage)", "1"},
        {R"({"code":123456})", std::nullopt},
        {R"({"code":["1"]})", std::nullopt},
        {R"(["123456"])", std::nullopt},
        {R"("123456")", std::nullopt},
        {R"(123456)", std::nullopt},
        {R"({"code":"1")", std::nullopt},
        {"", std::nullopt},
        {padded, std::nullopt},  // the value must end within the prefix
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(submittedCode(c.text), c.code);
    }
}

}  // namespace
}  // namespace quayline
