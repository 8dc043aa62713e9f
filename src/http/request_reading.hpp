#pragma once
// What the server takes as one request, apart from the socket: the parser's
// limits, the framing rules checked once the header block is in, and the
// plain answers to what is refused before any handler. The server and the
// request fuzzer share them.
#include "http/server.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstddef>
#include <optional>

namespace quayline::http {

// Beast's request parser, which also counts the fields of the header block
// and the trailer: each field costs a node of its own, so thousands of empty
// ones would cost many times the bytes they take. Past the limit, the parse
// fails as a header block beyond its size does. A chunked request's trailer
// fields are dropped, never added to the header.
class requestParser : public beast::http::request_parser<beast::http::string_body> {
public:
    void limitFields(std::size_t most) { mostFields_ = most; }

private:
    void on_field_impl(beast::http::field name, beast::string_view nameText, beast::string_view value,
                       boost::system::error_code& ec) override;

    std::size_t fields_ = 0;
    std::size_t mostFields_ = 0;
};

// A connection's read buffer. Its bound is what limits a chunk-size line with
// its extensions, and the trailer block, which the parser holds whole until
// they end.
beast::flat_buffer requestBuffer(const serverLimits& limits);

void limitParser(requestParser& parser, const serverLimits& limits);

// Framing that different readers could split into different requests, so that
// a request could hide behind another (RFC 9112 sections 3.2 and 6.1): more
// than one Host header, or a Transfer-Encoding other than a lone "chunked" in
// HTTP/1.1. Checked when the header block has been read.
std::optional<response> framingRefusal(const requestParser& parser);

// The answer to a failed read: 431, 413 or 400, or nothing when the peer went
// away or ran out of time.
std::optional<response> readRefusal(const boost::system::error_code& ec);

// The answer to a target that is neither an origin nor an absolute form.
response badRequest();

}  // namespace quayline::http
