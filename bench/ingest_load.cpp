// Load generator for the collector: many simulated agents POST realistic reports (the agent's
// own body writer, a node's figures drifting from report to report) over kept-alive connections,
// either as fast as the answers come back (closed loop) or on a fixed schedule at a given rate
// (open loop: a report's acknowledgement time runs from when it was due, so a slow answer that
// delays the next report of the connection is counted, not hidden). With --body line the same
// figures go, one report per request, in the InfluxDB line protocol to the benchmark's peers
// (VictoriaMetrics, InfluxDB). Optionally one more connection reads the fleet view at intervals.
// The server's resident memory and CPU are sampled from /proc (--pid), and so is the CPU of a
// store's server with its children (--store-pid: PostgreSQL's postmaster and its backends).
//
//   bench_ingest_load --port P [--host 127.0.0.1] [--nodes 10000] [--connections 256]
//                        [--seconds 10] [--warmup 1] [--rate R] [--fleet-every-ms N]
//                        [--pid PID] [--store-pid PID] [--threads 1]
//                        [--body json|line] [--path /api/report]
//
// Prints one line of figures for people, then one "RESULT key=value ..." line for scripts.
// Not a timed test: bench/ingest_load.sh runs it against each store.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "line_protocol.hpp"
#include "types/report_body.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;
using namespace nodeagent;

struct Options {
  std::string host = "127.0.0.1";
  std::string port;
  int nodes = 10000;
  int connections = 256;
  double seconds = 10;
  double warmup = 1;
  double rate = 0;  // reports per second in all; 0: as fast as answers come
  int fleetEveryMs = 0;
  int pid = 0;
  int storePid = 0;
  int threads = 1;
  bool lineProtocol = false;  // --body line: the peers' format, not the collector's JSON
  std::string path;           // default: /api/report for JSON, /write for the line protocol
};

// Requests and answers: the collector's are small, the fleet view is megabytes.
constexpr std::size_t kMaxHeader = 16 * 1024;
constexpr std::size_t kMaxAnswer = std::size_t{256} << 20;
// Connects in flight at once, below the listen backlog, so that none waits for a SYN retry.
constexpr int kConnectsAtOnce = 200;

std::int64_t wallNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Report K of node N at the wall-clock time.
NodeStatus reportStatus(int node, std::int64_t k) {
  NodeStatus s;
  char id[64];
  std::snprintf(id, sizeof id, "eu-west-rack-%d-node-%05d", node % 40, node);
  s.NodeID = id;
  s.CPUUsage = 5 + static_cast<double>((k * 7919 + node) % 900) / 10.0;
  s.MemoryUsage = 40 + static_cast<double>(k % 100) / 7.0;
  s.MemoryTotal = 33505398784;
  s.MemoryFree = 19485623040 - static_cast<std::uint64_t>(k % 1000) * 4096;
  s.DiskInfos = {
      {"/", 63.2, 52710469632, 19394220032 - static_cast<std::uint64_t>(k) * 512},
      {"/data", 87.03541, 3998614388736, 519394220032 - static_cast<std::uint64_t>(k) * 65536},
      {"/var/lib/ethereum", 12.000001, 1999307194368, 1759394220032}};
  s.PrivateIP = "10.0." + std::to_string(node / 250) + "." + std::to_string(node % 250);
  s.PublicIP = "203.0.113." + std::to_string(node % 250);
  s.Height = std::to_string(19876543 + k * 5 / 12);
  const std::int64_t now = wallNanos();
  s.Timestamp = Time{now / 1'000'000'000, static_cast<std::int32_t>(now % 1'000'000'000), 3600};
  return s;
}

// What every request of a run carries: the header up to the body's length, and the body's writer
// (the agent's JSON or the line protocol).
struct RequestFormat {
  std::string head;
  Result<std::string> (*body)(const NodeStatus&) = nullptr;
};

