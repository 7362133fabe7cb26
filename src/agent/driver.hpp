#pragma once
// The program's entry point: start-up, then the report cycle for ever.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/clock.hpp"
#include "agent/config.hpp"
#include "agent/ticker.hpp"
#include "net/network_context.hpp"
#include "rpc/node_client.hpp"
#include "types/node_status.hpp"
#include "types/result.hpp"

namespace nodeagent {

[[noreturn]] void runAgent(int argc, char** argv);

// What the driver calls: the real clock, log and steps in the agent, fakes in tests.
struct DriverSeams {
  MonotonicClock* clock = nullptr;
  std::function<void(std::string_view)> log;
  std::function<Result<std::unique_ptr<NodeClient>>(std::string_view)> connect;
  std::function<NodeStatus(const AgentConfig&, NodeClient*)> collect;
  std::function<Result<void>(NodeStatus, std::string_view)> report;
  // A message to the service manager ("READY=1", "WATCHDOG=1"); empty when none listens.
  std::function<Result<void>(std::string_view)> notify;
  // While waiting for the next tick, "WATCHDOG=1" this often as well; 0: only after each cycle.
  std::chrono::nanoseconds keepAliveEvery{0};

  // The real steps, all reaching the network and the environment through NET, which outlives
  // the seams.
  static DriverSeams real(NetworkContext& net);
};

// A line that ends the process: written, then exit with STATUS.
struct FatalLine {
  std::string message;
  int status = 1;
};

class Driver {
 public:
  Driver(AgentConfig config, DriverSeams seams);

  // Start-up after parsing: the name-tag check, the two start lines, the ticker, the node
  // connection, then "READY=1" to the service manager. Returns the fatal line when the agent
  // must not run; it is not yet written.
  std::optional<FatalLine> start();

  // One report cycle: collect, send, log the outcome, "WATCHDOG=1" to the service manager, then
  // wait for the next due tick.
  void cycle();

 private:
  void notify(std::string_view message);

  AgentConfig config_;
  DriverSeams seams_;
  std::optional<Ticker> ticker_;
  std::unique_ptr<NodeClient> node_;
  bool notifyFailed_ = false;  // its one log line is written
};

}  // namespace nodeagent
