// Asio's TLS layer over OpenSSL, compiled once like the rest of Asio. POSIX
// only: on Windows the system's own HTTPS client (WinHTTP) serves.
#include <boost/asio/ssl/impl/src.hpp>
