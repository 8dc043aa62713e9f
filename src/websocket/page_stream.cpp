#include "websocket/page_stream.hpp"

#include <cstdint>
#include <string>
#include <utility>

namespace quayline {
namespace {

namespace websocket = boost::beast::websocket;

// Status codes a Close may carry: the standard's defined ones and those registered or private
// (3000-4999). Beast refuses the reserved ones itself but echoes 5000 and above.
bool validCloseCode(std::uint16_t code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) || (code >= 3000 && code <= 4999);
}

// The Close frame that answers the page's Close, where Beast's own would be wrong; empty where
// it is right (the same status code, no reason).
std::string closeAnswer(const websocket::close_reason& received) {
    if (received.code == websocket::close_code::none) return std::string("\x88\x00", 2);  // no status code: none back
    if (!validCloseCode(received.code)) return std::string("\x88\x02\x03\xEA", 4);        // 1002, a protocol error
    return {};
}

}  // namespace

pageStream::pageStream(tcp::socket socket) : stream(std::move(socket)) {}

asio::awaitable<bool> pageStream::accept(const websocket::request_type& req, std::string_view subprotocol) {
    set_option(websocket::stream_base::decorator([this, subprotocol](websocket::response_type& res) {
        next_layer().answerWith(res[boost::beast::http::field::sec_websocket_accept], subprotocol);
    }));
    auto [ec] = co_await async_accept(req, noThrow);
    next_layer().upgraded();
    if (ec) co_return false;
    control_callback([this](websocket::frame_type kind, boost::beast::string_view) {
        if (kind == websocket::frame_type::close) next_layer().answerCloseWith(closeAnswer(reason()));
    });
    co_return true;
}

}  // namespace quayline
