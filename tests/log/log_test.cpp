// The process log when the console takes no output: logging goes on at once,
// the lines beyond what the logger holds are dropped and counted, and the
// count is written once the console takes output again.
#include "log/log.hpp"
#include "platform/platform.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace quayline {
namespace {

using namespace std::chrono_literals;

#ifdef _WIN32
int makePipe(int fds[2]) { return _pipe(fds, 4096, _O_BINARY); }
int readSome(int fd, char* buffer, unsigned size) { return _read(fd, buffer, size); }
int duplicate(int fd) { return _dup(fd); }
void redirect(int from, int to) { _dup2(from, to); }
void closeFd(int fd) { _close(fd); }
#else
int makePipe(int fds[2]) { return ::pipe(fds); }
int readSome(int fd, char* buffer, unsigned size) { return static_cast<int>(::read(fd, buffer, size)); }
int duplicate(int fd) { return ::dup(fd); }
void redirect(int from, int to) { ::dup2(from, to); }
void closeFd(int fd) { ::close(fd); }
#endif

// Standard error into a pipe that nobody reads until drain() is called.
class unreadConsole {
public:
    unreadConsole() {
        flushLog(10s);
        std::fflush(stderr);
        if (makePipe(fds_) != 0) throw std::runtime_error("no pipe");
        saved_ = duplicate(2);
        redirect(fds_[1], 2);
        closeFd(fds_[1]);
    }
    ~unreadConsole() {
        if (saved_ >= 0) drain();
    }
    // The reader goes away for good.
    void closeReader() {
        closeFd(fds_[0]);
        fds_[0] = -1;
    }
    // Reads everything from now on, puts standard error back and returns what was written.
    std::string drain() {
        auto reading = std::async(std::launch::async, [fd = fds_[0]] {
            std::string text;
            if (fd < 0) return text;
            char buffer[65536];
            for (int n; (n = readSome(fd, buffer, sizeof buffer)) > 0;)
                text.append(buffer, static_cast<std::size_t>(n));
            return text;
        });
        flushLog(10s);
        redirect(saved_, 2);  // the pipe's last writer goes: the reading ends
        closeFd(saved_);
        saved_ = -1;
        std::string text = reading.get();
        if (fds_[0] >= 0) closeFd(fds_[0]);
        return text;
    }

private:
    int fds_[2] = {-1, -1};
    int saved_ = -1;
};

TEST(log, aConsoleTakingNoOutputDropsLinesWithACountAndNeverHoldsTheLogger) {
    // Far more than a pipe and the logger's queue hold together.
    constexpr int lines = 20000;
    const std::string padding(100, '.');
    unreadConsole console;
    auto logging = std::async(std::launch::async, [&] {
        for (int i = 0; i < lines; ++i) logLine("line " + std::to_string(i) + " " + padding);
    });
    const bool loggedAtOnce = logging.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(loggedAtOnce) << "logging waited for the console";
    const std::string text = console.drain();  // the console takes output again
    logging.get();

    // The lines in order, each gap where lines were dropped shown by their count, and nothing else.
    std::istringstream in(text);
    const std::regex logged(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} line (\d+) \.+)");
    const std::regex dropped(
        R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (\d+) log lines dropped while the console was not taking output)");
    int next = 0, written = 0, counts = 0;
    std::smatch m;
    for (std::string line; std::getline(in, line);) {
        if (std::regex_match(line, m, logged)) {
            EXPECT_EQ(std::stoi(m[1]), next) << line;
            next = std::stoi(m[1]) + 1;
            ++written;
        } else if (std::regex_match(line, m, dropped)) {
            next += std::stoi(m[1]);
            ++counts;
        } else {
            ADD_FAILURE() << "unexpected line: " << line;
        }
    }
    EXPECT_GT(written, 0);
    EXPECT_GT(counts, 0) << "nothing was dropped: " << written << " lines written";
    EXPECT_EQ(next, lines) << written << " lines written";
}

TEST(log, aStandardErrorThatIsGoneCostsOnlyTheLines) {
    platform::keepConsoleFromStoppingTheProcess();  // as start-up does
    {
        unreadConsole console;
        console.closeReader();
        for (int i = 0; i < 100; ++i) logLine("into a closed pipe");
        EXPECT_TRUE(flushLog(10s));
    }
    unreadConsole console;
    logLine("after");
    const std::string text = console.drain();
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} after\n)"))) << text;
}

}  // namespace
}  // namespace quayline
