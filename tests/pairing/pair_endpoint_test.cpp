#include "log/log.hpp"
#include "pairing/store.hpp"
#include "support/bridge_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>

namespace quayline {
namespace {

using test::testCode;
using test::testOrigin;
using test::bhttp::field;
using test::bhttp::verb;

// The pairing state reads the time through the clock setClock() names, a plain
// function: tests move this instead of waiting five minutes.
std::atomic<deadline> testNow{};
deadline readTestNow() { return testNow.load(); }

std::string codeBody(std::string_view code) { return "{\"code\":\"" + std::string(code) + "\"}"; }

class pairingExchange : public testing::Test {
protected:
    http::response post(std::string body, std::string_view origin = testOrigin) {
        auto req = test::browserRequest(verb::post, "/pair", origin);
        req.body() = std::move(body);
        return test::send(server.port(), std::move(req));
    }

    http::response health(std::string_view token, std::string_view origin = testOrigin) {
        auto req = test::browserRequest(verb::get, "/health", origin);
        req.set(field::authorization, "Bearer " + std::string(token));
        return test::send(server.port(), std::move(req));
    }

    std::int64_t attempts() { return state().pairing.codeAttempts(); }

    // A fresh code, as after a restart, for tables of cases that each use it up.
    void reopenCode() { state().pairing.openCode(testCode, state().pairing.codeExpires()); }

    void setPairingPath(std::filesystem::path path) { state().pairing.setFile(std::move(path)); }

    void setPairings(pairingSet set) { state().pairing.setPairings(std::move(set)); }

    pairingSet pairings() { return state().pairing.pairings(); }

    bridge& state() { return server.state(); }

