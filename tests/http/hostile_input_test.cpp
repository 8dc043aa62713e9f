// Requests an attacker on this computer could send, over real HTTP to an
// in-process bridge: request smuggling forms, oversized framing, repeated Host
// headers and more header fields than the server takes. Each must be refused
// with one plain answer and the connection closed, so that nothing after it is
// read as a further request.
#include "support/bridge_fixture.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <string>
#include <thread>

namespace quayline {
namespace {

using namespace std::chrono_literals;

const std::string browserHeaders = "Host: 127.0.0.1:25580\r\nOrigin: http://localhost:3000\r\n";
const std::string authorization = std::string("Authorization: ") + test::testToken + "\r\n";
// Would be answered 200 if it were ever read as a request of its own.
const std::string smuggled = "GET /health HTTP/1.1\r\n" + browserHeaders + authorization + "\r\n";

std::string chunkedPair(const std::string& chunks) {
    return "POST /pair HTTP/1.1\r\n" + browserHeaders + "Transfer-Encoding: chunked\r\n\r\n" + chunks;
}

std::string repeated(std::string_view line, int n) {
    std::string lines;
    for (int i = 0; i < n; ++i) lines += line;
    return lines;
}

std::string fields(int n) { return repeated("X-F: f\r\n", n); }

int countAnswers(const std::string& answer) {
    int n = 0;
    for (auto at = answer.find("HTTP/1.1 "); at != std::string::npos; at = answer.find("HTTP/1.1 ", at + 1)) ++n;
    return n;
}

struct hostileCase {
    const char* what;
    std::string bytes;
    const char* status;  // the one answer's status line
};

TEST(hostileInput, framingAttacksGetOnePlainRefusalAndTheConnectionCloses) {
    test::testBridge server;
    server.pairTestOrigin();
    const std::string longLine(64 * 1024, 'a');
    const hostileCase cases[] = {
        {"chunk extension without end", chunkedPair("1;" + longLine), "HTTP/1.1 400 "},
        {"chunk-size line of leading zeros", chunkedPair(std::string(20000, '0') + "1\r\nx\r\n0\r\n\r\n"),
         "HTTP/1.1 400 "},
        {"chunk extension within the line limit but long",
         chunkedPair("1;" + std::string(20000, 'e') + "\r\nx\r\n0\r\n\r\n"), "HTTP/1.1 400 "},
        {"trailer field without end", chunkedPair("0\r\nX-Trailer: " + longLine), "HTTP/1.1 400 "},
        {"trailer fields beyond the limit", chunkedPair("0\r\nX-Trailer: " + std::string(20000, 't') + "\r\n\r\n"),
         "HTTP/1.1 400 "},
        {"body beyond the limit",
         "POST /pair HTTP/1.1\r\n" + browserHeaders + "Content-Length: 100000\r\n\r\n" + std::string(100000, '{'),
         "HTTP/1.1 413 "},
        {"chunked body beyond the limit", chunkedPair("10000\r\n" + std::string(0x10000, '{') + "\r\n0\r\n\r\n"),
         "HTTP/1.1 413 "},
        // Each field costs a node of its own, far more than its bytes: the
        // size limit alone would let these through.
        {"thousands of empty fields within the size limit",
         "GET /health HTTP/1.1\r\n" + browserHeaders + authorization + repeated("a:\r\n", 2900) + "\r\n",
         "HTTP/1.1 431 "},
        {"one field more than the limit",
         "GET /health HTTP/1.1\r\n" + browserHeaders + authorization + fields(98) + "\r\n", "HTTP/1.1 431 "},
        {"trailer fields beyond the limit of fields", chunkedPair("0\r\n" + fields(98) + "\r\n"), "HTTP/1.1 431 "},
        {"Host twice, ours first",
         "GET /health HTTP/1.1\r\n" + browserHeaders + "Host: evil.example\r\n" + authorization + "\r\n",
         "HTTP/1.1 400 "},
        {"Host twice, ours last",
         "GET /health HTTP/1.1\r\nHost: evil.example\r\n" + browserHeaders + authorization + "\r\n", "HTTP/1.1 400 "},
        {"Host twice, same value",
         "GET /health HTTP/1.1\r\n" + browserHeaders + "Host: 127.0.0.1:25580\r\n" + authorization + "\r\n",
         "HTTP/1.1 400 "},
        {"Content-Length beside chunked",
         "POST /pair HTTP/1.1\r\n" + browserHeaders + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n" +
             "0\r\n\r\n" + smuggled,
         "HTTP/1.1 400 "},
        {"chunked beside Content-Length",
         "POST /pair HTTP/1.1\r\n" + browserHeaders + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n" +
             "0\r\n\r\n" + smuggled,
         "HTTP/1.1 400 "},
        {"two different lengths",
         "POST /pair HTTP/1.1\r\n" + browserHeaders + "Content-Length: 0\r\nContent-Length: 5\r\n\r\n" + smuggled,
         "HTTP/1.1 400 "},
        {"chunked not last",
         "POST /pair HTTP/1.1\r\n" + browserHeaders + "Transfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n" +
             smuggled,
         "HTTP/1.1 400 "},
        {"unknown transfer coding",
         "POST /pair HTTP/1.1\r\n" + browserHeaders + "Transfer-Encoding: xchunked\r\n\r\n0\r\n\r\n" + smuggled,
         "HTTP/1.1 400 "},
        {"space before a field's colon",
         "POST /pair HTTP/1.1\r\n" + browserHeaders + "Transfer-Encoding : chunked\r\n\r\n0\r\n\r\n" + smuggled,
         "HTTP/1.1 400 "},
        {"folded Transfer-Encoding",
         "POST /pair HTTP/1.1\r\n" + browserHeaders + "Transfer-Encoding: identity\r\n chunked\r\n\r\n0\r\n\r\n" +
             smuggled,
         "HTTP/1.1 400 "},
        {"NUL inside a field value",
         "GET /health HTTP/1.1\r\n" + browserHeaders + "X-A: a" + std::string(1, '\0') + "b\r\n" + authorization +
             "\r\n",
         "HTTP/1.1 400 "},
        {"HTTP/1.0 with chunked",
         "POST /pair HTTP/1.0\r\n" + browserHeaders + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled,
         "HTTP/1.1 400 "},
    };
    for (const auto& c : cases) {
        const auto started = std::chrono::steady_clock::now();
        const std::string answer = test::sendRaw(server.port(), c.bytes, 8s);
        EXPECT_TRUE(answer.starts_with(c.status)) << c.what << ":\n" << answer.substr(0, 300);
        EXPECT_EQ(countAnswers(answer), 1) << c.what << ":\n" << answer.substr(0, 600);
        EXPECT_EQ(answer.find("Access-Control"), std::string::npos) << c.what;
        // Refused as soon as the limit is passed, not when the 10-second request limit ends it.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << c.what;
    }
}

// A trailer comes after the header block the gate judges, and no browser sends one: its fields
// are dropped, so a token or an Origin sent only there counts for nothing.
TEST(hostileInput, trailerFieldsNeverJoinTheHeader) {
    test::testBridge server;
    server.pairTestOrigin();
    const std::string chunkedHealth = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:25580\r\nTransfer-Encoding: chunked\r\n";
    const hostileCase cases[] = {
        {"token only in the trailer",
         chunkedHealth + "Origin: http://localhost:3000\r\n\r\n0\r\n" + authorization + "\r\n", "HTTP/1.1 401 "},
        {"Origin only in the trailer", chunkedHealth + authorization + "\r\n0\r\nOrigin: http://localhost:3000\r\n\r\n",
         "HTTP/1.1 403 "},
        {"both in the header, a trailer beside them",
         chunkedHealth + "Origin: http://localhost:3000\r\n" + authorization +
             "\r\n0\r\nOrigin: https://other.example\r\n\r\n",
         "HTTP/1.1 200 "},
    };
    for (const auto& c : cases) {
        const std::string answer =
            test::sendRaw(server.port(), c.bytes + "GET / HTTP/1.1\r\nConnection: close\r\nHost: x\r\n\r\n", 8s);
        EXPECT_TRUE(answer.starts_with(c.status)) << c.what << ":\n" << answer.substr(0, 300);
    }
}

// What stays allowed: the largest forms the endpoints can meet still reach the gate.
TEST(hostileInput, framingWithinTheLimitsReachesTheGate) {
    test::testBridge server;
    server.pairTestOrigin();
    const hostileCase cases[] = {
        {"chunked pairing body with a short extension and trailer",
         chunkedPair("e;ext=1\r\n{\"code\":\"000\"}\r\n0\r\nX-Trailer: t\r\n\r\n"), "HTTP/1.1 401 "},
        {"header block near its limit",
         "GET /health HTTP/1.1\r\n" + browserHeaders + authorization + "X-Pad: " + std::string(11000, 'p') + "\r\n\r\n",
         "HTTP/1.1 200 "},
        {"the most fields allowed", "GET /health HTTP/1.1\r\n" + browserHeaders + authorization + fields(97) + "\r\n",
         "HTTP/1.1 200 "},
        {"pipelined pair of requests", smuggled + smuggled, "HTTP/1.1 200 "},
    };
    for (const auto& c : cases) {
        const std::string answer = test::sendRaw(server.port(),
                                                 c.bytes +
                                                     "GET / HTTP/1.1\r\nConnection: close\r\n"
                                                     "Host: x\r\n\r\n",
                                                 8s);
        EXPECT_TRUE(answer.starts_with(c.status)) << c.what << ":\n" << answer.substr(0, 300);
    }
}

// A client that pipelines requests and never reads the answers: once they back
// up, the server gives up on the connection at the write limit instead of
// holding it for as long as the client likes.
TEST(hostileInput, pipeliningWithoutReadingIsCutAtTheWriteLimit) {
#ifdef _WIN32
    // The write limit closes the socket; wine's closesocket, unlike Windows', leaves the pending
    // send in place, so the answers still flow once the client reads and the cut cannot be seen.
    GTEST_SKIP() << "under wine, closing a socket does not cancel its pending send";
#endif
    http::serverLimits limits;
    limits.idle = 500ms;
    test::testBridge server(limits);
    server.pairTestOrigin();

    asio::io_context ioc;
    tcp::socket client(ioc);
    client.open(tcp::v4());
    client.set_option(asio::socket_base::receive_buffer_size(4096));  // answers back up sooner
    client.connect({asio::ip::make_address_v4("127.0.0.1"), server.port()});
    client.non_blocking(true);
    std::string batch;
    for (int i = 0; i < 64; ++i) batch += smuggled;
    std::size_t sent = 0;
    for (auto lastProgress = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - lastProgress < 1s;) {
        boost::system::error_code ec;
        const std::size_t n =
            client.write_some(asio::buffer(batch.data() + sent % batch.size(), batch.size() - sent % batch.size()), ec);
        if (n > 0) lastProgress = std::chrono::steady_clock::now();
        sent += n;
        if (ec == asio::error::would_block) std::this_thread::sleep_for(5ms);
        else if (ec) break;
    }
    const std::size_t requests = sent / smuggled.size();
    std::this_thread::sleep_for(1500ms);  // well past the write limit

    // Everything that comes, until the connection ends or 20 seconds pass.
    client.non_blocking(false);
    std::string answers;
    boost::system::error_code readError;
    asio::steady_timer giveUp(ioc, 20s);
    asio::async_read(client, asio::dynamic_buffer(answers), [&](boost::system::error_code ec, std::size_t) {
        readError = ec;
        giveUp.cancel();
    });
    giveUp.async_wait([&](boost::system::error_code ec) {
        if (!ec) client.cancel();
    });
    ioc.run();
    const bool ended = readError && readError != asio::error::operation_aborted;  // end of stream, or a reset
    EXPECT_TRUE(ended);
    EXPECT_LT(countAnswers(answers), static_cast<int>(requests)) << requests << " requests sent";
}

}  // namespace
}  // namespace quayline
