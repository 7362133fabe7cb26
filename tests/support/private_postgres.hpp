#pragma once
// A PostgreSQL server of a test's own (tests/store/postgres_fixture.sh in a temporary folder),
// which the test may stop, start, pause and resume; with a password, one that trusts no
// connection without it.

#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "store/store_test_support.hpp"
#include "support/temp_dir.hpp"

namespace nodeagent::test {

class PrivatePostgres {
 public:
  // PASSWORD, when given, is the user postgres' (scram-sha-256), and every connection needs it.
  explicit PrivatePostgres(const std::string& password = {}) {
    const std::string env =
        password.empty() ? std::string() : "NODE_AGENT_POSTGRES_PASSWORD='" + password + "' ";
    run(env + fixture_ + " start " + dir_.str() + "/pg");
    url_ = store::test::readFile(dir_.str() + "/pg/url");
    if (url_.empty()) {
      unavailable_ = store::test::readFile(dir_.str() + "/pg/skip");
      if (unavailable_.empty()) unavailable_ = "the private PostgreSQL server did not start";
    }
  }
  ~PrivatePostgres() { run(fixture_ + " stop " + dir_.str() + "/pg"); }
  PrivatePostgres(const PrivatePostgres&) = delete;
  PrivatePostgres& operator=(const PrivatePostgres&) = delete;

  // "postgres://postgres@127.0.0.1:PORT/" (no password), or empty when there is no server.
  const std::string& url() const { return url_; }
  const std::string& unavailable() const { return unavailable_; }
  bool stop() { return run(fixture_ + " halt " + dir_.str() + "/pg"); }
  bool start() { return run(fixture_ + " restart " + dir_.str() + "/pg"); }
  // Stopped with SIGSTOP: connections stay open, and nothing answers.
  bool pause() { return run(fixture_ + " pause " + dir_.str() + "/pg"); }
  bool resume() { return run(fixture_ + " resume " + dir_.str() + "/pg"); }

 private:
  static bool run(const std::string& command) {
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  TempDir dir_;
  const std::string fixture_ =
      std::string("bash ") + NODE_AGENT_SOURCE_DIR "/tests/store/postgres_fixture.sh";
  std::string url_;
  std::string unavailable_;
};

}  // namespace nodeagent::test
