#pragma once
// The collector's command line, in the agent's flag style.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nodeagent::collector {

struct CollectorConfig {
  // -listen HOST:PORT. "localhost" is both loopbacks (127.0.0.1 and [::1]); an empty host is
  // every interface.
  std::string listenHost = "localhost";
  std::uint16_t listenPort = 8080;
  std::string db = "node-collector.db";
  std::string authFile;
  std::chrono::nanoseconds staleAfter = std::chrono::seconds(30);
  std::string groupBy;
  std::size_t maxBody = 1 << 20;
  std::size_t maxConnections = 10000;
  std::size_t maxConnectionsPerAddress = 1000;
  std::size_t maxNodes = 100000;
  std::size_t maxFleetBytes = std::size_t{512} << 20;  // the fleet view's budget
  unsigned threads = 0;  // 0: the machine's CPUs, at least 2 and at most 8
  std::chrono::nanoseconds rawRetention = std::chrono::hours(6);
  std::chrono::nanoseconds rollupRetention = std::chrono::hours(24 * 14);
  std::chrono::nanoseconds idleTimeout = std::chrono::seconds(75);
  std::chrono::nanoseconds readTimeout = std::chrono::seconds(10);
  std::chrono::nanoseconds writeTimeout = std::chrono::seconds(10);
  std::string tlsCert;
  std::string tlsKey;
  // -public-name, may repeat: the names agents and browsers reach the collector by, besides
  // those it listens on (checked against Host when there is no -auth-file).
  std::vector<std::string> publicNames;
  // Alerting: the rules file (empty: the defaults) and where transitions go; both destination
  // flags may repeat.
  std::string alertRules;
  std::vector<std::string> alertmanagers;
  std::vector<std::string> webhooks;
  // A node silent this long is forgotten by itself; 0: never.
  std::chrono::nanoseconds forgetAfter{0};
  // Changes (forget, silence, expire) without -auth-file on a listener beyond loopback.
  bool allowAnonymousChanges = false;
};

struct CollectorParse {
  enum class Kind { Config, Help, Error } kind = Kind::Config;
  CollectorConfig config;
  std::string output;  // help: the usage text; error: the message line and the usage text
  int exitStatus = 0;  // 0 help, 2 error
};

// ARGS[0] is the program name as invoked.
CollectorParse parseCollectorArguments(const std::vector<std::string>& args);

// Parses the process's arguments; on a help request or an error writes the output in one write
// and ends the process.
CollectorConfig parseCollectorConfig(int argc, char** argv);

// The thread count -threads 0 stands for.
unsigned defaultThreads();

}  // namespace nodeagent::collector
