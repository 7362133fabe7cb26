/*
 * Starts the collector as a child process and learns from its standard error which port it was
 * given, so that tests can send it HTTP requests. Construction blocks until that line arrives or
 * the wait ends; url() and request() then use the port found.
 */
#pragma once
// The built node-collector on a free loopback port with its database in a test's folder.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

namespace nodeagent::test {

class CollectorProcess {
 public:
  // Serves on 127.0.0.1 with a free port and the database DIR/collector.db unless ARGS say
  // otherwise (later flags win); ENV adds to its environment (TZ=UTC).
  CollectorProcess(const TempDir& dir, const std::vector<std::string>& args = {},
                   const std::vector<std::string>& env = {})
      : db_((dir.path() / "collector.db").string()),
        process_(NODE_COLLECTOR_BINARY, withDefaults(db_, args), withTimeZone(env), dir.str()) {
    static const std::regex listening(R"(Listening (?:\(HTTPS\) )?on 127\.0\.0\.1:(\d+))");
    const auto m = process_.waitForLine(listening);
    if (m) port_ = static_cast<std::uint16_t>(std::stoi((*m)[1].str()));
    EXPECT_NE(port_, 0) << "the collector did not start:\n"
                        << process_.drain(std::chrono::seconds(2));
  }

  std::uint16_t port() const { return port_; }
  const std::string& db() const { return db_; }
  ChildProcess& process() { return process_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  HttpReply request(std::string_view method, std::string_view target, std::string_view body = {},
                    const std::vector<std::string>& headers = {}) {
    auto reply = exchange(port_, method, target, body, headers);
    // A missing answer fails the test without stopping it; the caller gets an empty reply.
    EXPECT_TRUE(reply) << method << " " << target << ": no answer";
    return reply ? *reply : HttpReply{};
  }

 private:
  static std::vector<std::string> withTimeZone(const std::vector<std::string>& env) {
    std::vector<std::string> all = env;
    // A list passed to ChildProcess replaces its default environment, so the zone must be added
    // again.
    all.push_back("TZ=UTC");
    return all;
  }
  static std::vector<std::string> withDefaults(const std::string& db,
                                               const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-listen", "127.0.0.1:0", "-db", db};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }

  // Declared before process_, whose initializer reads it.
  std::string db_;
  ChildProcess process_;
  std::uint16_t port_ = 0;
};

}  // namespace nodeagent::test
