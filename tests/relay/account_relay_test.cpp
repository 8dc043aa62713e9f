// The account relay end to end in one process: a Beast WebSocket client as the page, the
// in-process bridge with account and join operations of the test's own, and a game server
// played by the test with a key pair of its own (OpenSSL: the server's side of the exchange).
#include "base/error.hpp"
#include "login_packets.hpp"
#include "relay/login.hpp"
#include "support/bridge_fixture.hpp"
#include "support/game_server.hpp"
#include "support/loopback_destinations.hpp"
#include "support/page_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/json/parse.hpp>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <mutex>
#include <string>
#include <vector>

namespace quayline::test {
namespace {

using bytes = std::string;

std::string hex(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<char>(std::stoul(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
}

std::string varint(std::uint32_t v) {
    std::string out;
    do {
        out += static_cast<char>((v & 0x7F) | (v > 0x7F ? 0x80 : 0));
        v >>= 7;
    } while (v);
    return out;
}
std::string framed(const std::string& body) { return varint(static_cast<std::uint32_t>(body.size())) + body; }
std::string prefixed(const std::string& b) { return varint(static_cast<std::uint32_t>(b.size())) + b; }

std::string handshake(std::uint32_t protocol, unsigned char nextState = 2) {
    return framed(std::string(1, '\0') + varint(protocol) + prefixed("game.test") + "\x63\xDD" +
                  std::string(1, static_cast<char>(nextState)));
}

const boost::json::object& library() {
    static const auto parsed = boost::json::parse(loginPacketsJson);
    return parsed.as_object();
}

// The Login Start the game library writes for `protocol`, its first form (with the id where the
// version has one).
std::string loginStartOf(std::uint32_t protocol) {
    for (const auto& f : library().at("fixtures").as_array())
        if (f.at("protocol").as_int64() == protocol) return hex(f.at("loginStarts").as_array()[0].as_string());
    ADD_FAILURE() << "no fixture for " << protocol;
    return {};
}

// The game server's key pair and its side of the exchange.
class serverKey {
public:
    serverKey() : key_(EVP_RSA_gen(1024)) {
        unsigned char* der = nullptr;
        const int n = i2d_PUBKEY(key_, &der);
        der_.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
        OPENSSL_free(der);
    }
    ~serverKey() { EVP_PKEY_free(key_); }
    const std::string& der() const { return der_; }

    std::string decrypt(const std::string& in) const {
        EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(key_, nullptr);
        EVP_PKEY_decrypt_init(c);
        EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING);
        std::size_t n = 256;
        std::string out(n, '\0');
        const int ok = EVP_PKEY_decrypt(c, reinterpret_cast<unsigned char*>(out.data()), &n,
                                        reinterpret_cast<const unsigned char*>(in.data()), in.size());
        EVP_PKEY_CTX_free(c);
        return ok == 1 ? out.substr(0, n) : "";
    }

private:
    EVP_PKEY* key_;
    std::string der_;
};

// One direction of the stream, as the game server encrypts or decrypts it.
class cfb8 {
public:
    cfb8(const std::string& secret, bool encrypt) : c_(EVP_CIPHER_CTX_new()) {
        const auto* k = reinterpret_cast<const unsigned char*>(secret.data());
        EVP_CipherInit_ex(c_, EVP_aes_128_cfb8(), nullptr, k, k, encrypt ? 1 : 0);
    }
    ~cfb8() { EVP_CIPHER_CTX_free(c_); }
    std::string operator()(std::string b) {
        int n = 0;
        auto* p = reinterpret_cast<unsigned char*>(b.data());
        EVP_CipherUpdate(c_, p, &n, p, static_cast<int>(b.size()));
        return b;
    }

private:
    EVP_CIPHER_CTX* c_;
};

std::string sha1Hash(const std::string& a, const std::string& b, const std::string& c) {
    std::array<unsigned char, 20> d;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
    for (const auto* part : {&a, &b, &c}) EVP_DigestUpdate(ctx, part->data(), part->size());
    EVP_DigestFinal_ex(ctx, d.data(), nullptr);
    EVP_MD_CTX_free(ctx);
    return login::signedHex(d);
}

std::string encryptionRequest(std::uint32_t protocol, const std::string& key, const std::string& token,
                              bool authenticate = true) {
    std::string body = "\x01" + prefixed("") + prefixed(key) + prefixed(token);
    if (protocol >= login::authenticateFlag) body += authenticate ? '\x01' : '\x00';
    return framed(body);
}

struct joined {
    accountLogin account;
    std::string serverHash;
};

class accountRelayTest : public ::testing::Test {
protected:
    accountRelayTest() {
        server.pairTestOrigin();
        newGame();
        auto& relays = server.state().relays;
        // What the operations answer is read under the lock the test sets it under: they run on
        // the bridge's threads.
        relays.account = [this](std::string origin) -> asio::awaitable<result<accountLogin>> {
            EXPECT_EQ(origin, testOrigin);
            boost::system::error_code refused;
            {
                std::lock_guard lock(mu);
                refused = accountError;
            }
            if (refused) co_return refused;
            co_return accountLogin{name, id, "secret-access-token"};
        };
        relays.join = [this](accountLogin account, std::string hash) -> asio::awaitable<boost::system::error_code> {
            bool silent = false;
            boost::system::error_code answer;
            {
                std::lock_guard lock(mu);
                joins.push_back({account, hash});
                silent = joinNeverAnswers;
                answer = joinError;
            }
            if (silent) {
                asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
                co_await forever.async_wait(noThrow);
            }
            co_return answer;
        };
    }

    // A game server of its own for the next login.
    void newGame() {
        game = std::make_unique<gameServer>();
        routes.route("game.test", game->port());
    }

    void answerAccount(boost::system::error_code ec) {
        std::lock_guard lock(mu);
        accountError = ec;
    }
    void answerJoin(boost::system::error_code ec, bool silent = false) {
        std::lock_guard lock(mu);
        joinError = ec;
        joinNeverAnswers = silent;
    }

    std::vector<joined> joinsSoFar() {
        std::lock_guard lock(mu);
        return joins;
    }

    // Opens an account relay and sends the handshake and the library's Login Start for `protocol`.
    std::unique_ptr<pageClient> logIn(std::uint32_t protocol, std::string start = {}) {
        auto page = std::make_unique<pageClient>(server.port());
        EXPECT_FALSE(page->open("/ws?h=game.test&p=25565&account=1&refusal=close"));
        first = handshake(protocol) + (start.empty() ? loginStartOf(protocol) : start);
        EXPECT_FALSE(page->sendBinary(first));
        return page;
    }

    // The game server asks for encryption and reads the bridge's answer: the shared secret.
    std::string answerEncryption(std::uint32_t protocol, bool authenticate = true) {
        EXPECT_TRUE(game->waitForBytes(first.size()));
        EXPECT_EQ(game->received(), first);
        game->send(encryptionRequest(protocol, key.der(), token, authenticate));
        const bool signatureForm = protocol >= login::keySignatures && protocol < login::keySignaturesDropped;
        const std::size_t answerBytes = 2 + 1 + 2 + 128 + (signatureForm ? 1 : 0) + 2 + 128;
        EXPECT_TRUE(game->waitForBytes(first.size() + answerBytes));
        const std::string answer = game->received().substr(first.size());
        EXPECT_EQ(answer.size(), answerBytes);
        if (answer.size() != answerBytes) return {};
        // length, id 1, the secret, (the verify-token flag), the token
        EXPECT_EQ(answer.substr(2, 3), std::string("\x01\x80\x01", 3));
        const std::string secret = key.decrypt(answer.substr(5, 128));
        const std::size_t tokenAt = 5 + 128 + (signatureForm ? 1 : 0);
        if (signatureForm) {
            EXPECT_EQ(answer[5 + 128], '\x01');
        }
        EXPECT_EQ(answer.substr(tokenAt, 2), std::string("\x80\x01", 2));
        EXPECT_EQ(key.decrypt(answer.substr(tokenAt + 2)), token);
        EXPECT_EQ(secret.size(), 16u);
        return secret;
    }

    // What the page reads until it has `n` bytes.
    static std::string readBytes(pageClient& page, std::size_t n) {
        std::string got;
        while (got.size() < n) {
            auto m = page.read();
            if (m.ec) break;
            got += m.data;
        }
        return got;
    }

    static void expectRefusal(pageClient& page, unsigned code, std::string_view reason) {
        auto m = page.read();
        EXPECT_TRUE(m.ec);
        EXPECT_EQ(page.closeReceived().code, code) << reason;
        EXPECT_EQ(std::string(page.closeReceived().reason.c_str()), reason);
    }

    testBridge server;
    std::unique_ptr<gameServer> game;
    loopbackDestinations routes{server.state()};
    serverKey key;
    const std::string token = "\x01\x02\x03\x04";
    std::string first;
    std::string name = "Player_1";
    std::string id = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
    boost::system::error_code accountError;
    boost::system::error_code joinError;
    bool joinNeverAnswers = false;
    std::mutex mu;
    std::vector<joined> joins;
};

// Every form of the login: the bridge joins with the server's hash, answers the server, and the
// page sees the rest of the login, and sends its packets, as if the server were in offline mode.
TEST_F(accountRelayTest, logsInForEveryPacketForm) {
    for (const auto& f : library().at("fixtures").as_array()) {
        const auto protocol = static_cast<std::uint32_t>(f.at("protocol").as_int64());
        SCOPED_TRACE(protocol);
        newGame();
        const auto joinsBefore = joinsSoFar().size();
        auto page = logIn(protocol);
        const std::string secret = answerEncryption(protocol);
        ASSERT_EQ(secret.size(), 16u);
        const auto joinedNow = joinsSoFar();
        ASSERT_EQ(joinedNow.size(), joinsBefore + 1);
        EXPECT_EQ(joinedNow.back().serverHash, sha1Hash("", secret, key.der()));
        EXPECT_EQ(joinedNow.back().account.name, name);
        EXPECT_EQ(joinedNow.back().account.id, id);

        // Set Compression and Login Success, encrypted by the server, reach the page in the clear.
        cfb8 toPage(secret, true), fromPage(secret, false);
        const std::string rest =
            framed("\x03" + varint(256)) + framed(std::string("\x00\x02", 2) + std::string(16, 'u') + prefixed(name));
        game->send(toPage(rest.substr(0, 5)));
        game->send(toPage(rest.substr(5)));
        EXPECT_EQ(readBytes(*page, rest.size()), rest);
        // The page's next packets reach the server encrypted, in the stream's order.
        const std::string acknowledged = framed(std::string("\x00\x03", 2));
        const std::string chat = framed(std::string("\x00\x05", 2) + prefixed("hello"));
        ASSERT_FALSE(page->sendBinary(acknowledged));
        ASSERT_FALSE(page->sendBinary(chat));
        const std::size_t before = first.size() + 2 + 1 + 2 + 128 + 2 + 128 +
                                   (protocol >= login::keySignatures && protocol < login::keySignaturesDropped ? 1 : 0);
        ASSERT_TRUE(game->waitForBytes(before + acknowledged.size() + chat.size()));
        EXPECT_EQ(fromPage(game->received().substr(before)), acknowledged + chat);
        // And the game's further bytes, in reads of any size.
        const std::string play(100000, 'p');
        game->send(toPage(play));
        EXPECT_EQ(readBytes(*page, play.size()), play);
    }
}

// A server that asks for encryption without authentication gets it, without a join.
TEST_F(accountRelayTest, encryptsWithoutJoiningWhereTheServerDoesNotAuthenticate) {
    const std::uint32_t protocol = 769;
    auto page = logIn(protocol);
    const std::string secret = answerEncryption(protocol, false);
    ASSERT_EQ(secret.size(), 16u);
    EXPECT_TRUE(joinsSoFar().empty());
    cfb8 toPage(secret, true);
    const std::string success =
        framed(std::string("\x02", 1) + std::string(16, 'u') + prefixed(name) + std::string(1, '\0'));
    game->send(toPage(success));
    EXPECT_EQ(readBytes(*page, success.size()), success);
}

// A server that never asks gets the plain relay: its Login Success ends the following, and what
// comes after it, an Encryption Request's id included, passes as it is.
TEST_F(accountRelayTest, relaysAnOfflineLoginAsItIs) {
    const std::uint32_t protocol = 758;
    auto page = logIn(protocol);
    ASSERT_TRUE(game->waitForBytes(first.size()));
    const std::string login =
        framed("\x03" + varint(64)) + framed(std::string("\x00\x02", 2) + prefixed("uuid") + prefixed(name));
    const std::string play = framed(std::string("\x00\x01", 2) + "xyz");
    game->send(login + play);
    EXPECT_EQ(readBytes(*page, login.size() + play.size()), login + play);
    ASSERT_FALSE(page->sendBinary("plain"));
    ASSERT_TRUE(game->waitForBytes(first.size() + 5));
    EXPECT_EQ(game->received().substr(first.size()), "plain");
    EXPECT_TRUE(joinsSoFar().empty());
}

// Each failure ends the relay with its code in the Close, 4000 + the status of its HTTP form.
TEST_F(accountRelayTest, refusesWithANamedCode) {
    const std::uint32_t protocol = 769;
    const std::string nameOnly = framed(std::string(1, '\0') + prefixed("Player_1"));
    {
        SCOPED_TRACE("another name");
        newGame();
        auto page = logIn(763, framed(std::string(1, '\0') + prefixed("Someone") + std::string(1, '\0')));
        expectRefusal(*page, 4403, "account_name_mismatch");
        ASSERT_TRUE(game->waitForClose());
        EXPECT_EQ(game->received(), "");
    }
    {
        SCOPED_TRACE("another id");
        newGame();
        auto page = logIn(protocol, framed(std::string(1, '\0') + prefixed("Player_1") + std::string(16, '\x01')));
        expectRefusal(*page, 4403, "account_name_mismatch");
        ASSERT_TRUE(game->waitForClose());
        EXPECT_EQ(game->received(), "");
    }
    {
        SCOPED_TRACE("a version before 1.8");
        newGame();
        auto page = logIn(5, nameOnly);
        expectRefusal(*page, 4400, "account_version_unsupported");
    }
    {
        SCOPED_TRACE("a malformed Login Start");
        newGame();
        auto page = logIn(protocol, framed(std::string(1, '\0') + prefixed("Player_1")));
        expectRefusal(*page, 4502, "login_packet_malformed");
    }
    struct serverCase {
        std::string name;
        std::string request;
        std::string code;
    };
    const std::vector<serverCase> servers{
        {"a malformed Encryption Request", framed("\x01" + prefixed("") + varint(500) + "abc"),
         "login_packet_malformed"},
        {"a key over 600 bytes", encryptionRequest(protocol, std::string(601, '\x30'), token), "server_key_invalid"},
        {"no RSA key", encryptionRequest(protocol, std::string(162, '\x30'), token), "server_key_invalid"},
        {"bytes before the answer", encryptionRequest(protocol, key.der(), token) + framed("\x00"),
         "login_packet_malformed"},
    };
    for (const auto& c : servers) {
        SCOPED_TRACE(c.name);
        newGame();
        auto page = logIn(protocol);
        ASSERT_TRUE(game->waitForBytes(first.size()));
        game->send(c.request);
        expectRefusal(*page, 4502, c.code);
        EXPECT_EQ(game->received(), first);
    }
    EXPECT_TRUE(joinsSoFar().empty());
}

TEST_F(accountRelayTest, tellsThePageWhatTheSessionServiceSaid) {
    const std::uint32_t protocol = 766;
    const std::vector<std::pair<errc, std::pair<unsigned, std::string>>> answers{
        {errc::session_multiplayer_disabled, {4403, "session_multiplayer_disabled"}},
        {errc::session_banned, {4403, "session_banned"}},
        {errc::session_rate_limited, {4429, "session_rate_limited"}},
        {errc::session_unavailable, {4502, "session_unavailable"}},
    };
    for (const auto& [error, refusal] : answers) {
        SCOPED_TRACE(refusal.second);
        newGame();
        answerJoin(error);
        auto page = logIn(protocol);
        ASSERT_TRUE(game->waitForBytes(first.size()));
        game->send(encryptionRequest(protocol, key.der(), token));
        expectRefusal(*page, refusal.first, refusal.second);
        EXPECT_EQ(game->received(), first);  // never answered
    }
    EXPECT_EQ(joinsSoFar().size(), answers.size());
}

// A session service that never answers is given up after the join limit.
TEST_F(accountRelayTest, givesUpOnAJoinThatNeverAnswers) {
    server.state().relays.limits.join = std::chrono::milliseconds(200);
    answerJoin({}, true);
    const std::uint32_t protocol = 766;
    auto page = logIn(protocol);
    ASSERT_TRUE(game->waitForBytes(first.size()));
    game->send(encryptionRequest(protocol, key.der(), token));
    expectRefusal(*page, 4502, "session_unavailable");
    EXPECT_EQ(joinsSoFar().size(), 1u);
    EXPECT_EQ(game->received(), first);
}

// The account's own refusals come before the game is dialed: as HTTP errors, or as the Close a page
// asks for.
TEST_F(accountRelayTest, refusesBeforeDialingWithoutAnAccount) {
    const std::vector<std::pair<errc, std::pair<unsigned, std::string>>> answers{
        {errc::account_signed_out, {409, "account_signed_out"}},
        {errc::account_not_allowed, {403, "account_not_allowed"}},
        {errc::online_play_unavailable, {503, "online_play_unavailable"}},
    };
    for (const auto& [error, refusal] : answers) {
        answerAccount(error);
        auto req =
            browserRequest(bhttp::verb::get, std::string("/ws?h=game.test&p=25565&account=1&token=") + testToken);
        const auto res = send(server.port(), std::move(req));
        EXPECT_EQ(res.result_int(), refusal.first);
        EXPECT_EQ(res.body(), "{\"error\":\"" + refusal.second + "\"}\n");
        pageClient page(server.port());
        ASSERT_FALSE(page.open("/ws?h=game.test&p=25565&account=1&refusal=close"));
        expectRefusal(page, 4000 + refusal.first, refusal.second);
    }
    EXPECT_EQ(game->connections(), 0u);
}

TEST_F(accountRelayTest, refusesWhereNoAccountIsBuiltIn) {
    server.state().relays.join = nullptr;
    pageClient page(server.port());
    ASSERT_FALSE(page.open("/ws?h=game.test&p=25565&account=1&refusal=close"));
    expectRefusal(page, 4503, "online_play_unavailable");
    EXPECT_EQ(game->connections(), 0u);
}

}  // namespace
}  // namespace quayline::test
