// HTTP Basic access to the built collector with an htpasswd file written by htpasswd -B.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/basic_auth.hpp"
#include "support/collector_process.hpp"
#include "types/report_body.hpp"

namespace nodeagent::collector {
namespace {

using test::CollectorProcess;
using test::TempDir;

using test::base64;
using test::basic;
using test::htpasswd;

// The colon means a decoded user:password pair has to be split at its first colon:
// "agent:s3cret:with colon" is user agent, and the rest is the password. The space means the
// password must be quoted in the shell command below.
const std::string kPassword = "s3cret:with colon";

std::string reportBody() {
  NodeStatus s;
  s.NodeID = "guarded";
  s.DiskInfos = {{"/", 1, 2, 3}};
  s.Height = "N/A";
  return *encodeReportBody(s);
}

TEST(CollectorAuth, EveryPathButTheHealthChecksNeedsGoodCredentials) {
  TempDir dir;
  // The first call must carry -c, which creates the file; the second leaves it out and adds its
  // user to the same file. With -c again, agent would be lost.
  if (!htpasswd(dir, "-B -c", "agent", kPassword) || !htpasswd(dir, "-B", "viewer", "other"))
    GTEST_SKIP() << "htpasswd (apache2-utils) is not installed";
  CollectorProcess collector(dir, {"-auth-file", (dir.path() / "users").string()});

  // The rows run in order against one collector, and the order matters. The right password for
  // agent comes before the last row, which adds an "x" to it: a login remembered from the earlier
  // rows must not let a different password through.
  struct Case {
    std::string method, target;
    std::vector<std::string> headers;
    int status;
  } cases[] = {
      {"POST", "/api/report", {}, 401},
      {"POST", "/api/report", {basic("agent", "wrong")}, 401},
      {"POST", "/api/report", {basic("nobody", kPassword)}, 401},
      {"POST", "/api/report", {"Authorization: Bearer abc"}, 401},
      {"POST", "/api/report", {"Authorization: Basic !!!!"}, 401},
      {"GET", "/api/nodes", {}, 401},
      {"GET", "/metrics", {basic("viewer", kPassword)}, 401},
      {"GET", "/no-such-path", {}, 401},
      {"GET", "/healthz", {}, 200},
      {"GET", "/readyz", {}, 200},
      {"POST", "/api/report", {basic("agent", kPassword)}, 200},
      {"POST", "/api/report", {basic("agent", kPassword)}, 200},  // now from the cache
      {"GET", "/api/nodes", {"authorization: basic " + base64("viewer:other")}, 200},
      {"GET", "/metrics", {basic("agent", kPassword)}, 200},
      {"POST", "/api/report", {basic("agent", kPassword + "x")}, 401},
  };
  for (const Case& c : cases) {
    const auto reply =
        collector.request(c.method, c.target, c.method == "POST" ? reportBody() : "", c.headers);
    EXPECT_EQ(reply.status, c.status)
        << c.method << " " << c.target << " " << testing::PrintToString(c.headers);
    if (c.status == 401) {
      // The challenge and the body are the same for each refusal, so a reply does not tell an
      // unknown user from a wrong password or an unreadable header.
      EXPECT_EQ(reply.header("www-authenticate"), "Basic realm=\"node-collector\"");
      EXPECT_EQ(reply.body, "authentication required\n");
    }
  }
  const auto metrics = collector.request("GET", "/metrics", "", {basic("agent", kPassword)}).body;
  // Six is the number of POST rows above that expect 401. The three GET rows refused with 401 are
  // not reports and must not be counted here.
  EXPECT_NE(metrics.find("nodeagent_collector_reports_rejected_total{reason=\"unauthorized\"} 6\n"),
            std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("nodeagent_collector_reports_accepted_total 2\n"), std::string::npos);

  // Nothing of a credential reaches the log.
  collector.process().signal(SIGTERM);
  // The log is read after the process has ended, so that the searches below cover everything it
  // wrote, the lines of its shutdown included.
  ASSERT_TRUE(collector.process().waitExit());
  const std::string log = collector.process().drain();
  EXPECT_NE(log.find("Access: HTTP Basic, 2 users from "), std::string::npos) << log;
  // Three forms a credential could take in the log: the start of the plain password, the encoded
  // pair as the header carries it, and the prefix of the bcrypt hashes in the file.
  for (const std::string& secret :
       {std::string("s3cret"), base64("agent:" + kPassword), std::string("$2y$")})
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
}

TEST(CollectorAuth, AnAuthFileItCannotCheckStopsTheStart) {
  TempDir dir;
  if (!htpasswd(dir, "-B -c", "agent", "pw") || !htpasswd(dir, "-m", "legacy", "pw"))
    GTEST_SKIP() << "htpasswd (apache2-utils) is not installed";
  test::ChildProcess p(NODE_COLLECTOR_BINARY,
                       {"-listen", "127.0.0.1:0", "-db", (dir.path() / "c.db").string(),
                        "-auth-file", (dir.path() / "users").string()});
  const auto status = p.waitExit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
  const std::string out = p.drain();
  EXPECT_NE(out.find("Failed to start: the auth file \"" + (dir.path() / "users").string() +
                     "\", line 2: user \"legacy\": a hash that crypt(3) can't check (write "
                     "bcrypt entries with htpasswd -B)\n"),
            std::string::npos)
      << out;
  // The message names the file, the line and the user, but must not repeat the hash.
  EXPECT_EQ(out.find("$apr1$"), std::string::npos);
}

// SIGHUP reads the password file again: a removed user and a changed password's old value are
// refused at once, also when they were remembered from a recent check; a file that does not
// read keeps the users loaded before, and the log names the line, never a hash.
TEST(CollectorAuth, SighupReloadsThePasswordFile) {
  TempDir dir;
  if (!htpasswd(dir, "-B -c", "agent", "agent-pw") || !htpasswd(dir, "-B", "viewer", "old-pw") ||
      !htpasswd(dir, "-B", "leaving", "leaving-pw"))
    GTEST_SKIP() << "htpasswd (apache2-utils) is not installed";
  CollectorProcess collector(dir, {"-auth-file", (dir.path() / "users").string()});
  auto status = [&](const std::string& user, const std::string& password) {
    return collector.request("GET", "/api/nodes", "", {basic(user, password)}).status;
  };
  // Each checked once, so remembered.
  for (const auto& [user, password] :
       {std::pair{"agent", "agent-pw"}, {"viewer", "old-pw"}, {"leaving", "leaving-pw"}})
    ASSERT_EQ(status(user, password), 200) << user;

  ASSERT_TRUE(htpasswd(dir, "-B", "viewer", "new-pw"));
  ASSERT_EQ(
      std::system(("htpasswd -D '" + (dir.path() / "users").string() + "' leaving >/dev/null 2>&1")
                      .c_str()),
      0);
  collector.process().signal(SIGHUP);
  ASSERT_TRUE(collector.process().waitForLine(
      std::regex("Access: reloaded 2 users from .*users \\(on SIGHUP\\)")))
      << collector.process().output();
  struct Case {
    std::string user, password;
    int status;
  } cases[] = {
      {"leaving", "leaving-pw", 401},
      {"viewer", "old-pw", 401},
      {"viewer", "new-pw", 200},
      {"agent", "agent-pw", 200},
  };
  for (const Case& c : cases) EXPECT_EQ(status(c.user, c.password), c.status) << c.user;

  // A broken file: the old users stay, and the log says why.
  {
    std::ofstream users(dir.path() / "users", std::ios::app);
    users << "no colon on this line\n";
  }
  collector.process().signal(SIGHUP);
  const auto kept = collector.process().waitForLine(std::regex("Access: kept the 2 users .*"));
  ASSERT_TRUE(kept) << collector.process().output();
  EXPECT_NE(kept->str().find(", line 3: want USER:HASH"), std::string::npos) << kept->str();
  EXPECT_EQ(status("agent", "agent-pw"), 200);
  EXPECT_EQ(status("viewer", "new-pw"), 200);
  EXPECT_EQ(status("leaving", "leaving-pw"), 401);

  collector.process().signal(SIGTERM);
  const auto end = collector.process().waitExit();
  ASSERT_TRUE(end);
  EXPECT_TRUE(WIFEXITED(*end) && WEXITSTATUS(*end) == 0) << "not an orderly end after SIGHUP";
  const std::string log = collector.process().drain();
  EXPECT_EQ(log.find("$2y$"), std::string::npos) << log;
}

}  // namespace
}  // namespace nodeagent::collector
