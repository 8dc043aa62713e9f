// Page messages that arrive together: those already here whole reach the game
// server in order and in one write, and nothing waits for messages still on
// their way. The page here writes raw frames, so that each test decides which
// bytes arrive together; the game server is a plain socket of the test's own.
#include "support/bridge_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_destinations.hpp"
#include "support/page_client.hpp"
#include "tcp_segments.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <boost/asio/write.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quayline::test {
namespace {

const auto loopback = asio::ip::make_address_v4("127.0.0.1");

// ---- frames as a page writes them ----------------------------------------------------------

struct frameShape {
    bool fin = true;
    unsigned opcode = 2;
    bool masked = true;
    unsigned reserved = 0;
    int lengthBytes = -1;  // 0, 2 or 8; the shortest form when negative
};

std::string frameHead(std::uint64_t length, frameShape s = {}) {
    std::string head(1, static_cast<char>((s.fin ? 0x80 : 0) | s.reserved << 4 | s.opcode));
    const int lengthBytes = s.lengthBytes >= 0 ? s.lengthBytes : length < 126 ? 0 : length <= 0xFFFF ? 2 : 8;
    const unsigned mask = s.masked ? 0x80 : 0;
    if (lengthBytes == 0) {
        head += static_cast<char>(mask | length);
    } else {
        head += static_cast<char>(mask | (lengthBytes == 2 ? 126 : 127));
        for (int i = lengthBytes - 1; i >= 0; --i) head += static_cast<char>(length >> (8 * i));
    }
    return head;
}

std::string frame(std::string_view payload, frameShape s = {}) {
    constexpr char key[] = {'\x12', '\x34', '\x56', '\x78'};
    std::string f = frameHead(payload.size(), s);
    if (s.masked) f.append(key, 4);
    for (std::size_t i = 0; i < payload.size(); ++i)
        f += s.masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
    return f;
}

std::string binary(std::string_view payload) { return frame(payload); }
std::string text(std::string_view payload) { return frame(payload, {.opcode = 1}); }
std::string ping(std::string_view payload) { return frame(payload, {.opcode = 9}); }
std::string pong(std::string_view payload) { return frame(payload, {.opcode = 10}); }

// ---- the two ends of a relay ---------------------------------------------------------------

// A socket whose reads give up after eventTimeout.
class timedSocket {
public:
    timedSocket() : socket_(ioc_) {}
    tcp::socket& socket() { return socket_; }

    // One write of all the bytes, so that they arrive together.
    void write(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }

    // Reads until `n` bytes are held; false if the connection ends or time runs out first.
    bool fill(std::size_t n) {
        while (held_.size() < n)
            if (readSome()) return held_.size() >= n;
        return true;
    }
    // Reads until the peer ends the connection (true) or time runs out (false).
    bool fillToEnd() {
        while (!ended_)
            if (readSome() && !ended_) return false;
        return true;
    }
    // The first `n` bytes held (all of them when n is npos), taken out.
    std::string take(std::size_t n = std::string::npos) {
        std::string front = held_.substr(0, n);
        held_.erase(0, front.size());
        return front;
    }
    const std::string& held() const { return held_; }

private:
    // One read; true once the connection has ended or time ran out.
    bool readSome() {
        char chunk[65536];
        std::optional<error_code> result;
        std::size_t got = 0;
        socket_.async_read_some(asio::buffer(chunk), [&](error_code ec, std::size_t n) {
            result = ec;
            got = n;
        });
        ioc_.restart();
        ioc_.run_for(eventTimeout);
        if (!result) {  // timed out
            socket_.cancel();
            ioc_.restart();
            ioc_.run();
            return true;
        }
        held_.append(chunk, got);
        if (*result) ended_ = true;
        return ended_;
    }

