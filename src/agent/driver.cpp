#include "agent/driver.hpp"

#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <utility>

#include "agent/report_sender.hpp"
#include "agent/service_notify.hpp"
#include "agent/status_collection.hpp"
#include "net/environment.hpp"
#include "net/url.hpp"
#include "types/duration.hpp"
#include "types/log.hpp"

namespace nodeagent {

DriverSeams DriverSeams::real(NetworkContext& net) {
  DriverSeams seams;
  seams.clock = &steadyClock();
  seams.log = [](std::string_view message) { logLine(message); };
  seams.connect = [&net](std::string_view endpoint) { return connectNode(net, endpoint); };
  seams.collect = [&net](const AgentConfig& config, NodeClient* node) {
    return collectNodeStatus(net, config, node);
  };
  seams.report = [&net](NodeStatus status, std::string_view serverURL) {
    return reportToServer(net, std::move(status), serverURL);
  };
  const EnvLookup& env = net.env();
  if (std::shared_ptr<ServiceNotifier> notifier = ServiceNotifier::fromEnvironment(env)) {
    seams.notify = [notifier](std::string_view message) { return notifier->send(message); };
    // Pinged at a quarter of its timeout during a long wait, the watchdog sees at most that
    // quarter plus one cycle's bounded work between two pings, whatever the interval. Never more
    // often than once a second: a timeout that short is missed by any cycle anyway (the CPU
    // sample alone takes a second), and the wait must not turn into a busy loop.
    if (auto timeout = watchdogTimeout(env, ::getpid())) {
      seams.keepAliveEvery =
          std::max<std::chrono::nanoseconds>(*timeout / 4, std::chrono::seconds(1));
    }
  }
  return seams;
}

Driver::Driver(AgentConfig config, DriverSeams seams)
    : config_(std::move(config)), seams_(std::move(seams)) {}

std::optional<FatalLine> Driver::start() {
  if (config_.NameTag.empty()) return FatalLine{"name-tag is required", 1};

  seams_.log("Starting agent with node ID: " + config_.NameTag);
  seams_.log("Reporting to server: " + redactUrl(config_.ServerURL));

  // A schedule needs a positive period; a zero or negative one is a typing error worth stopping
  // for rather than a reason to report back to back.
  if (config_.Interval <= 0)
    return FatalLine{
        "Invalid interval: " + formatDuration(config_.Interval) + " (must be positive)", 1};
  ticker_.emplace(*seams_.clock, std::chrono::nanoseconds(config_.Interval));

  if (!config_.LocalRpc.empty()) {
    auto node = seams_.connect(config_.LocalRpc);
    if (!node) return FatalLine{"Failed to connect to local node RPC: " + node.error(), 1};
    node_ = std::move(node).value();
  }
  notify("READY=1");
  return std::nullopt;
}

void Driver::cycle() {
  NodeStatus status = seams_.collect(config_, node_.get());
  auto sent = seams_.report(std::move(status), config_.ServerURL);
  if (sent)
    seams_.log("Successfully reported status");
  else
    seams_.log("Failed to report to server: " + sent.error());
  // Every wait in a cycle is bounded, so a cycle that never ends is a fault: the service
  // manager's watchdog restarts the agent when these stop.
  notify("WATCHDOG=1");
  ticker_->waitForTick(seams_.keepAliveEvery, [this] { notify("WATCHDOG=1"); });
}

void Driver::notify(std::string_view message) {
  if (!seams_.notify) return;
  auto sent = seams_.notify(message);
  // A service manager that can't be told is no reason to stop reporting. One line says why
  // the watchdog may end the agent; repeating it every cycle would say nothing more.
  if (!sent && !notifyFailed_) {
    notifyFailed_ = true;
    seams_.log("Failed to notify service manager: " + sent.error());
  }
}

void runAgent(int argc, char** argv) {
  AgentConfig config = parseConfig(argc, argv);
  // OpenSSL writes to sockets without MSG_NOSIGNAL: a peer that closes mid-handshake must fail
  // the exchange, not kill the agent. A log write to a closed pipe still ends the process as the
  // signal would (logLine raises it itself).
  signal(SIGPIPE, SIG_IGN);
  // The one network context of the process. This function never returns and exit() does not
  // unwind it, so the context outlives the stream I/O thread that borrows from it.
  NetworkContext network(processEnvironment());
  Driver driver(std::move(config), DriverSeams::real(network));
  if (auto fatal = driver.start()) logFatal(fatal->message, fatal->status);
  for (;;) driver.cycle();
}

}  // namespace nodeagent
