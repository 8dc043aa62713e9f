#pragma once
// Counting the system calls of chosen threads from the raw_syscalls:sys_enter
// tracepoint, through perf_event_open. Needs root (or a lowered
// perf_event_paranoid); where tracing is closed the counts are NaN. Linux only.
#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <system_error>

namespace quayline::bench {

// The id of the tracepoint every system call passes, or 0 where tracing is closed to this user.
inline std::uint64_t syscallTracepoint() {
    for (const char* path : {"/sys/kernel/tracing/events/raw_syscalls/sys_enter/id",
                             "/sys/kernel/debug/tracing/events/raw_syscalls/sys_enter/id"}) {
        std::ifstream in(path);
        std::uint64_t id = 0;
        if (in >> id) return id;
    }
    return 0;
}

// Counts the system calls of chosen threads. A counter counts one thread, so a process is
// watched by one counter per thread.
class syscallCounter {
public:
    syscallCounter() : tracepoint_(syscallTracepoint()) {}
    ~syscallCounter() {
        for (const auto& [tid, fd] : fds_) close(fd);
    }
    syscallCounter(const syscallCounter&) = delete;
    syscallCounter& operator=(const syscallCounter&) = delete;

    bool available() const { return tracepoint_ != 0; }

    // `tid` from its next exec on (a child that waits for this before its exec), or at once.
    void watch(pid_t tid, bool fromExec = false) {
        if (!available() || fds_.contains(tid)) return;
        perf_event_attr attr{};
        attr.size = sizeof attr;
        attr.type = PERF_TYPE_TRACEPOINT;
        attr.config = tracepoint_;
        attr.disabled = fromExec;
        attr.enable_on_exec = fromExec;
        const int fd = static_cast<int>(syscall(SYS_perf_event_open, &attr, tid, -1, -1, 0));
        if (fd >= 0) fds_[tid] = fd;
    }
    // Every thread the process has now.
    void watchProcess(pid_t pid) {
        std::error_code ec;
        for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
            watch(std::stoi(task.path().filename().string()));
    }
    // Calls counted so far, by the threads still watched and those let go.
    double total() const {
        if (!available()) return std::nan("");
        double sum = released_;
        for (const auto& [tid, fd] : fds_) sum += count(fd);
        return sum;
    }
    // Stops watching `tid`, keeping what it counted (read once the process has ended).
    void release(pid_t tid) {
        const auto it = fds_.find(tid);
        if (it == fds_.end()) return;
        released_ += count(it->second);
        close(it->second);
        fds_.erase(it);
    }

private:
    static double count(int fd) {
        std::uint64_t n = 0;
        return read(fd, &n, sizeof n) == sizeof n ? static_cast<double>(n) : 0.0;
    }

    std::uint64_t tracepoint_;
    std::map<pid_t, int> fds_;
    double released_ = 0;
};

}  // namespace quayline::bench