    asio::io_context ioc_;
    tcp::socket socket_;
    std::string held_;
    bool ended_ = false;
};

// The page: its upgrade to /ws for game.test, then raw frames.
class rawPage : public timedSocket {
public:
    explicit rawPage(unsigned short bridgePort) {
        socket().connect({loopback, bridgePort});
        socket().set_option(tcp::no_delay(true));
        write(std::string("GET /ws?h=game.test&p=25565&token=") + testToken +
              " HTTP/1.1\r\nHost: 127.0.0.1:25580\r\nOrigin: " + testOrigin +
              "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
        while (held().find("\r\n\r\n") == std::string::npos)
            if (!fill(held().size() + 1)) break;
        upgraded_ = take(held().find("\r\n\r\n") + 4).starts_with("HTTP/1.1 101 ");
    }
    bool upgraded() const { return upgraded_; }

    struct serverFrame {
        unsigned opcode = 0;
        std::string payload;
        bool operator==(const serverFrame&) const = default;
    };
    // The bridge's next frame (unmasked, as a server sends them), if one comes.
    std::optional<serverFrame> nextFrame() {
        if (!fill(2)) return std::nullopt;
        const auto first = static_cast<unsigned char>(held()[0]);
        std::size_t length = static_cast<unsigned char>(held()[1]) & 0x7F;
        std::size_t headerBytes = 2;
        if (length >= 126) {
            const std::size_t lengthBytes = length == 126 ? 2 : 8;
            if (!fill(2 + lengthBytes)) return std::nullopt;
            length = 0;
            for (std::size_t i = 0; i < lengthBytes; ++i)
                length = length << 8 | static_cast<unsigned char>(held()[2 + i]);
            headerBytes += lengthBytes;
        }
        if (!fill(headerBytes + length)) return std::nullopt;
        take(headerBytes);
        return serverFrame{first & 0x0Fu, take(length)};
    }

private:
    bool upgraded_ = false;
};

std::uint16_t closeCode(const rawPage::serverFrame& f) {
    if (f.opcode != 8 || f.payload.size() < 2) return 0;
    return static_cast<std::uint16_t>(static_cast<unsigned char>(f.payload[0]) << 8 |
                                      static_cast<unsigned char>(f.payload[1]));
}

class batchingTest : public ::testing::Test {
protected:
    batchingTest() {
        server.pairTestOrigin();
        routes.route("game.test", acceptor.local_endpoint().port());
    }

    // A relay whose page has its upgrade answer and whose game connection is accepted here.
    void open() {
        page = std::make_unique<rawPage>(server.port());
        ASSERT_TRUE(page->upgraded());
        game = std::make_unique<timedSocket>();
        acceptor.accept(game->socket());  // dialed before the upgrade was answered
    }
    // ... and whose handshake packet has reached the game server.
    void openPastHandshake() {
        open();
        page->write(binary(handshakePacket()));
        ASSERT_TRUE(game->fill(handshakePacket().size()));
        ASSERT_EQ(game->take(), handshakePacket());
    }
    std::optional<std::uint32_t> gameSegments() { return measure::dataSegmentsIn(game->socket().native_handle()); }

