#pragma once
// Memory for request bodies being read, taken once a request is admitted and before its body is
// read (a chunked body counts as the largest one): a bound on all bodies at once, so that many
// clients sending large bodies can't exhaust memory, and a share of it per client address.
// Any thread.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "http/log_throttle.hpp"
#include "http/message.hpp"
#include "http/server.hpp"
#include "http/server_counters.hpp"

namespace nodeagent::collector {

class BodyMemory {
 public:
  // Bounds from OPTIONS; refusals are counted in COUNTERS and logged through THROTTLE.
  BodyMemory(const ServerOptions& options, ServerCounters& counters, LogThrottle& throttle);

  // BYTES for a body from CLIENT: nothing when taken, else the answer that refuses it (503).
  std::optional<HttpResponse> reserve(const std::string& client, std::size_t bytes);
  void release(const std::string& client, std::size_t bytes);

 private:
  const ServerOptions& options_;
  ServerCounters& counters_;
  LogThrottle& throttle_;
  std::mutex mutex_;
  std::size_t inFlight_ = 0;
  std::unordered_map<std::string, std::size_t> perClient_;
};

}  // namespace nodeagent::collector
