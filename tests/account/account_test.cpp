#include "account/account.hpp"
#include "account/store.hpp"
#include "base/error.hpp"
#include "support/bridge_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <vector>

namespace quayline {
namespace {

using test::browserRequest;
using test::send;
using test::testOrigin;
using test::testToken;
using test::bhttp::field;
using test::bhttp::verb;

constexpr char otherOrigin[] = "https://other.example";

savedAccount aSavedAccount() {
    return {"MSREFRESH.saved", {"Stand_In", "0123456789abcdef0123456789abcdef"}, {testOrigin}};
}

TEST(accountFile, keepsTheRefreshTokenProfileAndWebsitesAndRefusesAnythingElse) {
    test::tempDir dir;
    const auto path = accountPathBeside(dir.path() / "bridge-pairings.json");
    EXPECT_EQ(path, dir.path() / "bridge-pairings-account.json");
    auto missing = loadAccount(path);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);

    ASSERT_FALSE(saveAccount(path, aSavedAccount()));
#ifndef _WIN32
    EXPECT_EQ(std::filesystem::status(path).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
    auto loaded = loadAccount(path);
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->refreshToken, "MSREFRESH.saved");
    EXPECT_EQ((*loaded)->profile.name, "Stand_In");
    EXPECT_EQ((*loaded)->allowed, originSet{testOrigin});

    // No partial account: one bad part refuses the file.
    const char* refused[] = {
        "",
        "[]",
        R"({"refreshToken":"r","name":"n","id":"i"})",
        R"({"refreshToken":"","name":"n","id":"i","allowed":[]})",
        R"({"refreshToken":"r","name":"n","id":"i","allowed":["http://example.com"]})",
        R"({"refreshToken":"r","name":"n","id":"i","allowed":["https://example.com/"]})",
        R"({"refreshToken":"r","name":"n","id":"i","allowed":[7]})",
    };
    for (const char* text : refused) {
        test::writeFile(path, text);
        EXPECT_FALSE(loadAccount(path)) << text;
    }
}

class accountServiceTest : public ::testing::Test {
protected:
    accountServiceTest() {
        account.setConsole([this](const std::string& line) { console.push_back(line); });
        account.configure("test-application", file, aSavedAccount());
    }

    std::string lastCode() const {
        std::smatch match;
        for (auto it = console.rbegin(); it != console.rend(); ++it)
            if (std::regex_search(*it, match, std::regex("enter this code on that website: (\\d{6})"))) return match[1];
        return {};
    }