    logCapture log;
    testBridge server;
    loopbackDestinations routes{server.state()};
    asio::io_context acceptorContext;
    tcp::acceptor acceptor{acceptorContext, {loopback, 0}};
    std::unique_ptr<rawPage> page;
    std::unique_ptr<timedSocket> game;
};

// ---- tests ---------------------------------------------------------------------------------

TEST_F(batchingTest, messagesThatArriveTogetherReachTheGameInOrderInOneWrite) {
    openPastHandshake();
    const auto before = gameSegments();
    const std::vector<std::string> payloads{
        "first", "", std::string(125, 'a'), std::string(126, 'b'), std::string(3000, 'c'), "last"};
    std::string frames, expected;
    for (const auto& p : payloads) {
        frames += binary(p);
        expected += p;
    }
    page->write(frames);
    ASSERT_TRUE(game->fill(expected.size()));
    EXPECT_EQ(game->take(), expected);
    if (before) {
        EXPECT_EQ(*gameSegments() - *before, 1u) << "six messages, one write";
    }
}

TEST_F(batchingTest, largeFragmentedAndManySmallMessagesKeepTheirOrder) {
    openPastHandshake();
    std::string frames = binary("a") + frame("fr", {.fin = false}) + frame("ag", {.opcode = 0}) +
                         binary(std::string(70000, 'L')) + binary(std::string(65536, 'M')) + binary("b");
    std::string expected =
        "a"
        "frag" +
        std::string(70000, 'L') + std::string(65536, 'M') + "b";
    for (int i = 0; i < 300; ++i) {  // more than one write may carry
        const std::string p(1 + i % 5, static_cast<char>('a' + i % 26));
        frames += binary(p);
        expected += p;
    }
    page->write(frames);
    ASSERT_TRUE(game->fill(expected.size()));
    EXPECT_TRUE(game->take() == expected);
}

TEST_F(batchingTest, completeMessagesDoNotWaitForOneStillArriving) {
    openPastHandshake();
    const auto late = binary(std::string(2000, 'z'));
    page->write(binary("one") + binary("two") + late.substr(0, 10));
    ASSERT_TRUE(game->fill(6));
    EXPECT_EQ(game->take(), "onetwo");

    page->write(late.substr(10));
    ASSERT_TRUE(game->fill(2000));
    EXPECT_EQ(game->take(), std::string(2000, 'z'));

    page->write(binary("alone"));
    ASSERT_TRUE(game->fill(5));
    EXPECT_EQ(game->take(), "alone");
}

TEST_F(batchingTest, textAfterBufferedBinaryMessagesEndsTheRelayOnceTheyAreForwarded) {
    openPastHandshake();
    page->write(binary("one") + binary("two") + text("three") + binary("four"));
    ASSERT_TRUE(game->fillToEnd());
    EXPECT_EQ(game->take(), "onetwo");
    EXPECT_TRUE(page->fillToEnd());
    EXPECT_EQ(page->held(), "") << "no close frame";
    EXPECT_TRUE(log.waitFor("[disconnect] game.test:25565"));
}

TEST_F(batchingTest, controlFramesBetweenBufferedMessagesAreAnswered) {
    openPastHandshake();
    page->write(binary("a") + ping("p1") + binary("b") + pong("ignored") + binary("c") + ping("p2") + binary("d"));
    ASSERT_TRUE(game->fill(4));
    EXPECT_EQ(game->take(), "abcd");
    EXPECT_EQ(page->nextFrame(), (rawPage::serverFrame{10, "p1"}));
    EXPECT_EQ(page->nextFrame(), (rawPage::serverFrame{10, "p2"}));
}

// Frames that Beast refuses end the relay as before, after the whole messages in front of them.
TEST_F(batchingTest, refusedFramesEndTheRelayAfterTheMessagesBeforeThem) {
    struct refusalCase {
        std::string name;
        std::string frame;
        std::uint16_t closeCode;
    };
    const std::vector<refusalCase> cases{
        {"unmasked", frame("x", {.masked = false}), 1002},
        {"16-bit length for 5 bytes", frame("12345", {.lengthBytes = 2}), 1002},
        {"64-bit length for 200 bytes", frame(std::string(200, 'y'), {.lengthBytes = 8}), 1002},
        {"RSV1 set", frame("x", {.reserved = 4}), 1002},
        {"opcode 3", frame("x", {.opcode = 3}), 1002},
        {"continuation without a start", frame("x", {.opcode = 0}), 1002},
        {"one byte over the read limit", frameHead(8388609) + "\x12\x34\x56\x78", 1009},  // refused before its payload
        {"a length near 2^64", frameHead(UINT64_MAX) + "\x12\x34\x56\x78", 1009},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        openPastHandshake();
        page->write(binary("ok") + c.frame);
        const auto close = page->nextFrame();
        ASSERT_TRUE(close);
        EXPECT_EQ(closeCode(*close), c.closeCode);
        page->write(frame(close->payload.substr(0, 2), {.opcode = 8}));  // as a browser answers
        ASSERT_TRUE(game->fillToEnd());
        EXPECT_EQ(game->take(), "ok");
    }
}

TEST_F(batchingTest, gatheringJudgesEachMessageThenForwardsWhatWaitsBehindTheHandshake) {
    open();
    const auto before = gameSegments();
    const auto packet = handshakePacket("game.test");
    const std::string login(
        "\x06\x00\x04"
        "Ally",
        7);
    page->write(binary(packet.substr(0, 3)) + binary(packet.substr(3)) + binary(login) + binary("more"));
    ASSERT_TRUE(game->fill(packet.size() + login.size() + 4));
    EXPECT_EQ(game->take(), packet + login + "more");
    if (before) {
        EXPECT_EQ(*gameSegments() - *before, 1u) << "gathered bytes and what waited, one write";
    }

    // A refused first packet forwards nothing, not even a valid one behind it.
    open();
    page->write(binary({"\x07\x01", 2}) + binary(handshakePacket()));
    ASSERT_TRUE(game->fillToEnd());
    EXPECT_EQ(game->take(), "");
}

}  // namespace
}  // namespace quayline::test
