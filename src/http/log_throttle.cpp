/*
 * Turns connection errors and refusals into log lines: both forms of note pick an entry of one
 * shared table, and write decides under the mutex whether the line goes out or is only counted.
 */
#include "http/log_throttle.hpp"

#include "types/log.hpp"

namespace nodeagent::collector {

std::string_view stepName(Step step) {
  switch (step) {
    case Step::Accept: return "accept";
    case Step::Handshake: return "TLS handshake";
    case Step::Wait: return "wait for a request";
    case Step::Header: return "header read";
    case Step::Body: return "body read";
    case Step::Write: return "answer write";
    case Step::Count: break;
  }
  return "?";
}

void LogThrottle::note(Step step, std::string_view text) {
  std::string line = "Connection error in ";
  line += stepName(step);
  line += ": ";
  line += text;
  write(static_cast<std::size_t>(step), std::move(line));
}

void LogThrottle::note(Limit limit, std::string line) {
  // Limits come after the steps in the table: Bodies (2) lands at 6 + 2 = 8.
  write(static_cast<std::size_t>(Step::Count) + static_cast<std::size_t>(limit), std::move(line));
}

void LogThrottle::write(std::size_t key, std::string line) {
  const auto now = std::chrono::steady_clock::now();
  std::size_t dropped = 0;
  {
    std::lock_guard lock(mutex_);
    Entry& e = entries_[key];
    // A dropped line leaves the entry's time alone, so a steady flood still logs once the ten
    // seconds pass.
    if (e.logged && now - e.last < std::chrono::seconds(10)) {
      ++e.dropped;
      return;
    }
    e.logged = true;
    e.last = now;
    dropped = e.dropped;
    e.dropped = 0;
  }
  if (dropped > 0) line += " (and " + std::to_string(dropped) + " more since the last line)";
  // Logged after the mutex is released, so other threads' notes don't wait for this output.
  logLine(line);
}

}  // namespace nodeagent::collector
