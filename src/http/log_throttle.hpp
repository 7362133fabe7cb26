#pragma once
// The server's log lines of connection errors and refusals: errors of many clients would flood
// the log, so at most one line per step or limit every ten seconds, with the count of those left
// out since. Any thread.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace nodeagent::collector {

// The steps of a connection, as error lines name them ("Connection error in header read: ...").
enum class Step { Accept, Handshake, Wait, Header, Body, Write, Count };

std::string_view stepName(Step step);

// The limits that refuse connections or requests, each with a log line of its own.
enum class Limit { Connections, ConnectionsPerClient, Bodies, BodiesPerClient, Count };

class LogThrottle {
 public:
  // "Connection error in STEP: TEXT".
  void note(Step step, std::string_view text);
  void note(Limit limit, std::string line);

 private:
  void write(std::size_t key, std::string line);

  struct Entry {
    bool logged = false;
    std::chrono::steady_clock::time_point last;
    std::size_t dropped = 0;
  };
  std::mutex mutex_;
  Entry entries_[static_cast<std::size_t>(Step::Count) + static_cast<std::size_t>(Limit::Count)];
};

}  // namespace nodeagent::collector
