#include "log/log.hpp"

#include "platform/platform.hpp"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace quayline {

void logLine(std::string_view message) {
    std::tm local = platform::localTime(std::time(nullptr));
    char prefix[32];
    std::size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);

    std::string line;
    line.reserve(n + message.size() + 1);
    line.append(prefix, n).append(message).push_back('\n');

    // One write per line under a lock, so lines from concurrent relays never interleave.
    static std::mutex mu;
    std::scoped_lock lock(mu);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace quayline