    test::testBridge server;
};

void expectError(const http::response& res, int status, std::string_view code) {
    EXPECT_EQ(res.result_int(), status);
    EXPECT_EQ(res.body(), "{\"error\":\"" + std::string(code) + "\"}\n");
    EXPECT_EQ(res[field::content_type], "application/json");
}

// The token of a success reply, or empty when the reply is anything else.
std::string tokenOf(const http::response& res) {
    constexpr std::string_view before = "{\"loopback\":true,\"protocol\":\"quayline-v3\",\"token\":\"";
    constexpr std::string_view after = "\"}\n";
    std::string_view body = res.body();
    if (res.result_int() != 200 || !body.starts_with(before) || !body.ends_with(after)) return "";
    std::string token(body.substr(before.size(), body.size() - before.size() - after.size()));
    bool alphabet = token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
                    std::string::npos;
    return token.size() == 43 && alphabet ? token : "";
}

// "2006/01/02 15:04:05 " followed by `message` and a line feed.
bool isLogLine(std::string_view line, std::string_view message) {
    constexpr std::string_view prefix = "dddd/dd/dd dd:dd:dd ";
    if (line.size() != prefix.size() + message.size() + 1 || !line.ends_with('\n')) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
        if (prefix[i] == 'd' ? !digit : line[i] != prefix[i]) return false;
    }
    return line.substr(prefix.size(), message.size()) == message;
}

TEST_F(pairingExchange, correctCodeGivesAWorkingTokenAndUsesTheCodeUp) {
    auto res = post(codeBody(testCode));
    ASSERT_EQ(res.result_int(), 200) << res.body();
    std::string token = tokenOf(res);
    ASSERT_FALSE(token.empty()) << res.body();
    EXPECT_EQ(res[field::access_control_allow_origin], testOrigin);
    EXPECT_EQ(pairings(), (pairingSet{{testOrigin, token}}));
    EXPECT_EQ(health(token).result_int(), 200);

    // Once used, the code is gone for every website until a restart.
    expectError(post(codeBody(testCode)), 429, "pairing_expired");
    expectError(post(codeBody(testCode), "https://other.example"), 429, "pairing_expired");
    EXPECT_EQ(attempts(), 1);
}

TEST_F(pairingExchange, pairingAgainReplacesTheOldToken) {
    server.pairTestOrigin();
    ASSERT_EQ(health(test::testToken).result_int(), 200);
    std::string token = tokenOf(post(codeBody(testCode)));
    ASSERT_FALSE(token.empty());
    EXPECT_NE(token, test::testToken);
    EXPECT_EQ(health(test::testToken).result_int(), 401);
    EXPECT_EQ(health(token).result_int(), 200);
}

TEST_F(pairingExchange, onlyPostIsAnAttempt) {
    expectError(test::send(server.port(), test::browserRequest(verb::get, "/pair")), 405, "method_not_allowed");
    auto lowerCase = test::browserRequest(verb::post, "/pair");
    lowerCase.method_string("post");
    lowerCase.body() = codeBody(testCode);
    expectError(test::send(server.port(), std::move(lowerCase)), 405, "method_not_allowed");
    EXPECT_EQ(attempts(), 0);
}

TEST_F(pairingExchange, undecodableBodiesCountNoAttempt) {
    const std::string bodies[] = {
        "",
        "   ",
        "code=123456",
        "{\"code\":123456}",
        "{\"code\":true}",
        "{\"code\":[\"123456\"]}",
        "{\"code\":{}}",
        "{\"code\":\"123456\",\"CODE\":1}",  // any spelling of the member must be text or null
        "[\"123456\"]",
        "\"123456\"",
        "123456",
        "{\"code\":\"123456\"",  // incomplete
        "\xEF\xBB\xBF{\"code\":\"123456\"}",
        "{\"code\":\"123456\",}",
    };
    for (const std::string& body : bodies) expectError(post(body), 400, "invalid_pairing_code");
    EXPECT_EQ(attempts(), 0);
    EXPECT_EQ(post(codeBody(testCode)).result_int(), 200);
}

TEST_F(pairingExchange, onlyTheFirstValueWithinTheFirst128BytesCounts) {
    // {"code":"123456","pad":"xx...x"} padded so that its closing brace is byte `end`.
    auto paddedTo = [](std::size_t end) {
        std::string body = "{\"code\":\"123456\",\"pad\":\"\"}";
        body.insert(body.size() - 2, end - body.size(), 'x');
        return body;
    };
    ASSERT_EQ(paddedTo(128).size(), 128u);

    const std::pair<std::string, int> cases[] = {
        {paddedTo(128), 200},
        {paddedTo(128) + " and then anything at all", 200},
        {codeBody(testCode) + "{\"code\":\"000000\"}", 200},  // a second value is never read
        {codeBody(testCode) + "not json", 200},
        {paddedTo(129), 400},
        {std::string(120, ' ') + codeBody(testCode), 400},
    };
    for (const auto& [body, status] : cases) {
        SCOPED_TRACE(body);
        reopenCode();
        auto res = post(body);
        EXPECT_EQ(res.result_int(), status) << res.body();
        if (status == 400) {
            EXPECT_EQ(attempts(), 0);
        }
    }
}

TEST_F(pairingExchange, codeMemberInAnyLetterCaseOtherMembersIgnored) {
    const std::string accepted[] = {
        "{\"CODE\":\"123456\"}",
        "{\"Code\":\"123456\"}",
        "{\"cOdE\":\"123456\"}",
        "{\"token\":42,\"code\":\"123456\",\"extra\":[1,{\"a\":null}]}",
        "{\"code\":\"000000\",\"code\":\"123456\"}",  // a repeated name keeps its later value
        " \r\n\t{ \"code\" : \"123456\" } ",
    };
    for (const std::string& body : accepted) {
        SCOPED_TRACE(body);
        reopenCode();
        EXPECT_EQ(post(body).result_int(), 200);
    }
}

TEST_F(pairingExchange, wrongCodesUseAttemptsAndTheFifthIsTheLast) {
    // An empty submitted code (no member, null member, null body) is decodable and simply wrong.
    const std::string wrong[] = {codeBody("12345"), codeBody("1234567"), "null", "{\"code\":null}", codeBody("654321")};
    for (const std::string& body : wrong) {
        SCOPED_TRACE(body);
        expectError(post(body), 401, "invalid_pairing_code");
    }
    EXPECT_EQ(attempts(), 5);
    expectError(post(codeBody(testCode)), 429, "pairing_expired");
    EXPECT_EQ(attempts(), 5);
}

TEST_F(pairingExchange, correctCodeOnTheFifthAttemptSucceeds) {
    for (int i = 0; i < 4; ++i) expectError(post("{}"), 401, "invalid_pairing_code");
    EXPECT_EQ(post(codeBody(testCode)).result_int(), 200);
    EXPECT_EQ(attempts(), 5);
}

TEST_F(pairingExchange, concurrentGuessesCountExactlyFiveAttempts) {
    std::vector<std::thread> guesses;
    std::atomic<int> refused{0}, expired{0};
    for (int i = 0; i < 16; ++i) {
        guesses.emplace_back([&] {
            auto res = post(codeBody("000000"));
            if (res.result_int() == 401) ++refused;
            if (res.result_int() == 429) ++expired;
        });
    }
    for (auto& guess : guesses) guess.join();
    EXPECT_EQ(refused.load(), 5);
    EXPECT_EQ(expired.load(), 11);
    EXPECT_EQ(attempts(), 5);
}

TEST_F(pairingExchange, codeIsInTimeAtItsExpiryAndNotAfter) {
    testNow = state().pairing.codeExpires() + std::chrono::nanoseconds(1);
    state().pairing.setClock(&readTestNow);
    expectError(post(codeBody(testCode)), 429, "pairing_expired");
    EXPECT_EQ(attempts(), 0);

    testNow = state().pairing.codeExpires();
    EXPECT_EQ(post(codeBody(testCode)).result_int(), 200);
}

pairingSet websites(int count) {
    pairingSet set;
    for (int i = 0; i < count; ++i) set["https://site" + std::to_string(i) + ".example"] = test::testToken;
    return set;
}

TEST_F(pairingExchange, thirtyTwoWebsitesAtMost) {
    // The 32nd website still pairs.
    setPairings(websites(31));
    EXPECT_EQ(post(codeBody(testCode)).result_int(), 200);
    EXPECT_EQ(pairings().size(), 32u);

    // A 33rd is refused, and the attempt leaves the code usable.
    reopenCode();
    expectError(post(codeBody(testCode), "https://new.example"), 409, "pairing_limit");
    EXPECT_EQ(attempts(), 1);
    EXPECT_EQ(pairings().size(), 32u);

    // A website already in the full set pairs again with the same code.
    auto res = post(codeBody(testCode), "https://site7.example");
    ASSERT_EQ(res.result_int(), 200);
    EXPECT_EQ(pairings().size(), 32u);
    EXPECT_EQ(pairings().at("https://site7.example"), tokenOf(res));
}

TEST_F(pairingExchange, savesTheNewSetInThePairingFile) {
    test::tempDir dir;
    setPairings(websites(1));
    setPairingPath(dir.path() / "bridge-pairings.json");

    std::string token = tokenOf(post(codeBody(testCode)));
    ASSERT_FALSE(token.empty());
    auto saved = loadPairings(dir.path() / "bridge-pairings.json");
    ASSERT_TRUE(saved.has_value()) << saved.error().message();
    EXPECT_EQ(*saved, pairings());
    EXPECT_EQ(saved->at(testOrigin), token);
    EXPECT_TRUE(dir.temporaryPairingFiles().empty());
}

TEST_F(pairingExchange, failedSaveKeepsTheSetAndTheCode) {
    test::tempDir dir;
    setPairings(websites(3));
    setPairingPath(dir.path() / "missing" / "bridge-pairings.json");

    expectError(post(codeBody(testCode)), 500, "pairing_save_failed");
    EXPECT_EQ(pairings(), websites(3));
    EXPECT_EQ(attempts(), 1);
    EXPECT_TRUE(dir.temporaryPairingFiles().empty());

    // The same code works once saving does.
    setPairingPath(dir.path() / "bridge-pairings.json");
    EXPECT_EQ(post(codeBody(testCode)).result_int(), 200);
    EXPECT_EQ(pairings().size(), 4u);
}

TEST_F(pairingExchange, aPairingThatWouldOverfillTheFileIsRefusedAsAFullSetAndSaysWhy) {
    // More websites than the file can hold: no file could have brought them (loading refuses it), so the set is
    // given directly. The page's website is one of them, pairing again.
    pairingSet huge;
    for (int i = 0; i < 16000; ++i) huge["https://site" + std::to_string(100000 + i) + ".test"] = test::testToken;
    huge[testOrigin] = test::testToken;
    setPairings(huge);
    test::tempDir dir;
    const auto file = dir.path() / "bridge-pairings.json";
    test::writeFile(file, "{}");
    setPairingPath(file);

    test::logCapture log;
    expectError(post(codeBody(testCode)), 409, "pairing_limit");
    EXPECT_EQ(test::readFile(file), "{}");
    EXPECT_TRUE(dir.temporaryPairingFiles().empty());
    EXPECT_EQ(pairings(), huge);
    EXPECT_EQ(log.messages(), std::vector<std::string>{std::string("[pair] not paired ") + testOrigin +
                                                       ": the pairing file would pass its 1 MiB limit; take websites "
                                                       "back with -forget first"});
}

TEST_F(pairingExchange, logsThePairedOriginAsSent) {
    const std::string origin = "https://Games.Example:8443";  // canonical: host case is kept
    testing::internal::CaptureStderr();
    auto res = post(codeBody(testCode), origin);
    flushLog();
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(res.result_int(), 200);
    EXPECT_TRUE(isLogLine(log, "[pair] paired website https://Games.Example:8443")) << log;
}

TEST_F(pairingExchange, refusalsLogNothing) {
    testing::internal::CaptureStderr();
    post(codeBody("000000"));
    post("nonsense");
    flushLog();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace quayline
