// HTTPS on Windows: WinHTTP, the system's own client, which honours the
// player's proxy settings and certificate store. Its calls block; each waits
// at most for what is left of the caller's time.
#include "platform/https.hpp"

#include <boost/asio/error.hpp>

#include <windows.h>

#include <winhttp.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <string>

namespace quayline::platform {
namespace {

using boost::system::error_code;
using clock = std::chrono::steady_clock;

constexpr INTERNET_PORT httpsPort = INTERNET_DEFAULT_HTTPS_PORT;

error_code lastError() {
    DWORD code = ::GetLastError();
    if (code == ERROR_WINHTTP_TIMEOUT) return boost::asio::error::timed_out;
    return {static_cast<int>(code), boost::system::system_category()};
}

struct handleCloser {
    void operator()(HINTERNET handle) const { ::WinHttpCloseHandle(handle); }
};
using handle = std::unique_ptr<void, handleCloser>;

std::wstring wide(std::string_view text) {
    if (text.empty()) return {};
    int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(std::max(length, 0)), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length);
    return out;
}

// What is left of the caller's time, in WinHTTP's milliseconds; 0 once it has passed.
int millisecondsLeft(clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, std::numeric_limits<int>::max()));
}

bool boundBy(HINTERNET h, clock::time_point until) {
    int left = millisecondsLeft(until);
    return left > 0 && ::WinHttpSetTimeouts(h, left, left, left, left);
}

// The user's proxy settings, including an automatic configuration script
// (Windows 8.1 and later); the system's default proxy where that is refused.
handle openSession() {
    HINTERNET session = ::WinHttpOpen(L"Quayline", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                      WINHTTP_NO_PROXY_BYPASS, 0);
    if (!session)
        session = ::WinHttpOpen(L"Quayline", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                WINHTTP_NO_PROXY_BYPASS, 0);
    if (session) {
        DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
        if (!::WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
            protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;  // systems before TLS 1.3
            ::WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
        }
    }
    return handle(session);
}

}  // namespace

boost::system::result<httpsAnswer> httpsExchange(const httpsRequest& request, clock::time_point until,
                                                 std::size_t maxBody) {
    if (request.body.size() > std::numeric_limits<DWORD>::max())
        return make_error_code(boost::system::errc::value_too_large);
    handle session = openSession();
    if (!session) return lastError();
    if (!boundBy(session.get(), until)) return make_error_code(boost::asio::error::timed_out);
    handle connection(::WinHttpConnect(session.get(), wide(request.host).c_str(), httpsPort, 0));
    if (!connection) return lastError();
    handle req(::WinHttpOpenRequest(connection.get(), wide(request.method).c_str(), wide(request.target).c_str(),
                                    nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
    if (!req) return lastError();

    std::string headers = "Accept: application/json\r\n";
    if (!request.authorization.empty()) headers += "Authorization: " + request.authorization + "\r\n";
    if (!request.contentType.empty()) headers += "Content-Type: " + request.contentType + "\r\n";
    std::wstring wideHeaders = wide(headers);
    auto bodyLength = static_cast<DWORD>(request.body.size());
    if (!::WinHttpSendRequest(req.get(), wideHeaders.c_str(), static_cast<DWORD>(wideHeaders.size()),
                              const_cast<char*>(request.body.data()), bodyLength, bodyLength, 0))
        return lastError();
    if (!::WinHttpReceiveResponse(req.get(), nullptr)) return lastError();

    DWORD status = 0;
    DWORD statusSize = sizeof status;
    if (!::WinHttpQueryHeaders(req.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &statusSize, WINHTTP_NO_HEADER_INDEX))
        return lastError();

    httpsAnswer answer{static_cast<unsigned>(status), {}};
    std::array<char, 8192> chunk;
    for (;;) {
        if (millisecondsLeft(until) == 0) return make_error_code(boost::asio::error::timed_out);
        DWORD got = 0;
        if (!::WinHttpReadData(req.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &got)) return lastError();
        if (got == 0) return answer;
        if (answer.body.size() + got > maxBody) return make_error_code(boost::system::errc::value_too_large);
        answer.body.append(chunk.data(), got);
    }
}

}  // namespace quayline::platform