RequestFormat requestFormat(const Options& o) {
  RequestFormat f;
  const std::string path = !o.path.empty() ? o.path : o.lineProtocol ? "/write" : "/api/report";
  f.head = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\nContent-Type: " +
           (o.lineProtocol ? "text/plain; charset=utf-8" : "application/json") +
           "\r\nContent-Length: ";
  f.body = o.lineProtocol ? &bench::lineProtocolReport : &encodeReportBody;
  return f;
}

// The status code and Content-Length of an answer's header block; status 0 when unreadable.
struct AnswerHead {
  int status = 0;
  std::size_t length = 0;
  bool close = false;
  bool chunked = false;  // the fleet view comes in chunks as it is written
};

AnswerHead readHead(std::string_view head) {
  AnswerHead h;
  if (head.size() < 12 || head.substr(0, 5) != "HTTP/") return h;
  h.status = std::atoi(std::string(head.substr(9, 3)).c_str());
  std::string lower(head);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
    h.length = std::strtoull(lower.c_str() + at + 17, nullptr, 10);
  h.close = lower.find("\r\nconnection: close") != std::string::npos;
  h.chunked = lower.find("\r\ntransfer-encoding: chunked") != std::string::npos;
  return h;
}

struct Schedule {
  // Connections (and the fleet reader) still at work; the last to finish stops the loop.
  std::atomic<int> running{0};
  asio::io_context* ioc = nullptr;
  void finished() {
    if (running.fetch_sub(1) == 1) ioc->stop();
  }
  Clock::time_point start;    // when the first report is due
  Clock::time_point counted;  // reports from here on are counted (after the warm-up)
  Clock::time_point end;      // no report is sent from here on
  double rate = 0;
  int connections = 1;
  RequestFormat format;
};

// One kept-alive connection carrying the reports of its share of the nodes, one at a time.
class Agent {
 public:
  Agent(asio::io_context& ioc, const tcp::endpoint& to, int index, std::vector<int> nodes,
        Schedule& schedule)
      : socket_(asio::make_strand(ioc)),
        timer_(socket_.get_executor()),
        to_(to),
        index_(index),
        nodes_(std::move(nodes)),
        schedule_(schedule) {}

  // Connects; DONE runs on the connection's strand once connected or failed.
  template <class Done>
  void connect(Done done) {
    socket_.async_connect(to_, [this, done](const error_code& ec) {
      if (ec) {
        ++failed;
        error = "connect: " + ec.message();
      } else {
        connected_ = true;
        socket_.set_option(tcp::no_delay(true));
      }
      done();
    });
  }