    test::tempDir dir;
    std::filesystem::path file = dir.path() / "p-account.json";
    std::vector<std::string> console;
    accountService account;
};

TEST_F(accountServiceTest, aWebsiteSeesTheProfileOnlyOnceAllowed) {
    EXPECT_EQ(account.view(testOrigin).phase, accountPhase::ready);
    EXPECT_EQ(account.view(testOrigin).profile.name, "Stand_In");
    auto other = account.view(otherOrigin);
    EXPECT_EQ(other.phase, accountPhase::notAllowed);
    EXPECT_TRUE(other.profile.name.empty());
    EXPECT_FALSE(other.permissionAsked);
    EXPECT_EQ(account.login(otherOrigin).error(), errc::account_not_allowed);
}

TEST_F(accountServiceTest, permissionTakesTheConsolesCodeWithinItsAttempts) {
    EXPECT_EQ(account.grantPermission(otherOrigin, "123456").error(), errc::permission_expired);
    ASSERT_TRUE(account.askPermission(otherOrigin));
    EXPECT_TRUE(account.view(otherOrigin).permissionAsked);
    const std::string code = lastCode();
    ASSERT_EQ(code.size(), 6u);
    EXPECT_NE(console.back().find(otherOrigin), std::string::npos);
    const std::string wrong = code == "000000" ? "000001" : "000000";
    // Another website's request does not open this one's code.
    EXPECT_EQ(account.grantPermission("https://third.example", code).error(), errc::permission_expired);
    for (std::int64_t i = 0; i < maxPermissionAttempts; ++i)
        EXPECT_EQ(account.grantPermission(otherOrigin, wrong).error(), errc::invalid_permission_code);
    // Spent: even the right code no longer counts.
    EXPECT_EQ(account.grantPermission(otherOrigin, code).error(), errc::permission_expired);
    EXPECT_EQ(account.view(otherOrigin).phase, accountPhase::notAllowed);

    ASSERT_TRUE(account.askPermission(otherOrigin));
    auto granted = account.grantPermission(otherOrigin, lastCode());
    ASSERT_TRUE(granted);
    EXPECT_EQ(granted->phase, accountPhase::ready);
    auto saved = loadAccount(file);
    ASSERT_TRUE(saved && *saved);
    EXPECT_EQ((*saved)->allowed, (originSet{testOrigin, otherOrigin}));
}

TEST(accountService, withoutAnApplicationIdOnlinePlayIsUnavailable) {
    accountService account;
    account.configure("", {}, aSavedAccount());
    EXPECT_EQ(account.view(testOrigin).phase, accountPhase::unavailable);
    EXPECT_EQ(account.startSignIn(testOrigin).error(), errc::online_play_unavailable);
    EXPECT_EQ(account.askPermission(testOrigin).error(), errc::online_play_unavailable);
    EXPECT_EQ(account.login(testOrigin).error(), errc::online_play_unavailable);

    accountService signedOut;
    signedOut.configure("test-application", {}, std::nullopt);
    EXPECT_EQ(signedOut.view(testOrigin).phase, accountPhase::signedOut);
    EXPECT_EQ(signedOut.login(testOrigin).error(), errc::account_signed_out);
    EXPECT_EQ(signedOut.askPermission(testOrigin).error(), errc::account_signed_out);
}

// The account's endpoints are behind the gate and the token, and a build
// without an application id says so.
TEST(accountEndpoints, answerOnlyAPairedPageAndSayWhenOnlinePlayIsUnavailable) {
    test::testBridge server;
    server.pairTestOrigin();
    auto request = [&](verb method, std::string_view target, std::string_view token, std::string body = {}) {
        auto req = browserRequest(method, target);
        if (!token.empty()) req.set(field::authorization, std::string("Bearer ") + std::string(token));
        req.body() = std::move(body);
        req.prepare_payload();
        return send(server.port(), std::move(req));
    };
    for (auto [method, target] : {std::pair{verb::get, "/account"}, std::pair{verb::post, "/account/signin"},
                                  std::pair{verb::post, "/account/allow"}}) {
        auto res = request(method, target, "");
        EXPECT_EQ(res.result_int(), 401) << target;
        EXPECT_EQ(res.body(), "{\"error\":\"pairing_required\"}\n");
    }
    EXPECT_EQ(request(verb::post, "/account", testToken).result_int(), 405);
    EXPECT_EQ(request(verb::get, "/account/signin", testToken).result_int(), 405);

    auto view = request(verb::get, "/account", testToken);
    EXPECT_EQ(view.result_int(), 200);
    EXPECT_EQ(view.body(), "{\"state\":\"unavailable\"}\n");
    auto start = request(verb::post, "/account/signin", testToken);
    EXPECT_EQ(start.result_int(), 503);
    EXPECT_EQ(start.body(), "{\"error\":\"online_play_unavailable\"}\n");
    EXPECT_EQ(request(verb::post, "/account/allow", testToken, "{\"code\":\"123456\"}").body(),
              "{\"error\":\"online_play_unavailable\"}\n");
    for (const char* body : {"[]", "{\"code\":1}", "{\"code\":\"1\",\"more\":1}", "{\"other\":1}", "nonsense"})
        EXPECT_EQ(request(verb::post, "/account/allow", testToken, body).body(),
                  "{\"error\":\"invalid_permission_code\"}\n")
            << body;
}

}  // namespace
}  // namespace quayline
