// HTTP Basic access to the built collector with an htpasswd file written by htpasswd -B.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/collector_process.hpp"
#include "types/report_body.hpp"

namespace nodeagent::collector {
namespace {

using test::CollectorProcess;
using test::TempDir;

// The colon means a decoded user:password pair has to be split at its first colon:
// "agent:s3cret:with colon" is user agent, and the rest is the password. The space means the
// password must be quoted in the shell command below.
const std::string kPassword = "s3cret:with colon";

// Packs three bytes into 24 bits and writes them as four 6-bit characters, with '=' in place of
// those a short last group lacks. "pw" is 0x70 0x77, so v is 0x707700, its sextets are 28, 7 and
// 28, and the result is "cHc=". Empty input gives an empty string.
std::string base64(std::string_view in) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    // The casts matter where char is signed: a byte from 0x80 up would widen to a negative number,
    // and its sign bits would overwrite those of the bytes before it in v.
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += i + 1 < in.size() ? table[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? table[v & 63] : '=';
  }
  return out;
}

std::string basic(const std::string& user, const std::string& password) {
  return "Authorization: Basic " + base64(user + ":" + password);
}

// Writes an htpasswd file with the real tool; false when it is not installed.
bool htpasswd(const TempDir& dir, const std::string& flags, const std::string& user,
              const std::string& password) {
  if (std::system("command -v htpasswd >/dev/null 2>&1") != 0) return false;
  // The single quotes keep the space in a password within one argument, so no value passed here
  // may hold a single quote itself. The flags stay unquoted so that "-B -c" reaches the tool as
  // two options.
  const std::string command = "htpasswd " + flags + " -b '" + (dir.path() / "users").string() +
                              "' '" + user + "' '" + password + "' 2>/dev/null";
  return std::system(command.c_str()) == 0;
}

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

}  // namespace
}  // namespace nodeagent::collector
