#pragma once
// The log: one line per write on standard error, headed by local date and time.

#include <string>
#include <string_view>

#include "types/node_status.hpp"

namespace nodeagent {

// "YYYY/MM/DD hh:mm:ss MESSAGE\n" for the local clock reading NOW; the line feed is added only
// when MESSAGE does not end with one.
std::string formatLogLine(const Time& now, std::string_view message);

// Writes one line with a single write(2); failures are ignored.
void logLine(std::string_view message);

// Writes the line, then ends the process with STATUS at once, without clean-up.
[[noreturn]] void logFatal(std::string_view message, int status = 1);

}  // namespace nodeagent
