#pragma once
// In-process fake Ethereum nodes for the streaming transports. Each runs its own I/O thread,
// records what the agent writes and answers as the test's handler says. This header has the
// common parts and the Unix socket node; fake_ws_node.hpp has the WebSocket node.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nodeagent::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The id's JSON text in a request the agent wrote: {"jsonrpc":"2.0","id":N,"method":"..."}.
inline std::string idOf(const std::string& request) {
  auto start = request.find("\"id\":");
  if (start == std::string::npos) return "";
  start += 5;
  auto end = request.find_first_of(",}", start);
  return request.substr(start, end - start);
}

inline std::string answerText(const std::string& id, const std::string& result = "\"0x10\"") {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":)" + result + "}";
}

// One connection of the agent to a fake node. Every call may come from any thread.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual void send(std::string bytes) = 0;
  virtual void sendAfter(std::chrono::milliseconds delay, std::string bytes) = 0;
  virtual void close() = 0;
  // From a handler: the node reads nothing more for DELAY, so that the agent's writes pile up.
  virtual void pauseReading(std::chrono::milliseconds delay) = 0;
};

// Called on the node's thread for each line (Unix socket) or message (WebSocket).
using Handler = std::function<void(Connection&, const std::string&)>;

// Answers every request at once with result "0x10".
inline Handler answerEveryRequest(std::string result = "\"0x10\"") {
  return [result](Connection& connection, const std::string& request) {
    connection.send(answerText(idOf(request), result) + "\n");
  };
}

// The node's thread and what it has seen.
class NodeBase {
 public:
  NodeBase() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  virtual ~NodeBase() { halt(); }

  void setHandler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }

  // Everything received so far, one entry per line or message.
  std::vector<std::string> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  int accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
  }
  int ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
  }

  // Waits (bounded) until PREDICATE holds over the node's records.
  bool waitFor(const std::function<bool()>& predicate, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (predicate()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      // PREDICATE takes the lock itself, so a change may slip in between: wait in short slices.
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, 20ms);
    }
  }
  bool waitForReceived(std::size_t count, std::chrono::milliseconds limit = 10s) {
    return waitFor([&] { return received().size() >= count; }, limit);
  }

 protected:
  // Runs F on the node's thread and waits for it.
  void onNodeThread(std::function<void()> f) {
    std::promise<void> done;
    asio::post(io_, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

  void halt() {
    if (!thread_.joinable()) return;
    work_.reset();
    io_.stop();
    thread_.join();
  }

  void record(const std::string& message, Connection& connection) {
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      received_.push_back(message);
      handler = handler_;
    }
    changed_.notify_all();
    if (handler) handler(connection, message);
  }
  template <class F>
  void update(F f) {
    {
      std::lock_guard lock(mutex_);
      f();
    }
    changed_.notify_all();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Handler handler_ = answerEveryRequest();
  std::vector<std::string> received_;
  int accepted_ = 0;
  int ended_ = 0;
  std::thread thread_;
};

// A byte-stream connection whose writes go out one after another.
template <class Socket>
class StreamConnection : public Connection,
                         public std::enable_shared_from_this<StreamConnection<Socket>> {
 public:
  explicit StreamConnection(Socket socket) : socket_(std::move(socket)) {}

  void send(std::string bytes) override {
    asio::post(socket_.get_executor(),
               [self = this->shared_from_this(), bytes = std::move(bytes)]() mutable {
                 self->queue_.push_back(std::move(bytes));
                 if (self->queue_.size() == 1) self->writeNext();
               });
  }
  void sendAfter(std::chrono::milliseconds delay, std::string bytes) override {
    auto timer = std::make_shared<asio::steady_timer>(socket_.get_executor(), delay);
    timer->async_wait([self = this->shared_from_this(), timer,
                       bytes = std::move(bytes)](auto) mutable { self->send(std::move(bytes)); });
  }
  void close() override {
    asio::post(socket_.get_executor(), [self = this->shared_from_this()] {
      boost::system::error_code ignored;
      self->socket_.shutdown(asio::socket_base::shutdown_both, ignored);
      self->socket_.close(ignored);
    });
  }
  void pauseReading(std::chrono::milliseconds delay) override { pause_ = delay; }
  // Before each read: waits out a pause asked for by the handler.
  asio::awaitable<void> honourPause() {
    if (pause_.count() == 0) co_return;
    asio::steady_timer timer(socket_.get_executor(), pause_);
    pause_ = {};
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  Socket& socket() { return socket_; }

 private:
  std::chrono::milliseconds pause_{0};
  void writeNext() {
    asio::async_write(socket_, asio::buffer(queue_.front()),
                      [self = this->shared_from_this()](boost::system::error_code ec, std::size_t) {
                        self->queue_.pop_front();
                        if (!ec && !self->queue_.empty()) self->writeNext();
                        if (ec) self->queue_.clear();
                      });
  }

  Socket socket_;
  std::deque<std::string> queue_;
};

// A node listening on a Unix socket ("@name": abstract namespace); each line it reads is one
// message.
class FakeUnixNode : public NodeBase {
 public:
  using Protocol = asio::generic::stream_protocol;
  using Conn = StreamConnection<Protocol::socket>;

  explicit FakeUnixNode(std::string path) : path_(std::move(path)) { start(); }
  ~FakeUnixNode() override {
    stop();
    halt();
    if (!path_.empty() && path_[0] != '@') ::unlink(path_.c_str());
  }

  const std::string& path() const { return path_; }

  // Listens (again) on the path.
  void start() {
    onNodeThread([this] {
      if (path_[0] != '@') ::unlink(path_.c_str());
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::memcpy(address.sun_path, path_.data(), path_.size());
      if (path_[0] == '@') address.sun_path[0] = '\0';
      Protocol::endpoint endpoint(&address, offsetof(sockaddr_un, sun_path) + path_.size(),
                                  SOCK_STREAM);
      acceptor_ = std::make_unique<asio::basic_socket_acceptor<Protocol>>(io_, endpoint);
      asio::co_spawn(io_, acceptLoop(acceptor_.get()), asio::detached);
    });
  }

  // Stops listening and ends every connection, as a node that goes down.
  void stop() {
    onNodeThread([this] {
      if (acceptor_) {
        boost::system::error_code ignored;
        acceptor_->close(ignored);
        // The acceptor's coroutine still refers to it until it sees the cancellation.
        retired_.push_back(std::move(acceptor_));
      }
      for (auto& weak : connections_) {
        if (auto connection = weak.lock()) connection->close();
      }
      connections_.clear();
    });
  }

 private:
  asio::awaitable<void> acceptLoop(asio::basic_socket_acceptor<Protocol>* acceptor) {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto connection = std::make_shared<Conn>(std::move(socket));
      connections_.push_back(connection);
      update([&] { ++accepted_; });
      asio::co_spawn(io_, readLoop(connection), asio::detached);
    }
  }

  asio::awaitable<void> readLoop(std::shared_ptr<Conn> connection) {
    std::string buffer;
    for (;;) {
      co_await connection->honourPause();
      auto [ec, n] =
          co_await asio::async_read_until(connection->socket(), asio::dynamic_buffer(buffer), '\n',
                                          asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      std::string line = buffer.substr(0, n - 1);
      buffer.erase(0, n);
      record(line, *connection);
    }
    update([&] { ++ended_; });
  }

  std::string path_;
  std::unique_ptr<asio::basic_socket_acceptor<Protocol>> acceptor_;
  std::vector<std::unique_ptr<asio::basic_socket_acceptor<Protocol>>> retired_;
  std::vector<std::weak_ptr<Conn>> connections_;
};

}  // namespace nodeagent::test