  void begin() {
    asio::post(socket_.get_executor(), [this] {
      if (!connected_) return finish();
      // The connection's first report: spread over the first round of the schedule.
      due_ = schedule_.start;
      if (schedule_.rate > 0)
        due_ += std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(index_ / schedule_.rate));
      next();
    });
  }

  std::vector<double> latenciesMs;      // from when the report was due
  std::vector<double> sentLatenciesMs;  // from when it was sent: the late start left out
  std::uint64_t ok = 0, refused = 0, failed = 0;
  std::uint64_t okAll = 0;  // warm-up and late answers included: what the server must hold
  std::string error;

 private:
  void next() {
    const auto now = Clock::now();
    if (due_ >= schedule_.end || (schedule_.rate == 0 && now >= schedule_.end)) return finish();
    if (schedule_.rate > 0 && due_ > now) {
      timer_.expires_at(due_);
      timer_.async_wait([this](const error_code& ec) {
        if (!ec) send();
      });
      return;
    }
    send();
  }

  void send() {
    sent_ = Clock::now();
    if (schedule_.rate == 0) due_ = sent_;
    const int node = nodes_[turn_ % nodes_.size()];
    const auto body =
        schedule_.format.body(reportStatus(node, static_cast<std::int64_t>(turn_ / nodes_.size())));
    if (!body) {
      ++failed;
      error = "report body: " + body.error();
      return finish();
    }
    ++turn_;
    out_.clear();
    out_ += schedule_.format.head;
    out_ += std::to_string(body->size());
    out_ += "\r\n\r\n";
    out_ += *body;
    asio::async_write(socket_, asio::buffer(out_), [this](const error_code& ec, std::size_t) {
      if (ec) return broken("write", ec);
      readAnswer();
    });
  }

  void readAnswer() {
    asio::async_read_until(socket_, asio::dynamic_buffer(in_, kMaxHeader), "\r\n\r\n",
                           [this](const error_code& ec, std::size_t headLength) {
                             if (ec) return broken("answer header", ec);
                             head_ = readHead(std::string_view(in_).substr(0, headLength));
                             in_.erase(0, headLength);
                             if (in_.size() >= head_.length) return answered();
                             asio::async_read(socket_, asio::dynamic_buffer(in_, kMaxAnswer),
                                              asio::transfer_exactly(head_.length - in_.size()),
                                              [this](const error_code& e, std::size_t) {
                                                if (e) return broken("answer body", e);
                                                answered();
                                              });
                           });
  }

  void answered() {
    in_.erase(0, std::min(in_.size(), head_.length));
    const auto now = Clock::now();
    // The collector answers 200, the peers 204.
    const bool accepted = head_.status / 100 == 2;
    if (accepted) ++okAll;
    if (due_ >= schedule_.counted && now <= schedule_.end + std::chrono::seconds(1)) {
      if (accepted) {
        ++ok;
        latenciesMs.push_back(std::chrono::duration<double, std::milli>(now - due_).count());
        sentLatenciesMs.push_back(std::chrono::duration<double, std::milli>(now - sent_).count());
      } else {
        ++refused;
        if (error.empty()) error = "answer " + std::to_string(head_.status);
      }
    }
    if (head_.close) {
      ++failed;
      error = "the collector closed the connection (answer " + std::to_string(head_.status) + ")";
      return finish();
    }
    if (schedule_.rate > 0)
      due_ += std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(schedule_.connections / schedule_.rate));
    next();
  }

  void broken(const char* step, const error_code& ec) {
    ++failed;
    error = std::string(step) + ": " + ec.message();
    finish();
  }

  void finish() {
    if (finished_) return;
    finished_ = true;
    error_code ignored;
    timer_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    schedule_.finished();
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  tcp::endpoint to_;
  int index_;
  std::vector<int> nodes_;
  Schedule& schedule_;
  bool connected_ = false, finished_ = false;
  std::size_t turn_ = 0;
  Clock::time_point due_, sent_;
  std::string out_, in_;
  AnswerHead head_;
};

// One more connection reading GET /api/nodes every EVERY: the time to the answer's last byte.
class FleetReader {
 public:
  FleetReader(asio::io_context& ioc, const tcp::endpoint& to, std::chrono::milliseconds every,
              Schedule& schedule)
      : socket_(asio::make_strand(ioc)),
        timer_(socket_.get_executor()),
        to_(to),
        every_(every),
        schedule_(schedule) {}

  void begin() {
    asio::post(socket_.get_executor(), [this] {
      socket_.async_connect(to_, [this](const error_code& ec) {
        if (ec) return broken("connect", ec);
        // From the start, so that its buffers are in the memory figures from the first sample.
        due_ = schedule_.start;
        wait();
      });
    });
  }

  std::vector<double> ms;       // to the answer's last byte
  std::vector<double> firstMs;  // to its header
  std::size_t bytes = 0, nodes = 0;
  std::string error;

