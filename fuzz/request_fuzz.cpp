// Raw request bytes through the HTTP server's reading rules and the gate, with
// no network: the bytes are read as the server reads a connection (its
// bounded buffer, parser limits and framing rules, pipelined requests one
// after another), and each request that passes goes through the parsed
// target and the gate of a bridge whose destinations all fail at once.
//
// Invariants, checked with the server's limits:
// - the read buffer never holds more than its bound, a request handed on has
//   no more header and body bytes than the limits allow, and every answer
//   serialises;
// - a request handed on has one Host header at most and unambiguous framing,
//   judged by a scan of the header block independent of the parser;
// - memory per input stays bounded: scripts/fuzz runs this with
//   -malloc_limit_mb and -rss_limit_mb, and a request handed on has no more
//   fields than the limit allows.
//
// The first byte sets how many bytes each read hands the parser (1 to 256).
#include "base/error.hpp"
#include "base/text.hpp"
#include "gate/bridge.hpp"
#include "gate/gate.hpp"
#include "http/request_reading.hpp"
#include "http/target.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using quayline::http::serverLimits;

void require(bool ok) {
    if (!ok) std::abort();
}

// The input as a socket would deliver it, `piece` bytes per read.
class bytesStream {
public:
    bytesStream(std::string_view bytes, std::size_t piece) : rest_(bytes), piece_(piece) {}

    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
        if (rest_.empty()) {
            ec = bhttp::error::end_of_stream;
            return 0;
        }
        ec = {};
        const std::size_t n = asio::buffer_copy(buffers, asio::buffer(rest_.data(), std::min(rest_.size(), piece_)));
        rest_.remove_prefix(n);
        return n;
    }
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers) {
        boost::system::error_code ec;
        const std::size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

private:
    std::string_view rest_;
    std::size_t piece_;
};

// The first header block of the input, scanned line by line without the
// parser: how many lines name Host, and whether Transfer-Encoding is there.
struct headerScan {
    int hostLines = 0;
    bool transferEncoding = false;
};

headerScan scanFirstHeaderBlock(std::string_view bytes) {
    headerScan scan;
    bool requestLine = true;
    while (!bytes.empty()) {
        const auto end = bytes.find('\n');
        std::string_view line = bytes.substr(0, end);
        bytes = end == std::string_view::npos ? std::string_view() : bytes.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty()) break;
        if (requestLine) {
            requestLine = false;
            continue;
        }
        const auto colon = line.find(':');
        const std::string_view name = line.substr(0, colon);
        // Beast's iequals reads a byte past a mismatch at the end; lowerAscii does not.
        if (quayline::lowerAscii(name) == "host") ++scan.hostLines;
        if (quayline::lowerAscii(name) == "transfer-encoding") scan.transferEncoding = true;
    }
    return scan;
}

// The bridge every request meets: one paired website, an open code, and
// destinations that all fail before any connection.
std::unique_ptr<quayline::bridge> fuzzBridge() {
    auto b = std::make_unique<quayline::bridge>();
    b->pairing.addPairing("http://localhost:3000", "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ");
    b->pairing.openCode("123456", quayline::steadyClock::now() + std::chrono::minutes(5));
    b->relays.resolve = [](quayline::deadline, std::string,
                           std::int64_t) -> asio::awaitable<quayline::result<quayline::destination>> {
        co_return quayline::make_error_code(quayline::errc::server_address_unavailable);
    };
    return b;
}

// The server's limits scaled down, so that inputs of a few KiB cross each.
serverLimits smallLimits() {
    serverLimits limits;
    limits.headerBytes = 1024;
    limits.bodyBytes = 512;
    limits.bufferBytes = 1536;
    limits.headerFields = 16;
    return limits;
}

void serialises(quayline::http::response& res) {
    res.prepare_payload();
    std::string text;
    bhttp::serializer<false, bhttp::string_body> writer(res);
    boost::system::error_code ec;
    do {
        writer.next(ec, [&](boost::system::error_code&, const auto& buffers) {
            for (auto b : beast::buffers_range_ref(buffers)) text.append(static_cast<const char*>(b.data()), b.size());
            writer.consume(beast::buffer_bytes(buffers));
        });
    } while (!ec && !writer.is_done());
    require(!ec && text.starts_with("HTTP/1."));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = std::size_t{data[0]} + 1;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    const serverLimits limits = smallLimits();
    const headerScan first = scanFirstHeaderBlock(bytes);

    asio::io_context ioc;
    auto b = fuzzBridge();
    bytesStream input(bytes, piece);
    beast::flat_buffer buffer = quayline::http::requestBuffer(limits);
    beast::tcp_stream unconnected(ioc);
    const asio::ip::tcp::endpoint peer(asio::ip::make_address_v4("127.0.0.1"), 50000);

    for (int requestIndex = 0; requestIndex < 16; ++requestIndex) {
        quayline::http::requestParser parser;
        quayline::http::limitParser(parser, limits);
        boost::system::error_code ec;
        bhttp::read_header(input, buffer, parser, ec);
        require(buffer.size() <= limits.bufferBytes);
        if (!ec) {
            if (auto refusal = quayline::http::framingRefusal(parser)) {
                serialises(*refusal);
                return 0;
            }
            if (!parser.is_done()) bhttp::read(input, buffer, parser, ec);
        }
        require(buffer.size() <= limits.bufferBytes);
        if (ec) {
            if (auto refusal = quayline::http::readRefusal(ec)) serialises(*refusal);
            return 0;
        }

        quayline::http::request req = parser.release();
        require(req.count(bhttp::field::host) <= 1);
        require(req.body().size() <= limits.bodyBytes);
        require(static_cast<std::size_t>(std::distance(req.begin(), req.end())) <= limits.headerFields);
        if (requestIndex == 0) require(first.hostLines <= 1);
        if (req.count(bhttp::field::transfer_encoding) > 0) {
            require(req.version() == 11 && quayline::lowerAscii(req[bhttp::field::transfer_encoding]) == "chunked");
        }
        if (requestIndex == 0 && first.transferEncoding) require(req.version() == 11);

        std::string escaped;
        auto target = quayline::http::parseTarget(req.target(), escaped);
        if (!target) return 0;
        quayline::http::exchange ex(req, *target, peer, unconnected, buffer);
        // The blocking work runs on the same loop: one thread, the same outcome every run.
        asio::co_spawn(ioc, quayline::serveHTTP(*b, ioc.get_executor(), ex), asio::detached);
        ioc.run();
        ioc.restart();
        require(!ex.takenOver());
        serialises(ex.res);
        if (!req.keep_alive()) return 0;
    }
    return 0;
}
