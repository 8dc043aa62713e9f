#pragma once
// What Linux's /proc tells of a live process: its CPU time, its resident
// memory and its open descriptors. For the benchmarks that run the bridge in
// a child process and measure it apart from themselves.
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>

namespace quayline::bench {

// utime + stime, in seconds.
inline double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The name in parentheses may hold spaces: the fields are counted from after it.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string skip;
    for (int i = 3; i < 14; ++i) fields >> skip;
    double utime = 0, stime = 0;
    fields >> utime >> stime;
    return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

inline double residentMiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

inline std::size_t openDescriptors(pid_t pid) {
    std::error_code ec;
    auto entries = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
    return static_cast<std::size_t>(std::distance(begin(entries), end(entries)));
}

}  // namespace quayline::bench
