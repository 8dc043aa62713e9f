#include "platform/platform.hpp"

#include <boost/asio/socket_base.hpp>

#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#include <shellapi.h>
#include <fcntl.h>
#include <io.h>
#include <cstdio>
#else
#include <sys/random.h>
#include <unistd.h>
#include <cerrno>
#endif

namespace quayline::platform {

using boost::system::error_code;
namespace asio = boost::asio;

#ifdef _WIN32

std::vector<std::string> commandLineArguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!wide) return {argv, argv + argc};
    std::vector<std::string> arguments;
    for (int i = 0; i < count; ++i) {
        auto utf8 = std::filesystem::path(wide[i]).u8string();
        arguments.emplace_back(utf8.begin(), utf8.end());
    }
    LocalFree(wide);
    return arguments;
}

void plainLineEnds() {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

std::tm localTime(std::time_t t) {
    std::tm local{};
    localtime_s(&local, &t);
    return local;
}

boost::system::result<std::filesystem::path> executablePath() {
    // Wide characters end to end, so that a user name with non-ASCII letters works.
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return error_code(static_cast<int>(GetLastError()), boost::system::system_category());
        if (n < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), n));
        buffer.resize(buffer.size() * 2);
    }
}

error_code randomBytes(std::span<unsigned char> out) {
    NTSTATUS status = BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                                      BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) return error_code(static_cast<int>(status), boost::system::system_category());
    return {};
}

#else

std::vector<std::string> commandLineArguments(int argc, char** argv) { return {argv, argv + argc}; }

void plainLineEnds() {}

std::tm localTime(std::time_t t) {
    std::tm local{};
    localtime_r(&t, &local);
    return local;
}

boost::system::result<std::filesystem::path> executablePath() {
    error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return ec;
    return path;
}

error_code randomBytes(std::span<unsigned char> out) {
    while (!out.empty()) {
        ssize_t n = getrandom(out.data(), out.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return error_code(errno, boost::system::system_category());
        }
        out = out.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

#endif

boost::system::result<asio::ip::tcp::acceptor> openListener(const asio::any_io_executor& executor,
                                                           const asio::ip::tcp::endpoint& endpoint) {
    asio::ip::tcp::acceptor acceptor(executor);
    error_code ec;
    acceptor.open(endpoint.protocol(), ec);
#ifdef _WIN32
    // Without this, Windows lets another process bind the same port over ours.
    using exclusiveAddressUse = asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
    if (!ec) acceptor.set_option(exclusiveAddressUse(true), ec);
#else
    // On POSIX this only lets a restart bind while old connections linger in TIME_WAIT.
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
#endif
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return ec;
    return acceptor;
}

}  // namespace quayline::platform
