#include "relay/upgrade.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quayline {
namespace {

using field = boost::beast::http::field;
using verb = boost::beast::http::verb;

constexpr char origin[] = "http://localhost:3000";
constexpr char key[] = "dGhlIHNhbXBsZSBub25jZQ==";

http::request withLines(field name, const std::vector<std::string>& lines) {
    http::request req;
    for (const auto& line : lines) req.insert(name, line);
    return req;
}

TEST(upgradeHeaders, tokenInAnyLineOfACommaSeparatedList) {
    struct list {
        std::vector<std::string> lines;
        bool found;
    };
    const list cases[] = {
        {{"Upgrade"}, true},
        {{"upgrade"}, true},
        {{"keep-alive, Upgrade"}, true},
        {{" \tUpgrade \t"}, true},
        {{",,upgrade,"}, true},
        {{"keep-alive", "UPGRADE"}, true},
        {{"upgrade2"}, false},
        {{"up grade"}, false},
        {{"keep-alive"}, false},
        {{""}, false},
        {{}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(listsToken(withLines(field::connection, c.lines), field::connection, "upgrade"), c.found)
            << testing::PrintToString(c.lines);
    }
}

TEST(upgradeHeaders, keyIsTheBase64OfSixteenBytes) {
    const std::pair<std::string, bool> cases[] = {
        {key, true},
        {"AAAAAAAAAAAAAAAAAAAAAA==", true},
        {"dGhlIHNhbXBsZSBub25jZQ=", false},
        {"dGhlIHNhbXBsZSBub25jZQ===", false},
        {"dGhlIHNhbXBsZSBub25jZQ", false},
        {"dGhlIHNhbXBsZSBub25jZ-==", false},
        {"dGhlIHNhbXBsZSBub25jZQ=A", false},
        {"", false},
    };
    for (const auto& [text, valid] : cases) EXPECT_EQ(validKey(text), valid) << text;
}

TEST(upgradeHeaders, refusalsInTheOrderTheyAreChecked) {
    const auto request = [](verb method) {
        http::request req{method, "/ws", 11};
        req.set(field::connection, "Upgrade");
        req.set(field::upgrade, "websocket");
        req.set(field::sec_websocket_version, "13");
        req.set(field::origin, origin);
        req.set(field::sec_websocket_key, key);
        return req;
    };
    EXPECT_EQ(upgradeRefusal(request(verb::get), origin), std::nullopt);

    struct refusal {
        const char* what;
        http::request req;
        std::optional<http::status> status;
    };
    std::vector<refusal> cases;
    const auto without = [&](field name) {
        auto req = request(verb::get);
        req.erase(name);
        return req;
    };
    const auto with = [&](field name, const char* value, verb method = verb::get) {
        auto req = request(method);
        req.set(name, value);
        return req;
    };
    cases.push_back({"no Connection", without(field::connection), http::status::bad_request});
    cases.push_back({"no Upgrade", without(field::upgrade), http::status::bad_request});
    cases.push_back({"POST", request(verb::post), http::status::method_not_allowed});
    cases.push_back({"HTTP/1.0",
                     [&] {
                         auto req = request(verb::get);
                         req.version(10);
                         return req;
                     }(),
                     http::status::bad_request});
    cases.push_back({"POST without Upgrade", with(field::upgrade, "h2c", verb::post), http::status::bad_request});
    cases.push_back({"version 12", with(field::sec_websocket_version, "12"), http::status::bad_request});
    cases.push_back({"versions 8, 13", with(field::sec_websocket_version, "8, 13"), std::nullopt});
    cases.push_back({"other origin", with(field::origin, "https://other.example"), http::status::forbidden});
    cases.push_back({"bad key", with(field::sec_websocket_key, "short"), http::status::bad_request});
    cases.push_back({"other origin, bad key",
                     [&] {
                         auto req = with(field::origin, "https://other.example");
                         req.set(field::sec_websocket_key, "short");
                         return req;
                     }(),
                     http::status::forbidden});
    for (const auto& c : cases) EXPECT_EQ(upgradeRefusal(c.req, origin), c.status) << c.what;
}

TEST(upgradeHeaders, refusalIsPlainTextWithTheVersion) {
    http::response res;
    refuseUpgrade(res, http::status::forbidden);
    EXPECT_EQ(res.result(), http::status::forbidden);
    EXPECT_EQ(res.body(), "Forbidden\n");
    EXPECT_EQ(res["Sec-Websocket-Version"], "13");
    EXPECT_EQ(res[field::content_type], "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace quayline
