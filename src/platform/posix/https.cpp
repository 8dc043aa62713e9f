// HTTPS on POSIX: Beast over OpenSSL, on an event loop of the call's own so
// that the caller's thread is the only one it occupies. The certificate store
// is OpenSSL's default (SSL_CERT_FILE and SSL_CERT_DIR where set, else the
// system's bundle); the names come from the system's resolver through c-ares.
#include "platform/https.hpp"

#include "base/prelude.hpp"
#include "platform/dns.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/version.hpp>

#include <openssl/ssl.h>

namespace quayline::platform {
namespace {

namespace beast = boost::beast;
namespace ssl = asio::ssl;
using boost::system::error_code;

constexpr unsigned short httpsPort = 443;
// Service answers carry a few short headers; a longer block is not theirs.
constexpr std::uint32_t maxHeaderBytes = 16 * 1024;
constexpr char userAgent[] = "Quayline";

asio::awaitable<void> exchange(const httpsRequest& request, deadline until, std::size_t maxBody,
                               result<httpsAnswer>& outcome) {
    auto addresses = co_await lookupAddresses(request.host, until);
    if (!addresses) {
        outcome = addresses.error();
        co_return;
    }

    ssl::context context(ssl::context::tls_client);
    error_code ec;
    context.set_default_verify_paths(ec);
    if (ec) {
        outcome = ec;
        co_return;
    }
    context.set_verify_mode(ssl::verify_peer);
    SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);

    auto executor = co_await asio::this_coro::executor;
    beast::ssl_stream<beast::tcp_stream> stream(executor, context);
    // SNI, and the name the certificate must carry.
    if (!SSL_set_tlsext_host_name(stream.native_handle(), request.host.c_str())) {
        outcome = make_error_code(boost::system::errc::invalid_argument);
        co_return;
    }
    stream.set_verify_callback(ssl::host_name_verification(request.host));

    auto& socket = beast::get_lowest_layer(stream);
    socket.expires_at(until);
    ec = asio::error::host_not_found;
    for (const auto& address : *addresses) {
        auto [connectError] = co_await socket.async_connect(tcp::endpoint(address, httpsPort), noThrow);
        ec = connectError;
        if (!ec || ec == asio::error::timed_out) break;
        socket.close();
        socket.expires_at(until);
    }
    if (ec) {
        outcome = ec;
        co_return;
    }
    auto [handshakeError] = co_await stream.async_handshake(ssl::stream_base::client, noThrow);
    if (handshakeError) {
        outcome = handshakeError;
        co_return;
    }

    beast::http::request<beast::http::string_body> req{beast::http::string_to_verb(request.method), request.target, 11};
    req.set(beast::http::field::host, request.host);
    req.set(beast::http::field::user_agent, userAgent);
    req.set(beast::http::field::accept, "application/json");
    if (!request.authorization.empty()) req.set(beast::http::field::authorization, request.authorization);
    if (!request.contentType.empty()) {
        req.set(beast::http::field::content_type, request.contentType);
        req.body() = request.body;
    }
    req.prepare_payload();
    auto [writeError, written] = co_await beast::http::async_write(stream, req, noThrow);
    if (writeError) {
        outcome = writeError;
        co_return;
    }

    beast::flat_buffer buffer;
    beast::http::response_parser<beast::http::string_body> parser;
    parser.header_limit(maxHeaderBytes);
    parser.body_limit(maxBody);
    auto [readError, read] = co_await beast::http::async_read(stream, buffer, parser, noThrow);
    if (readError == beast::http::error::body_limit) {
        outcome = make_error_code(boost::system::errc::value_too_large);
        co_return;
    }
    if (readError) {
        outcome = readError;
        co_return;
    }
    // The connection is dropped without TLS's closing exchange: the answer is
    // whole (its length was known), and a service that never closes must not
    // hold the call.
    outcome = httpsAnswer{parser.get().result_int(), std::move(parser.get().body())};
}

}  // namespace

result<httpsAnswer> httpsExchange(const httpsRequest& request, deadline until, std::size_t maxBody) {
    asio::io_context io;
    result<httpsAnswer> outcome = make_error_code(asio::error::timed_out);
    asio::co_spawn(io, exchange(request, until, maxBody, outcome), asio::detached);
    io.run();
    if (!outcome && outcome.error() == beast::error::timeout) return make_error_code(asio::error::timed_out);
    return outcome;
}

}  // namespace quayline::platform
