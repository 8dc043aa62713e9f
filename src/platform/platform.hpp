#pragma once
// Everything that differs between Windows and POSIX lives in src/platform/.
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quayline::platform {

// The command line's arguments, program name first, as UTF-8. Windows hands
// main() its arguments in the ANSI code page, which loses every letter outside
// it; the wide command line keeps them.
std::vector<std::string> commandLineArguments(int argc, char** argv);

// Standard output and standard error write "\n" as a line feed alone; the
// Windows C runtime would otherwise write "\r\n" to files and pipes.
void plainLineEnds();

// A console that stops taking output, or goes away, never stops the process:
// on POSIX a write to a pipe or terminal whose reader is gone fails instead of
// raising SIGPIPE; on Windows a console window of the process's own (one
// opened for it, shared with no shell) has QuickEdit turned off, since a click
// into it would start a selection that holds every write to it. A console the
// process shares keeps the settings the player chose for it. Call it first.
void keepConsoleFromStoppingTheProcess();

// Writes `text` whole to standard error, waiting as long as it takes; false
// when standard error is gone (a closed pipe, a console that has vanished).
// Only the log's own thread writes this way.
bool writeStandardError(std::string_view text);

// Keeps the stop signals (see onStopRequest) away from the calling thread,
// which may have started before onStopRequest was called.
void blockStopSignals();

// The broken-down local time of `t`, safe to call from any thread.
std::tm localTime(std::time_t t);

// Waits a few seconds before a short-lived run ends when its console window
// (a terminal on POSIX) was opened for this process alone, as for a start
// link, so that its last message can be read before the window closes.
// Returns at once in a terminal or console of the player's own, and when the
// output goes elsewhere.
void keepOwnWindowReadable();
// Long enough to read two lines.
inline constexpr std::chrono::seconds ownWindowReadingTime{6};

// Full path of the running executable.
boost::system::result<std::filesystem::path> executablePath();

// Raises the process's limit on open descriptors as far as it may go: every
// connection holds one.
void raiseDescriptorLimit();

// How many descriptors the process may hold open at once.
std::size_t descriptorLimit();

// Bytes from the operating system's secure random source.
boost::system::error_code randomBytes(std::span<unsigned char> out);

// Calls `stop`, on a thread of its own each time, whenever the user or the
// system asks the program to end: SIGINT (Ctrl+C; also when the parent left it
// ignored, as a script does for a job it starts in the background) and SIGTERM
// on POSIX; Ctrl+C, Ctrl+Break and closing the console window on Windows.
// `stop` may wait, and may return for a request it leaves to an earlier one,
// which is to end the process. Call it before any other thread starts.
void onStopRequest(std::function<void()> stop);

// Taken by a command that changes the pairing file (-forget) before it takes
// the bridge's port, and held until the process ends: a command that finds it
// taken knows that another command, not a bridge, holds the file. False only
// when another process holds it. Per network namespace on Linux, as the port
// is; per login session on Windows.
bool holdCommandLockUntilExit();

// A listener on `endpoint` that no other process can share.
boost::system::result<boost::asio::ip::tcp::acceptor> openListener(const boost::asio::any_io_executor& executor,
                                                                   const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace quayline::platform
