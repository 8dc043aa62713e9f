#include "support/log_capture.hpp"

#include "support/wait.hpp"

#include "log/log.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

namespace quayline::test {

namespace {
#ifdef _WIN32
int openAppending(const std::filesystem::path& path) {
    return _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_APPEND | _O_BINARY, _S_IREAD | _S_IWRITE);
}
int duplicate(int fd) { return _dup(fd); }
void redirect(int from, int to) { _dup2(from, to); }
void closeFd(int fd) { _close(fd); }
#else
int openAppending(const std::filesystem::path& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
}
int duplicate(int fd) { return ::dup(fd); }
void redirect(int from, int to) { ::dup2(from, to); }
void closeFd(int fd) { ::close(fd); }
#endif
constexpr int stderrFd = 2;
// The logger writes from a thread of its own: what was logged is in the file once it has written.
constexpr std::chrono::seconds logWait{10};
}  // namespace

// Appending writes, so that concurrent log lines never overwrite each other;
// reading opens the file anew each time.
logCapture::logCapture() {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("quayline-log-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
             std::to_string(counter++));
    const int fd = openAppending(path_);
    if (fd < 0) throw std::runtime_error("no temporary file for the log");
    flushLog(logWait);  // lines logged before belong to the log before
    std::fflush(stderr);
    saved_ = duplicate(stderrFd);
    redirect(fd, stderrFd);
    closeFd(fd);
}

logCapture::~logCapture() {
    flushLog(logWait);
    std::fflush(stderr);
    redirect(saved_, stderrFd);
    closeFd(saved_);
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

std::string logCapture::text() const {
    flushLog(logWait);
    std::fflush(stderr);
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<std::string> logCapture::messages() const {
    std::vector<std::string> out;
    std::istringstream lines(text());
    constexpr std::size_t prefix = std::char_traits<char>::length("2006/01/02 15:04:05 ");
    for (std::string line; std::getline(lines, line);)
        out.push_back(line.size() >= prefix ? line.substr(prefix) : line);
    return out;
}

bool logCapture::waitFor(std::string_view message) {
    return eventually([&] {
        for (const auto& m : messages())
            if (m == message) return true;
        return false;
    });
}

}  // namespace quayline::test
