#pragma once
// A child process for tests of the built executable, on POSIX and on Windows:
// its standard output and error go to files, it runs in a directory of the
// test's choosing, and it is killed when the object goes.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quayline::test {

class childProcess {
public:
    // Throws std::runtime_error when the process cannot be started.
    childProcess(const std::filesystem::path& exe, const std::vector<std::string>& args,
                 const std::filesystem::path& workingDirectory, const std::filesystem::path& out,
                 const std::filesystem::path& err);
    ~childProcess();
    childProcess(const childProcess&) = delete;
    childProcess& operator=(const childProcess&) = delete;

    // The exit status once the process has ended by itself; nothing when it
    // is still running after `within`.
    std::optional<int> waitForExit(std::chrono::milliseconds within);
#ifndef _WIN32
    int pid() const { return pid_; }
#endif

private:
    void kill();

#ifdef _WIN32
    void* process_ = nullptr;
#else
    int pid_ = -1;
#endif
};

}  // namespace quayline::test