 private:
  void wait() {
    if (due_ >= schedule_.end) return finish();
    timer_.expires_at(due_);
    timer_.async_wait([this](const error_code& ec) {
      if (!ec) send();
    });
  }
  void send() {
    sent_ = Clock::now();
    static const std::string request =
        "GET /api/nodes HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json\r\n\r\n";
    asio::async_write(socket_, asio::buffer(request), [this](const error_code& ec, std::size_t) {
      if (ec) return broken("write", ec);
      asio::async_read_until(
          socket_, asio::dynamic_buffer(in_, kMaxHeader), "\r\n\r\n",
          [this](const error_code& e, std::size_t headLength) {
            if (e) return broken("answer header", e);
            if (sent_ >= schedule_.counted)
              firstMs.push_back(
                  std::chrono::duration<double, std::milli>(Clock::now() - sent_).count());
            head_ = readHead(std::string_view(in_).substr(0, headLength));
            in_.erase(0, headLength);
            if (head_.status != 200) error = "answer " + std::to_string(head_.status);
            body_.clear();
            if (head_.chunked) return readChunkSize();
            const std::size_t missing = head_.length > in_.size() ? head_.length - in_.size() : 0;
            asio::async_read(socket_, asio::dynamic_buffer(in_, kMaxAnswer),
                             asio::transfer_exactly(missing),
                             [this](const error_code& e2, std::size_t) {
                               if (e2) return broken("answer body", e2);
                               body_ = in_.substr(0, head_.length);
                               in_.erase(0, head_.length);
                               answered();
                             });
          });
    });
  }
  // A chunk's size line, then the chunk and its line end; the last chunk (size 0) ends the body.
  void readChunkSize() {
    asio::async_read_until(socket_, asio::dynamic_buffer(in_, kMaxAnswer), "\r\n",
                           [this](const error_code& ec, std::size_t lineLength) {
                             if (ec) return broken("answer chunk size", ec);
                             const std::size_t size = std::strtoull(in_.c_str(), nullptr, 16);
                             in_.erase(0, lineLength);
                             const std::size_t want = size + 2;
                             const std::size_t missing = want > in_.size() ? want - in_.size() : 0;
                             asio::async_read(socket_, asio::dynamic_buffer(in_, kMaxAnswer),
                                              asio::transfer_exactly(missing),
                                              [this, size](const error_code& e, std::size_t) {
                                                if (e) return broken("answer chunk", e);
                                                body_.append(in_, 0, size);
                                                in_.erase(0, size + 2);
                                                if (size == 0) return answered();
                                                readChunkSize();
                                              });
                           });
  }
  void answered() {
    if (sent_ >= schedule_.counted)
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent_).count());
    bytes = body_.size();
    nodes = 0;
    for (auto at = body_.find("{\"node_id\":"); at != std::string::npos;
         at = body_.find("{\"node_id\":", at + 1))
      ++nodes;
    due_ += every_;
    if (due_ < Clock::now()) due_ = Clock::now();
    wait();
  }
  void broken(const char* step, const error_code& ec) {
    error = std::string("fleet view ") + step + ": " + ec.message();
    finish();
  }
  void finish() {
    if (finished_) return;
    finished_ = true;
    error_code ignored;
    timer_.cancel();
    socket_.close(ignored);
    schedule_.finished();
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  tcp::endpoint to_;
  std::chrono::milliseconds every_;
  Schedule& schedule_;
  bool finished_ = false;
  Clock::time_point due_, sent_;
  std::string in_, body_;
  AnswerHead head_;
};

// The server's memory (kB from /proc/PID/status) and CPU time (clock ticks), and that of the
// store's server with its children.
struct ProcessSample {
  double seconds = 0;  // since the counted part began
  long rssKiB = 0, hwmKiB = 0;
  long long cpuTicks = 0;
  long long storeCpuTicks = 0;
};

// A process's parent and CPU time from /proc/PID/stat: its own (utime + stime, every thread) and
// that of its children it has waited for (cutime + cstime).
struct ProcessTimes {
  int parent = 0;
  long long ownTicks = 0, waitedTicks = 0;
};

bool readTimes(const std::string& pid, ProcessTimes& t) {
  std::ifstream stat("/proc/" + pid + "/stat");
  if (!stat) return false;
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name (which may hold blanks): the parent is 4, utime, stime, cutime
  // and cstime are 14 to 17.
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 > text.size()) return false;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 17 && fields >> field; ++i) {
    const long long v = std::atoll(field.c_str());
    if (i == 4) t.parent = static_cast<int>(v);
    if (i == 14 || i == 15) t.ownTicks += v;
    if (i == 16 || i == 17) t.waitedTicks += v;
  }
  return true;
}

