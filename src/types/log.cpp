#include "types/log.hpp"

#include <errno.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "types/wall_clock.hpp"

namespace nodeagent {

namespace {

// A write to a standard error whose reader has gone must end the process as the broken-pipe signal
// does, even when the signal was ignored or blocked when the process started: otherwise a
// supervisor that closed our log pipe would leave the program running blind.
[[noreturn]] void dieOfBrokenPipe() {
  signal(SIGPIPE, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(SIGPIPE);
  _exit(128 + SIGPIPE);
}

}  // namespace

std::string formatLogLine(const Time& now, std::string_view message) {
  // The broken-down time of the zone the instant was read in: shift by its offset, then read UTC.
  time_t shifted = static_cast<time_t>(now.unixSeconds + now.offsetSeconds);
  tm civil{};
  gmtime_r(&shifted, &civil);
  char header[64];
  int n =
      std::snprintf(header, sizeof header, "%04d/%02d/%02d %02d:%02d:%02d ", civil.tm_year + 1900,
                    civil.tm_mon + 1, civil.tm_mday, civil.tm_hour, civil.tm_min, civil.tm_sec);
  std::string line;
  line.reserve(static_cast<std::size_t>(n) + message.size() + 1);
  line.append(header, static_cast<std::size_t>(n));
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

void logLine(std::string_view message) {
  std::string line = formatLogLine(wallClockNow(), message);
  // One write per line, so lines from one process never mix; a short or failed write is dropped.
  ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
  if (written < 0 && errno == EPIPE) dieOfBrokenPipe();
}

void logFatal(std::string_view message, int status) {
  logLine(message);
  _exit(status);
}

}  // namespace nodeagent
