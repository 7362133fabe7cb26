/*
 * Gives a store test its own database on either engine, plus sample reports to put in it.
 * TestDatabase picks an SQLite path or creates a PostgreSQL database through postgresQuery, at the
 * server address that postgresServer looks up once per process. Without a server nothing throws:
 * location() stays empty, and a test has to check it before it uses the database. makeReport
 * derives the body from the same status that it stores in the report.
 */
#pragma once
// Databases for the store tests: an SQLite file in a temporary folder, or a fresh database on
// the private PostgreSQL server that the test run starts (postgres_fixture.sh), dropped after.

#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "store/report_store.hpp"
#include "support/temp_dir.hpp"
#include "types/report_body.hpp"

#ifndef NODE_AGENT_TEST_POSTGRES_DIR
#define NODE_AGENT_TEST_POSTGRES_DIR ""
#endif

namespace nodeagent::store::test {

enum class Engine { sqlite, postgres };

inline std::string engineName(Engine e) { return e == Engine::sqlite ? "SQLite" : "PostgreSQL"; }

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in Engine's namespace.
inline void PrintTo(Engine e, std::ostream* out) { *out << engineName(e); }

// The server's base URL ("postgres://postgres@127.0.0.1:PORT/"), or why there is none.
struct PostgresServer {
  std::string baseUrl;
  std::string unavailable;
};

// A file that can't be opened gives an empty string, which postgresServer takes as "absent".
inline std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// A non-empty environment variable wins over the url file. The lookup runs once, on first use, so
// later changes to either have no effect. Callers append a database name directly, so the URL must
// end in a slash.
inline const PostgresServer& postgresServer() {
  static const PostgresServer server = [] {
    PostgresServer s;
    if (const char* url = std::getenv("NODE_AGENT_TEST_POSTGRES_URL"); url != nullptr && *url) {
      s.baseUrl = url;
      return s;
    }
    const std::string dir = NODE_AGENT_TEST_POSTGRES_DIR;
    s.baseUrl = readFile(dir + "/url");
    if (s.baseUrl.empty()) {
      s.unavailable = readFile(dir + "/skip");
      if (s.unavailable.empty()) {
        s.unavailable = "no PostgreSQL server for the tests (" + dir +
                        "/url is missing: run the tests through ctest, which starts one)";
      }
    }
    return s;
  }();
  return server;
}

struct PgConnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct PgResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};

// Runs SQL over its own connection; the first column of the first row, or "" without one.
inline std::string postgresQuery(const std::string& url, const std::string& sql) {
  std::unique_ptr<PGconn, PgConnDeleter> c(PQconnectdb(url.c_str()));
  if (PQstatus(c.get()) != CONNECTION_OK) {
    throw std::runtime_error("cannot connect to " + url + ": " + PQerrorMessage(c.get()));
  }
  // By default libpq prints notices to standard error, such as the one for DROP DATABASE IF EXISTS
  // on a missing database.
  PQsetNoticeProcessor(
      c.get(), [](void*, const char*) {}, nullptr);
  std::unique_ptr<PGresult, PgResultDeleter> r(PQexec(c.get(), sql.c_str()));
  const auto status = PQresultStatus(r.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    throw std::runtime_error(sql + ": " + PQresultErrorMessage(r.get()));
  }
  if (status == PGRES_TUPLES_OK && PQntuples(r.get()) > 0 && !PQgetisnull(r.get(), 0, 0)) {
    return PQgetvalue(r.get(), 0, 0);
  }
  return "";
}

inline std::string sqliteQuery(const std::string& path, const std::string& sql) {
  sqlite3* raw = nullptr;
  sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
  sqlite3_busy_timeout(db.get(), 10000);
  std::string first;
  char* message = nullptr;
  // Returning 0 keeps the query going; another value would abort it. Only an empty string is
  // overwritten, so NULL and empty values are passed over: rows NULL, 'a', 'b' give "a".
  auto keepFirst = [](void* out, int columns, char** values, char**) {
    auto* text = static_cast<std::string*>(out);
    if (text->empty() && columns > 0 && values[0] != nullptr) *text = values[0];
    return 0;
  };
  if (sqlite3_exec(db.get(), sql.c_str(), keepFirst, &first, &message) != SQLITE_OK) {
    // Copied first, because sqlite3_free releases the message.
    std::string text = message != nullptr ? message : sqlite3_errmsg(db.get());
    sqlite3_free(message);
    throw std::runtime_error(sql + ": " + text);
  }
  return first;
}

// One database for one test, made empty and removed afterwards.
class TestDatabase {
 public:
  explicit TestDatabase(Engine engine) : engine_(engine) {
    if (engine == Engine::sqlite) {
      location_ = (dir_.path() / "reports.db").string();
      return;
    }
    const PostgresServer& server = postgresServer();
    if (server.baseUrl.empty()) return;
    static std::atomic<int> counter{0};
    // The process id separates test programs running at once and the counter separates databases
    // within one: store_test_4242_0, then store_test_4242_1.
    name_ = "store_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    // Both statements run from the postgres database, because a session can't drop the one it is
    // connected to, and in separate calls, because neither may run inside a transaction block.
    postgresQuery(server.baseUrl + "postgres",
                  "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    postgresQuery(server.baseUrl + "postgres", "CREATE DATABASE " + name_ + " TEMPLATE template0");
    location_ = server.baseUrl + name_;
  }
  ~TestDatabase() {
    // No name means SQLite or no server, so there is nothing to drop.
    if (name_.empty()) return;
    try {
      // FORCE ends sessions still open on the database, which would otherwise make the drop fail.
      // Exceptions stop here because one leaving a destructor would end the program.
      postgresQuery(postgresServer().baseUrl + "postgres",
                    "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    } catch (const std::exception&) {
    }
  }
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  // Empty when the engine can't run here.
  const std::string& location() const { return location_; }
  Engine engine() const { return engine_; }

  // Runs SQL beside the store (for what a test must set up behind its back).
  std::string query(const std::string& sql) const {
    return engine_ == Engine::sqlite ? sqliteQuery(location_, sql) : postgresQuery(location_, sql);
  }

 private:
  Engine engine_;
  nodeagent::test::TempDir dir_;
  std::string name_;
  std::string location_;
};

inline NodeStatus sampleStatus(std::string nodeId, std::string height = "100") {
  NodeStatus s;
  s.NodeID = std::move(nodeId);
  s.CPUUsage = 12.5;
  s.MemoryUsage = 41.75;
  s.MemoryTotal = 8ull << 30;
  s.MemoryFree = 3ull << 30;
  s.DiskInfos = {{"/", 63.25, 52710469632, 19394220032}, {"/data", 10, 1000, 900}};
  s.PrivateIP = "10.0.0.12";
  s.PublicIP = "203.0.113.7";
  s.Height = std::move(height);
  s.Timestamp = Time{1760000000, 589793230, 3600};
  return s;
}

// A report as the collector would hand it over: the status and the body that carried it.
inline Report makeReport(NodeStatus status, Nanos receivedAt) {
  Report r;
  // The body is encoded before status is moved from; if encoding fails, the report carries an
  // empty JSON object.
  auto body = encodeReportBody(status);
  r.body = body ? *body : std::string("{}");
  r.status = std::move(status);
  r.receivedAt = receivedAt;
  return r;
}

inline Report makeReport(const std::string& nodeId, Nanos receivedAt, std::string height = "100") {
  return makeReport(sampleStatus(nodeId, std::move(height)), receivedAt);
}

}  // namespace nodeagent::store::test
