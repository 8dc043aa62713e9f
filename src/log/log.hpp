#pragma once
// The process logger: one line per event on standard error, prefixed with
// the local date and time ("2006/01/02 15:04:05 "). Each line is written
// whole, even when many relays log at once.
//
// Logging never waits for the console. Lines go to a bounded queue that a
// thread of the logger's own writes out, so a console that takes no output
// (a paused terminal, a selection in a Windows console, a pipe nobody reads)
// stalls only that thread: once the queue is full, further lines are dropped
// and counted, and once the console takes output again the queued lines are
// followed by "N log lines dropped while the console was not taking output".
// A console or pipe that is gone costs nothing but the lines.
#include <chrono>
#include <string_view>

namespace quayline {

// How long the way out of the process waits for the last lines to reach the
// console: enough for a console that takes output, and a paused one does not
// keep the process alive.
inline constexpr std::chrono::milliseconds logFlushWait{1000};

void logLine(std::string_view message);

// Waits until every line logged before the call has been written (or dropped
// and counted), or `within` has passed; true when nothing is left waiting.
// For the way out of the process, and for readers of the log in tests.
bool flushLog(std::chrono::milliseconds within = logFlushWait);

}  // namespace quayline
