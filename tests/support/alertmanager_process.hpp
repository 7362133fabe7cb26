#pragma once
// A real Prometheus Alertmanager (Debian's prometheus-alertmanager) on a free loopback port,
// clustering off, its data in a test's folder: the peer that silences and alerts are checked
// against.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/loopback.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

namespace nodeagent::test {

inline const std::string kAlertmanagerBinary = "/usr/bin/prometheus-alertmanager";

inline bool alertmanagerInstalled() { return ::access(kAlertmanagerBinary.c_str(), X_OK) == 0; }

class AlertmanagerProcess {
 public:
  // Passes what it receives on to the webhook RECEIVER (none: it only keeps the alerts).
  AlertmanagerProcess(const TempDir& dir, const std::string& receiver = {})
      : port_(freeLoopbackPort()) {
    const std::string config = (dir.path() / "alertmanager.yml").string();
    std::ofstream out(config);
    out << "route:\n  receiver: test\n  group_by: [node_id]\n  group_wait: 1s\n"
           "  group_interval: 1s\n  repeat_interval: 1h\n"
           "receivers:\n  - name: test\n";
    if (!receiver.empty())
      out << "    webhook_configs:\n      - url: " << receiver << "\n        send_resolved: true\n";
    out.close();
    std::filesystem::create_directory(dir.path() / "am");
    process_ = std::make_unique<ChildProcess>(
        kAlertmanagerBinary,
        std::vector<std::string>{"--config.file=" + config,
                                 "--storage.path=" + (dir.path() / "am").string(),
                                 "--web.listen-address=127.0.0.1:" + std::to_string(port_),
                                 "--cluster.listen-address=", "--log.level=warn"},
        std::vector<std::string>{}, dir.str());
  }

  // Whether it answers /-/ready within LIMIT.
  bool ready(std::chrono::seconds limit = std::chrono::seconds(30)) {
    return waitUntil(
        [&] {
          const auto r = exchange(port_, "GET", "/-/ready");
          return r && r->status == 200;
        },
        limit);
  }

  std::uint16_t port() const { return port_; }
  ChildProcess& process() { return *process_; }

 private:
  std::uint16_t port_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace nodeagent::test
