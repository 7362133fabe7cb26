#pragma once
// Telling the service manager how the agent is doing, by its notification protocol: one datagram
// per message ("READY=1", "WATCHDOG=1") on the Unix socket named by NOTIFY_SOCKET. Written here
// directly; the protocol is a single send, not worth a library.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/environment.hpp"
#include "types/result.hpp"
#include "types/unique_fd.hpp"

namespace nodeagent {

class ServiceNotifier {
 public:
  // ADDRESS: a socket path ("/run/systemd/notify"), or "@name" for the abstract namespace.
  explicit ServiceNotifier(std::string address);

  // The socket named by NOTIFY_SOCKET; nothing when it is unset or empty, as when no service
  // manager started the agent.
  static std::unique_ptr<ServiceNotifier> fromEnvironment(const EnvLookup& env);

  // Sends MESSAGE as one datagram without ever waiting: a listener that is missing or whose
  // queue is full fails the send at once ("send to PATH: connection refused").
  Result<void> send(std::string_view message);

 private:
  std::string address_;
  UniqueFd socket_;
};

// How long the service manager waits for "WATCHDOG=1" before it counts the agent as hung
// (WATCHDOG_USEC, in microseconds), when that is meant for process PID (WATCHDOG_PID unset or
// PID) and is a positive number; nothing otherwise.
std::optional<std::chrono::microseconds> watchdogTimeout(const EnvLookup& env, pid_t pid);

}  // namespace nodeagent
