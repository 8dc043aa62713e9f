// The POSIX side of platform.hpp and of the listener's port reservation.
#include "platform/native.hpp"
#include "platform/platform.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <thread>
#include <vector>

namespace quayline::platform {

using boost::system::error_code;
namespace asio = boost::asio;

std::vector<std::string> commandLineArguments(int argc, char** argv) { return {argv, argv + argc}; }

void plainLineEnds() {}

void keepConsoleFromStoppingTheProcess() {
    struct sigaction ignored {};
    ignored.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignored, nullptr);
}

bool writeStandardError(std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n >= 0) {
            text.remove_prefix(static_cast<std::size_t>(n));
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // Another process may have made the shared descriptor non-blocking.
            pollfd writable{STDERR_FILENO, POLLOUT, 0};
            ::poll(&writable, 1, -1);
        } else if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

namespace {
sigset_t stopSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}
}  // namespace

void blockStopSignals() {
    sigset_t set = stopSignalSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void keepOwnWindowReadable() {
    // A terminal that a desktop opened for a link runs the program as the
    // leader of the terminal's session; in the player's own shell the shell leads.
    if (::isatty(STDOUT_FILENO) && ::getsid(0) == ::getpid()) std::this_thread::sleep_for(ownWindowReadingTime);
}

void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

std::size_t descriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
    return static_cast<std::size_t>(limit.rlim_cur);
}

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

void onStopRequest(std::function<void()> stop) {
    sigset_t stopSignals = stopSignalSet();
    // Blocked here, and so in every thread started later, the signals wait
    // for the thread below. An ignored signal is dropped as it is sent, not
    // kept pending: a disposition inherited as ignored goes back to the default.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigaction(SIGINT, &byDefault, nullptr);
    sigaction(SIGTERM, &byDefault, nullptr);
    std::thread([stopSignals, stop = std::move(stop)] {
        for (;;) {
            int received = 0;
            if (sigwait(&stopSignals, &received) == 0) std::thread(stop).detach();  // may wait: the next signal may not
        }
    }).detach();
}

bool holdCommandLockUntilExit() {
    // An abstract socket name: the kernel lets it go with the process, so no file is left behind.
    constexpr char name[] = "quayline-pairing-command";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;  // the port still keeps a bridge out
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name, sizeof name - 1);
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + sizeof name - 1);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) return true;  // held until exit
    const bool taken = errno == EADDRINUSE;
    ::close(fd);
    return !taken;
}

void keepPortOurs(asio::ip::tcp::acceptor& acceptor, error_code& ec) {
    // On POSIX this only lets a restart bind while old connections linger in TIME_WAIT.
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
}

}  // namespace quayline::platform
