#pragma once
// HTTPS requests to the online services the account needs: the system's TLS
// (OpenSSL under Beast on POSIX, WinHTTP on Windows) with the system's
// certificate store, bounded in time and in the size of the answer.
#include <boost/system/result.hpp>

#include <chrono>
#include <cstddef>
#include <string>

namespace quayline::platform {

struct httpsRequest {
    std::string host;  // the name the certificate must carry; port 443
    std::string target;
    std::string method = "POST";
    std::string contentType;  // empty: no body
    std::string body;
    std::string authorization;  // the whole header value, or empty
};

struct httpsAnswer {
    unsigned status = 0;
    std::string body;
};

// Blocks the calling thread until the answer is in, or fails: with
// boost::asio::error::timed_out once `until` has passed, with
// boost::system::errc::value_too_large when the answer's body would exceed
// `maxBody`, or with the transport's error (a certificate that does not
// verify, a refused connection). Call it off the event loops.
boost::system::result<httpsAnswer> httpsExchange(const httpsRequest& request,
                                                 std::chrono::steady_clock::time_point until, std::size_t maxBody);

}  // namespace quayline::platform
