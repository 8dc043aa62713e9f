#include "http/request_reading.hpp"

#include "base/text.hpp"

#include <boost/beast/http/error.hpp>

#include <string>

namespace quayline::http {
namespace {

namespace bhttp = beast::http;

// The server's own answers, for requests that never reach the handler.
response plainAnswer(status code, std::string body) {
    response res{code, 11};
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.keep_alive(false);
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
}

// A parse error, as opposed to the peer closing or a time limit passing.
bool malformed(const boost::system::error_code& ec) {
    return ec.category() == make_error_code(bhttp::error::bad_target).category() && ec != bhttp::error::end_of_stream &&
           ec != bhttp::error::partial_message;
}

bool loneChunked(const request& req) {
    auto [it, end] = req.equal_range(bhttp::field::transfer_encoding);
    if (it == end) return false;
    std::string_view value = it->value();
    const auto first = value.find_first_not_of(" \t");
    if (first == std::string_view::npos) return false;
    value = value.substr(first, value.find_last_not_of(" \t") - first + 1);
    return lowerAscii(value) == "chunked" && ++it == end;
}

}  // namespace

beast::flat_buffer requestBuffer(const serverLimits& limits) { return beast::flat_buffer(limits.bufferBytes); }

void requestParser::on_field_impl(bhttp::field name, beast::string_view nameText, beast::string_view value,
                                  boost::system::error_code& ec) {
    if (++fields_ > mostFields_) {
        ec = bhttp::error::header_limit;
        return;
    }
    // A trailer's fields are counted and dropped: merged into the header, they would be judged
    // as if the client had sent them first (RFC 9110 section 6.5.1).
    if (is_header_done()) return;
    get().insert(name, nameText, value);
}

void limitParser(requestParser& parser, const serverLimits& limits) {
    parser.header_limit(static_cast<std::uint32_t>(limits.headerBytes));
    parser.body_limit(limits.bodyBytes);
    parser.limitFields(limits.headerFields);
}

std::optional<response> framingRefusal(const requestParser& parser) {
    const request& req = parser.get();
    if (req.count(bhttp::field::host) > 1) return badRequest();
    if (req.count(bhttp::field::transfer_encoding) > 0 && (req.version() < 11 || !loneChunked(req)))
        return badRequest();
    return std::nullopt;
}

std::optional<response> readRefusal(const boost::system::error_code& ec) {
    if (ec == bhttp::error::header_limit)
        return plainAnswer(status::request_header_fields_too_large, "431 Request Header Fields Too Large");
    if (ec == bhttp::error::body_limit) return plainAnswer(status::payload_too_large, "413 Request Entity Too Large");
    // buffer_overflow among them: a chunk line or trailer block beyond the buffer.
    if (malformed(ec)) return badRequest();
    return std::nullopt;
}

response badRequest() { return plainAnswer(status::bad_request, "400 Bad Request"); }

}  // namespace quayline::http