// The CPU time of PID and of its children, those still running and those it has waited for:
// PostgreSQL's backends and workers are children of its postmaster.
long long treeCpuTicks(int pid) {
  ProcessTimes root;
  if (!readTimes(std::to_string(pid), root)) return 0;
  long long ticks = root.ownTicks + root.waitedTicks;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    ProcessTimes child;
    if (readTimes(name, child) && child.parent == pid) ticks += child.ownTicks + child.waitedTicks;
  }
  return ticks;
}

bool sampleProcess(int pid, int storePid, ProcessSample& s) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  if (!status) return false;
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) s.rssKiB = std::atol(line.c_str() + 6);
    if (line.rfind("VmHWM:", 0) == 0) s.hwmKiB = std::atol(line.c_str() + 6);
  }
  ProcessTimes times;
  if (!readTimes(std::to_string(pid), times)) return false;
  s.cpuTicks = times.ownTicks;
  if (storePid > 0) s.storeCpuTicks = treeCpuTicks(storePid);
  return true;
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--host")
      o.host = value;
    else if (flag == "--port")
      o.port = value;
    else if (flag == "--nodes")
      o.nodes = std::atoi(value.c_str());
    else if (flag == "--connections")
      o.connections = std::atoi(value.c_str());
    else if (flag == "--seconds")
      o.seconds = std::atof(value.c_str());
    else if (flag == "--warmup")
      o.warmup = std::atof(value.c_str());
    else if (flag == "--rate")
      o.rate = std::atof(value.c_str());
    else if (flag == "--fleet-every-ms")
      o.fleetEveryMs = std::atoi(value.c_str());
    else if (flag == "--pid")
      o.pid = std::atoi(value.c_str());
    else if (flag == "--store-pid")
      o.storePid = std::atoi(value.c_str());
    else if (flag == "--body" && (value == "json" || value == "line"))
      o.lineProtocol = value == "line";
    else if (flag == "--path")
      o.path = value;
    else if (flag == "--threads")
      o.threads = std::atoi(value.c_str());
    else {
      std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
      std::exit(2);
    }
  }
  if (o.port.empty() || o.nodes < 1 || o.connections < 1 || o.seconds <= 0 || o.threads < 1) {
    std::fprintf(stderr,
                 "usage: bench_ingest_load --port P [--nodes N] [--connections C] "
                 "[--seconds S] [--warmup S] [--rate R] [--fleet-every-ms N] [--pid PID] "
                 "[--store-pid PID] [--threads T] [--body json|line] [--path PATH]\n");
    std::exit(2);
  }
  o.connections = std::min(o.connections, o.nodes);
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parseOptions(argc, argv);
  // A descriptor per connection.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }

  asio::io_context ioc;
  const tcp::endpoint to(asio::ip::make_address(o.host),
                         static_cast<unsigned short>(std::stoi(o.port)));
  Schedule schedule;
  schedule.ioc = &ioc;
  schedule.running = o.connections + (o.fleetEveryMs > 0 ? 1 : 0);
  schedule.rate = o.rate;
  schedule.connections = o.connections;
  schedule.format = requestFormat(o);

  std::vector<std::unique_ptr<Agent>> agents;
  for (int c = 0; c < o.connections; ++c) {
    std::vector<int> nodes;
    for (int n = c; n < o.nodes; n += o.connections) nodes.push_back(n);
    agents.push_back(std::make_unique<Agent>(ioc, to, c, std::move(nodes), schedule));
  }

  // Every connection is open before the clock starts, a few hundred connects at a time.
  {
    std::size_t next = 0;
    std::function<void()> connectNext = [&] {
      if (next < agents.size()) agents[next++]->connect(connectNext);
    };
    for (int i = 0; i < kConnectsAtOnce; ++i) connectNext();
    ioc.run();
    ioc.restart();
  }

  const auto now = Clock::now();
  schedule.start = now + std::chrono::milliseconds(20);
  schedule.counted = schedule.start + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(o.warmup));
  schedule.end = schedule.counted + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(o.seconds));

  // The fleet view's reader is another client (a browser, a script), so it has a thread of its
  // own: its time is the collector's, not that of this loop's 10,000 connections.
  asio::io_context fleetIoc;
  std::unique_ptr<FleetReader> fleet;
  std::thread fleetThread;
  if (o.fleetEveryMs > 0) {
    fleet = std::make_unique<FleetReader>(fleetIoc, to, std::chrono::milliseconds(o.fleetEveryMs),
                                          schedule);
    fleet->begin();
    fleetThread = std::thread([&] { fleetIoc.run(); });
  }
  for (auto& a : agents) a->begin();

  // The server, sampled once a second over the counted part and at its end.
  std::vector<ProcessSample> samples;
  long hwmBeforeKiB = 0;
  std::atomic<bool> sampling{o.pid > 0};
  std::thread sampler;
  if (o.pid > 0) {
    sampler = std::thread([&] {
      std::this_thread::sleep_until(schedule.counted);
      // The peak resident size from here on; the earlier peak (of earlier runs) is kept apart.
      ProcessSample before;
      if (sampleProcess(o.pid, 0, before)) hwmBeforeKiB = before.hwmKiB;
      std::ofstream("/proc/" + std::to_string(o.pid) + "/clear_refs") << "5";
      for (auto at = schedule.counted; sampling; at += std::chrono::seconds(1)) {
        // The last sample at the end, so that the CPU time covers the counted part exactly.
        at = std::min(at, schedule.end);
        std::this_thread::sleep_until(at);
        ProcessSample s;
        s.seconds = std::chrono::duration<double>(at - schedule.counted).count();
        if (sampleProcess(o.pid, o.storePid, s)) samples.push_back(s);
        if (at == schedule.end) break;
      }
    });
  }

  // Answers still out at the end get a few seconds, then the loop stops regardless.
  asio::steady_timer deadline(ioc);
  deadline.expires_at(schedule.end + std::chrono::seconds(5));
  deadline.async_wait([&](const error_code& ec) {
    if (!ec) ioc.stop();
  });
  std::vector<std::thread> threads;
  for (int t = 1; t < o.threads; ++t) threads.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : threads) t.join();
  fleetIoc.stop();
  if (fleetThread.joinable()) fleetThread.join();
  sampling = false;
  if (sampler.joinable()) sampler.join();

  std::vector<double> latencies, sentLatencies;
  std::uint64_t ok = 0, okAll = 0, refused = 0, failed = 0;
  std::string firstError;
  for (auto& a : agents) {
    latencies.insert(latencies.end(), a->latenciesMs.begin(), a->latenciesMs.end());
    sentLatencies.insert(sentLatencies.end(), a->sentLatenciesMs.begin(), a->sentLatenciesMs.end());
    ok += a->ok;
    okAll += a->okAll;
    refused += a->refused;
    failed += a->failed;
    if (firstError.empty()) firstError = a->error;
  }
  const double rate = static_cast<double>(ok) / o.seconds;
  // The generator's own CPU time per acknowledged report, connecting and warm-up included.
  rusage self{};
  getrusage(RUSAGE_SELF, &self);
  const double selfSeconds =
      static_cast<double>(self.ru_utime.tv_sec + self.ru_stime.tv_sec) +
      static_cast<double>(self.ru_utime.tv_usec + self.ru_stime.tv_usec) / 1e6;
  const double p50 = percentile(latencies, 0.5), p99 = percentile(latencies, 0.99),
               pmax = percentile(latencies, 1.0);
  const double s50 = percentile(sentLatencies, 0.5), s99 = percentile(sentLatencies, 0.99);
  std::printf(
      "%d nodes over %d connections, %s: %.0f reports/s acknowledged (%llu in %.0f s), "
      "ack p50 %.2f ms, p99 %.2f ms, max %.2f ms (from sending: p50 %.2f ms, p99 %.2f ms); "
      "%llu refused, %llu connections failed%s%s\n",
      o.nodes, o.connections,
      o.rate > 0 ? ("due at " + std::to_string(static_cast<long>(o.rate)) + "/s").c_str()
                 : "as fast as answered",
      rate, static_cast<unsigned long long>(ok), o.seconds, p50, p99, pmax, s50, s99,
      static_cast<unsigned long long>(refused), static_cast<unsigned long long>(failed),
      firstError.empty() ? "" : "; first error: ", firstError.c_str());
  std::string result =
      "RESULT rate=" + std::to_string(rate) + " p50_ms=" + std::to_string(p50) +
      " p99_ms=" + std::to_string(p99) + " max_ms=" + std::to_string(pmax) +
      " sent_p50_ms=" + std::to_string(s50) + " sent_p99_ms=" + std::to_string(s99) +
      " refused=" + std::to_string(refused) + " failed=" + std::to_string(failed) +
      " accepted_all=" + std::to_string(okAll) + " generator_cpu_s=" + std::to_string(selfSeconds);
  if (fleet) {
    const std::size_t reads = fleet->ms.size();
    const double f50 = percentile(fleet->ms, 0.5), fmax = percentile(fleet->ms, 1.0);
    const double h50 = percentile(fleet->firstMs, 0.5), hmax = percentile(fleet->firstMs, 1.0);
    std::printf(
        "GET /api/nodes: %zu reads of %zu nodes (%.1f MB), p50 %.1f ms, max %.1f ms (header: p50 "
        "%.1f ms, max %.1f ms)%s%s\n",
        reads, fleet->nodes, static_cast<double>(fleet->bytes) / 1e6, f50, fmax, h50, hmax,
        fleet->error.empty() ? "" : "; ", fleet->error.c_str());
    result +=
        " fleet_reads=" + std::to_string(reads) + " fleet_nodes=" + std::to_string(fleet->nodes) +
        " fleet_bytes=" + std::to_string(fleet->bytes) + " fleet_p50_ms=" + std::to_string(f50) +
        " fleet_max_ms=" + std::to_string(fmax) + " fleet_head_p50_ms=" + std::to_string(h50) +
        " fleet_head_max_ms=" + std::to_string(hmax);
  }
  if (!samples.empty()) {
    const ProcessSample &first = samples.front(), &middle = samples[samples.size() / 2],
                        &last = samples.back();
    const double tick = 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    const double cpuSeconds = static_cast<double>(last.cpuTicks - first.cpuTicks) * tick;
    const double cpu = cpuSeconds / std::max(last.seconds - first.seconds, 1e-9) * 100;
    // CPU time over the counted part per report acknowledged in it.
    const double perReportUs = ok > 0 ? cpuSeconds / static_cast<double>(ok) * 1e6 : 0.0;
    std::printf(
        "server: VmRSS %.1f MiB at %.0f s, %.1f MiB at %.0f s, %.1f MiB at %.0f s; "
        "VmHWM %.1f MiB since 0 s; CPU %.0f %% of one core, %.1f us per report\n",
        first.rssKiB / 1024.0, first.seconds, middle.rssKiB / 1024.0, middle.seconds,
        last.rssKiB / 1024.0, last.seconds, last.hwmKiB / 1024.0, cpu, perReportUs);
    result +=
        " rss_first_kib=" + std::to_string(first.rssKiB) +
        " rss_mid_kib=" + std::to_string(middle.rssKiB) +
        " rss_last_kib=" + std::to_string(last.rssKiB) + " hwm_kib=" + std::to_string(last.hwmKiB) +
        " hwm_before_kib=" + std::to_string(hwmBeforeKiB) + " cpu_pct=" + std::to_string(cpu) +
        " cpu_s=" + std::to_string(cpuSeconds) + " cpu_us=" + std::to_string(perReportUs);
    if (o.storePid > 0) {
      const double storeSeconds =
          static_cast<double>(last.storeCpuTicks - first.storeCpuTicks) * tick;
      const double storeUs = ok > 0 ? storeSeconds / static_cast<double>(ok) * 1e6 : 0.0;
      std::printf("store's server: CPU %.0f %% of one core, %.1f us per report\n",
                  storeSeconds / std::max(last.seconds - first.seconds, 1e-9) * 100, storeUs);
      result += " store_cpu_s=" + std::to_string(storeSeconds) +
                " store_cpu_us=" + std::to_string(storeUs);
    }
  }
  std::printf("%s\n", result.c_str());
  return failed > 0 ? 1 : 0;
}
