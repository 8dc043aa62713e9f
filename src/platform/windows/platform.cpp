// The Windows side of platform.hpp and of the listener's port reservation.
#include "platform/native.hpp"
#include "platform/platform.hpp"

#include <windows.h>
#include <bcrypt.h>
#include <shellapi.h>
#include <fcntl.h>
#include <io.h>

#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

namespace quayline::platform {

using boost::system::error_code;
namespace asio = boost::asio;

namespace {

std::function<void()> stopRequested;

// Windows calls this on a thread of its own for each console event.
// stopRequested ends the process, or returns when an earlier request will.
// Returning from a close event would let Windows end the process at once, in
// the middle of a pairing save, so that thread waits for the end instead.
BOOL WINAPI onConsoleEvent(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: stopRequested(); return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        stopRequested();
        Sleep(INFINITE);
        return TRUE;
    default: return FALSE;
    }
}

}  // namespace

void onStopRequest(std::function<void()> stop) {
    stopRequested = std::move(stop);
    // A process started in a new process group begins with Ctrl+C ignored.
    SetConsoleCtrlHandler(nullptr, FALSE);
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void keepOwnWindowReadable() {
    // The console lists this process alone when Windows opened it for this
    // process (a link, a shortcut, a double-click), not for a shell.
    DWORD processes[2];
    if (GetFileType(GetStdHandle(STD_OUTPUT_HANDLE)) != FILE_TYPE_CHAR) return;
    if (GetConsoleProcessList(processes, 2) == 1)
        Sleep(static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(ownWindowReadingTime).count()));
}

bool holdCommandLockUntilExit() {
    // The mutex exists while a handle to it is open: the one left open here closes with the process.
    HANDLE mutex = CreateMutexW(nullptr, FALSE, L"Local\\quayline-pairing-command");
    if (!mutex) return true;  // the port still keeps a bridge out
    if (GetLastError() != ERROR_ALREADY_EXISTS) return true;
    CloseHandle(mutex);
    return false;
}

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

void keepConsoleFromStoppingTheProcess() {
    // The console is the process's own when no other process (a shell that
    // started it) is attached to it.
    DWORD attached[2];
    if (GetConsoleProcessList(attached, 2) != 1) return;
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (input == INVALID_HANDLE_VALUE || !GetConsoleMode(input, &mode)) return;
    SetConsoleMode(input, (mode & ~DWORD{ENABLE_QUICK_EDIT_MODE}) | ENABLE_EXTENDED_FLAGS);
}

bool writeStandardError(std::string_view text) {
    // The handle behind the C runtime's descriptor 2, which follows a redirection of it.
    auto out = reinterpret_cast<HANDLE>(_get_osfhandle(2));
    if (out == INVALID_HANDLE_VALUE || out == reinterpret_cast<HANDLE>(-2) || out == nullptr) return false;
    while (!text.empty()) {
        DWORD written = 0;
        if (!WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) || written == 0)
            return false;
        text.remove_prefix(written);
    }
    return true;
}

// Console events come on threads of their own; no signal is aimed at a thread.
void blockStopSignals() {}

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

// Sockets are kernel handles, bounded only by memory.
void raiseDescriptorLimit() {}

std::size_t descriptorLimit() { return SIZE_MAX; }

error_code randomBytes(std::span<unsigned char> out) {
    NTSTATUS status =
        BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) return error_code(static_cast<int>(status), boost::system::system_category());
    return {};
}

void keepPortOurs(asio::ip::tcp::acceptor& acceptor, error_code& ec) {
    // Without this, Windows lets another process bind the same port over ours.
    using exclusiveAddressUse = asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
    acceptor.set_option(exclusiveAddressUse(true), ec);
}

}  // namespace quayline::platform
