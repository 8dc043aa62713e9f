#pragma once
// The process logger: one line per event on standard error, prefixed with
// the local date and time ("2006/01/02 15:04:05 "). Each line is written
// whole, even when many relays log at once.
#include <string_view>

namespace quayline {

void logLine(std::string_view message);

}  // namespace quayline
