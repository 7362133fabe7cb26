#pragma once
// A misbehaving HTTP peer on 127.0.0.1 for the fault and soak runs: it can stop listening and
// listen again on the same port (connections refused in between), and per request it can answer
// late, trickle, send endless or cut-off answers, reset the connection (RST), send bytes that are
// not HTTP, or never answer. Every request is recorded with its arrival time.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/fake_http_server.hpp"

namespace nodeagent::test {

using Clock = std::chrono::steady_clock;
using test::RecordedRequest;

// What the peer does with one request.
struct Act {
  std::string bytes;                   // written first
  std::chrono::milliseconds delay{0};  // before writing anything
  // When set, BYTES go out one byte per period (a slow trickle); the peer stops when it is done.
  std::chrono::milliseconds trickle{0};
  std::string endless;  // after BYTES, sent again and again until the client goes away
  bool reset = false;   // after BYTES, abort the connection (RST)
  bool close = false;   // after BYTES, close the connection (FIN)
  bool hang = false;    // after BYTES, say nothing more and hold the connection open

  static Act answer(test::Reply reply) {
    Act a;
    a.bytes = std::move(reply.bytes);
    a.close = reply.closeAfter;
    return a;
  }
  static Act ok(std::string body = "") { return answer(test::Reply::status(200, std::move(body))); }
  static Act status(int code, std::string body = "") {
    return answer(test::Reply::status(code, std::move(body)));
  }
  static Act hangForever() {
    Act a;
    a.hang = true;
    return a;
  }
  Act& after(std::chrono::milliseconds d) {
    delay = d;
    return *this;
  }
};

struct Arrival {
  RecordedRequest request;
  Clock::time_point at;
};

class FaultHttpPeer {
 public:
  using Handler = std::function<Act(const RecordedRequest&)>;

  explicit FaultHttpPeer(Handler handler = {}) : handler_(std::move(handler)) {
    openListener(0);
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this, fd = listener_] { acceptLoop(fd); });
  }

  ~FaultHttpPeer() { stop(); }
  FaultHttpPeer(const FaultHttpPeer&) = delete;
  FaultHttpPeer& operator=(const FaultHttpPeer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void setHandler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }
  void always(Act act) {
    setHandler([act](const RecordedRequest&) { return act; });
  }

  // Stops listening, so that connections are refused, and ends every open connection.
  void refuse() {
    std::thread acceptor;
    {
      std::lock_guard lock(mutex_);
      if (listener_ < 0) return;
      ::shutdown(listener_, SHUT_RDWR);
      acceptor.swap(acceptor_);
      ++generation_;
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    changed_.notify_all();
    acceptor.join();
    std::lock_guard lock(mutex_);
    ::close(listener_);
    listener_ = -1;
  }

  // Listens again on the same port.
  void listen() {
    std::lock_guard lock(mutex_);
    if (listener_ >= 0 || stopping_) return;
    openListener(port_);
    acceptor_ = std::thread([this, fd = listener_] { acceptLoop(fd); });
  }

  std::vector<Arrival> arrivals() const {
    std::lock_guard lock(mutex_);
    return arrivals_;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return arrivals_.size();
  }
  // Drops the records kept so far (the soak run would otherwise keep every report).
  void forget() {
    std::lock_guard lock(mutex_);
    arrivals_.clear();
  }

  void stop() {
    refuse();
    std::list<Worker> workers;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
      workers.swap(workers_);
    }
    changed_.notify_all();
    for (auto& w : workers) w.thread.join();
  }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void openListener(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
      ::close(fd);
      throw std::runtime_error("bind/listen on 127.0.0.1:" + std::to_string(port));
    }
    listener_ = fd;
  }

  void acceptLoop(int listener) {
    for (;;) {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::lock_guard lock(mutex_);
      if (stopping_ || listener_ != listener) {
        ::close(fd);
        return;
      }
      // Threads of connections that have ended are joined here, so a long run keeps few.
      for (auto it = workers_.begin(); it != workers_.end();) {
        if (it->done->load()) {
          it->thread.join();
          it = workers_.erase(it);
        } else {
          ++it;
        }
      }
      open_.push_back(fd);
      auto done = std::make_shared<std::atomic<bool>>(false);
      workers_.push_back(Worker{std::thread([this, fd, done, gen = generation_] {
                                  serve(fd, gen);
                                  done->store(true);
                                }),
                                done});
    }
  }

  // True once the connection should end: the peer stops, refuses, or the generation changed.
  bool ending(std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    return stopping_ || generation_ != generation;
  }

  // Sleeps up to D; false when the connection should end meanwhile.
  bool pause(std::chrono::milliseconds d, std::uint64_t generation) {
    std::unique_lock lock(mutex_);
    return !changed_.wait_for(lock, d, [&] { return stopping_ || generation_ != generation; });
  }

  void serve(int fd, std::uint64_t generation) {
    std::string buffer;
    bool abort = false;
    for (;;) {
      RecordedRequest request;
      if (!test::http_wire::readRequest(fd, buffer, request)) break;
      Handler handler;
      {
        std::lock_guard lock(mutex_);
        arrivals_.push_back(Arrival{request, Clock::now()});
        handler = handler_;
      }
      changed_.notify_all();
      Act act = handler ? handler(request) : Act::ok();
      if (act.delay.count() > 0 && !pause(act.delay, generation)) break;
      if (act.trickle.count() > 0) {
        bool cut = false;
        for (char c : act.bytes) {
          if (!test::http_wire::writeAll(fd, std::string_view(&c, 1)) ||
              !pause(act.trickle, generation)) {
            cut = true;
            break;
          }
        }
        if (cut) break;
      } else if (!test::http_wire::writeAll(fd, act.bytes)) {
        break;
      }
      if (!act.endless.empty()) {
        while (!ending(generation) && test::http_wire::writeAll(fd, act.endless)) {
        }
        break;
      }
      if (act.reset) {
        abort = true;
        break;
      }
      if (act.hang) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ || generation_ != generation; });
        break;
      }
      if (act.close || act.trickle.count() > 0) break;
    }
    if (abort) {
      linger l{1, 0};  // close with RST instead of FIN
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    std::lock_guard lock(mutex_);
    std::erase(open_, fd);
    ::close(fd);
  }

  Handler handler_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::uint64_t generation_ = 0;
  bool stopping_ = false;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Arrival> arrivals_;
  std::vector<int> open_;
  std::list<Worker> workers_;
};

}  // namespace nodeagent::test
