#include "log/log.hpp"

#include "platform/platform.hpp"

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quayline {
namespace {

// What the queue holds while the console takes nothing: thousands of lines,
// minutes of a busy bridge's log, in bounded memory.
constexpr std::size_t maxQueuedBytes = std::size_t{256} * 1024;

std::string stamped(std::string_view message) {
    std::tm local = platform::localTime(std::time(nullptr));
    char prefix[32];
    std::size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
    std::string line;
    line.reserve(n + message.size() + 1);
    line.append(prefix, n).append(message).push_back('\n');
    return line;
}

class logWriter {
public:
    logWriter() {
        std::thread([this] {
            // A process-directed signal must find the thread that waits for it, not this one.
            platform::blockStopSignals();
            writeForever();
        }).detach();
    }

    void add(std::string line) {
        std::scoped_lock lock(mu_);
        ++logged_;
        // Once one line is dropped, so is every line until the writer takes the queue: the count
        // then stands for the lines between the queued ones and the next.
        if (dropped_ > 0 || queuedBytes_ + line.size() > maxQueuedBytes) {
            ++dropped_;
        } else {
            queuedBytes_ += line.size();
            queue_.push_back(std::move(line));
        }
        wake_.notify_one();
    }

    bool flush(std::chrono::milliseconds within) {
        std::unique_lock lock(mu_);
        const std::uint64_t target = logged_;
        return done_.wait_for(lock, within, [&] { return finished_ >= target; });
    }

private:
    [[noreturn]] void writeForever() {
        std::vector<std::string> batch;
        for (;;) {
            std::size_t dropped = 0;
            {
                std::unique_lock lock(mu_);
                wake_.wait(lock, [&] { return !queue_.empty() || dropped_ > 0; });
                batch.swap(queue_);
                dropped = std::exchange(dropped_, 0);
                queuedBytes_ = 0;
            }
            // Every line dropped came after the ones queued: the count follows them.
            std::string text;
            for (const auto& line : batch) text += line;
            if (dropped > 0)
                text += stamped(std::to_string(dropped) + " log lines dropped while the console was not taking output");
            platform::writeStandardError(text);  // a console that is gone loses the lines, nothing else
            {
                std::scoped_lock lock(mu_);
                finished_ += batch.size() + dropped;
            }
            done_.notify_all();
            batch.clear();
        }
    }

    std::mutex mu_;
    std::condition_variable wake_, done_;
    std::vector<std::string> queue_;
    std::size_t queuedBytes_ = 0;
    std::size_t dropped_ = 0;
    std::uint64_t logged_ = 0;    // lines handed to the logger
    std::uint64_t finished_ = 0;  // of them, written or dropped and counted
};

// Never destroyed: lines may be logged, and written, while the process exits.
logWriter& writer() {
    static logWriter* w = new logWriter;
    return *w;
}

}  // namespace

void logLine(std::string_view message) { writer().add(stamped(message)); }

bool flushLog(std::chrono::milliseconds within) { return writer().flush(within); }

}  // namespace quayline
