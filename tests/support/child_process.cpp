#include "support/child_process.hpp"

#include <stdexcept>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace quayline::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#ifdef _WIN32

namespace {

// The quoting that CommandLineToArgvW undoes: backslashes double only
// before a quote.
std::wstring quoted(const std::wstring& arg) {
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        out.push_back(c);
    }
    out.append(2 * backslashes, L'\\');
    return out + L"\"";
}

HANDLE inheritableFile(const fs::path& path) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot create an output file");
    return file;
}

}  // namespace

childProcess::childProcess(const fs::path& exe, const std::vector<std::string>& args, const fs::path& workingDirectory,
                           const fs::path& out, const fs::path& err) {
    std::wstring commandLine = quoted(exe.wstring());
    for (const auto& arg : args)
        commandLine += L" " + quoted(fs::path(std::u8string(arg.begin(), arg.end())).wstring());

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = inheritableFile(out);
    startup.hStdError = inheritableFile(err);
    PROCESS_INFORMATION info{};
    BOOL started = CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                  workingDirectory.c_str(), &startup, &info);
    CloseHandle(startup.hStdOutput);
    CloseHandle(startup.hStdError);
    if (!started) throw std::runtime_error("cannot start " + exe.string());
    CloseHandle(info.hThread);
    process_ = info.hProcess;
}

std::optional<int> childProcess::waitForExit(std::chrono::milliseconds within) {
    if (WaitForSingleObject(process_, static_cast<DWORD>(within.count())) != WAIT_OBJECT_0) return std::nullopt;
    DWORD status = 0;
    GetExitCodeProcess(process_, &status);
    return static_cast<int>(status);
}

void childProcess::kill() {
    TerminateProcess(process_, 137);
    WaitForSingleObject(process_, INFINITE);
}

childProcess::~childProcess() {
    kill();
    CloseHandle(process_);
}

#else

childProcess::childProcess(const fs::path& exe, const std::vector<std::string>& args, const fs::path& workingDirectory,
                           const fs::path& out, const fs::path& err) {
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("cannot fork");
    if (pid_ == 0) {
        if (::chdir(workingDirectory.c_str()) != 0) ::_exit(127);
        ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
        ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
        std::vector<char*> argv{const_cast<char*>(exe.c_str())};
        for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        ::execv(exe.c_str(), argv.data());
        ::_exit(127);
    }
}

std::optional<int> childProcess::waitForExit(std::chrono::milliseconds within) {
    for (auto until = std::chrono::steady_clock::now() + within;;) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (std::chrono::steady_clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

void childProcess::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

childProcess::~childProcess() { kill(); }

#endif

}  // namespace quayline::test
