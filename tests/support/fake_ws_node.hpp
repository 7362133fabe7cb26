/*
 * Accepts TCP connections on the node's thread and serves each in its own coroutine: a TLS
 * handshake if there is a context, the raw upgrade request, then either the scripted answer or a
 * Beast WebSocket session whose messages reach the handler through record(). Sends, pings and
 * closes are posted to that same thread, so a stream and its write queue need no lock, while the
 * test reads copies of the records made under mutex_. stop() followed by start() plays a node that
 * goes down and comes back; start() needs the stop() first, since the port must be free.
 */
#pragma once
// An in-process fake node speaking WebSocket on 127.0.0.1 (TLS when given a context): records
// the server name the client sent (TLS), the opening handshake as received, the messages, pings,
// pongs and close codes; answers the
// upgrade as told (accept, a scripted HTTP answer, or silence).

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <optional>
#include <variant>

#include "support/fake_node.hpp"

namespace nodeagent::test {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// acceptor_, retired_ and connections_ are touched only on the node's thread and so go without
// mutex_; the record vectors and upgradeAnswer_ are shared with the test's thread and need it.
class FakeWsNode : public NodeBase {
 public:
  // Without CONTEXT plain WebSocket, with it WebSocket over TLS.
  explicit FakeWsNode(asio::ssl::context* context = nullptr) : context_(context) {
    onNodeThread([this] {
      // Port 0 lets the kernel pick a free port; it is read back below so that url() can name it
      // and start() can bind it again.
      acceptor_ = std::make_unique<tcp::acceptor>(
          io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      port_ = acceptor_->local_endpoint().port();
      asio::co_spawn(io_, acceptLoop(acceptor_.get()), asio::detached);
    });
  }
  // The thread must be joined here and not left to the base destructor, which runs only after the
  // members its coroutines use are gone.
  ~FakeWsNode() override {
    stop();
    halt();
  }

  unsigned short port() const { return port_; }
  std::string url(const std::string& rest = "/") const {
    return std::string(context_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) + rest;
  }

  // An answer to the upgrade request in place of accepting it ("" keeps silent).
  void answerUpgradeWith(std::optional<std::string> response) {
    // Each connection reads this once, when its upgrade request has arrived, so a change affects
    // later handshakes only.
    std::lock_guard lock(mutex_);
    upgradeAnswer_ = std::move(response);
  }

  // One per TLS connection: the server name its hello asked for, "" for none (or no hello).
  std::vector<std::string> serverNames() const { return locked(serverNames_); }
  std::vector<std::string> handshakes() const { return locked(handshakes_); }
  std::vector<std::string> pings() const { return locked(pings_); }
  std::vector<std::string> pongs() const { return locked(pongs_); }
  std::vector<int> closeCodes() const { return locked(closeCodes_); }

  // Stops listening and drops every connection without a close frame, as a node that dies.
  void stop() {
    onNodeThread([this] {
      if (acceptor_) {
        boost::system::error_code ignored;
        acceptor_->close(ignored);
        // acceptLoop() holds a raw pointer to this acceptor and resumes once more with the
        // cancellation, so the object is kept rather than destroyed.
        retired_.push_back(std::move(acceptor_));
      }
      for (auto& weak : connections_) {
        if (auto connection = weak.lock()) connection->close();
      }
      connections_.clear();
    });
  }

  // Listens again on the same port.
  void start() {
    onNodeThread([this] {
      acceptor_ = std::make_unique<tcp::acceptor>(
          io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
      asio::co_spawn(io_, acceptLoop(acceptor_.get()), asio::detached);
    });
  }

  // One accepted WebSocket connection.
  class WsConnection : public Connection, public std::enable_shared_from_this<WsConnection> {
   public:
    using Plain = websocket::stream<tcp::socket>;
    using Tls = websocket::stream<asio::ssl::stream<tcp::socket>>;

    // The stream is built in place and never replaced, so the reference serve() takes to it stays
    // valid as long as the connection lives.
    WsConnection(FakeWsNode& node, tcp::socket socket) : node_(node) {
      if (node.context_) {
        ws_.emplace<Tls>(std::move(socket), *node.context_);
      } else {
        ws_.emplace<Plain>(std::move(socket));
      }
    }

    void send(std::string bytes) override {
      post([bytes = std::move(bytes)](auto& self) mutable {
        self->queue_.push_back(std::move(bytes));
        // Size 1 means that no write is under way. With two quick sends the first makes the size 1
        // and starts writing; the second makes it 2 and only waits, until the first one's
        // completion pops the front and writes it.
        if (self->queue_.size() == 1) self->writeNext();
      });
    }
    void sendAfter(std::chrono::milliseconds delay, std::string bytes) override {
      post([delay, bytes = std::move(bytes)](auto& self) mutable {
        auto timer = std::make_shared<asio::steady_timer>(self->node_.io_, delay);
        timer->async_wait([self, timer, bytes = std::move(bytes)](auto) mutable {
          self->send(std::move(bytes));
        });
      });
    }
    // Ends the TCP connection without a close frame.
    void close() override {
      post([](auto& self) {
        boost::system::error_code ignored;
        // The lowest layer is the TCP socket for both stream types, so TLS is not shut down
        // either. The pending read then fails, which ends serve().
        self->withStream([&](auto& ws) { beast::get_lowest_layer(ws).close(ignored); });
      });
    }
    // Set without a post, so it must come from a handler, which already runs on the node's thread.
    // serve() uses it up before its next read.
    void pauseReading(std::chrono::milliseconds delay) override { pause_ = delay; }
    // A control frame carries at most 125 bytes of payload. Beast allows a ping while a message is
    // being written, so it bypasses the queue.
    void ping(std::string payload) {
      post([payload](auto& self) {
        self->withStream([&](auto& ws) {
          ws.async_ping(websocket::ping_data(payload.data(), payload.size()), [self](auto) {});
        });
      });
    }
    // Closes from the node's side; the close code the agent echoes is recorded.
    void closeWith(std::uint16_t code, std::string reason) {
      post([code, reason](auto& self) {
        // Tells serve() to leave the close code to the completion below; otherwise one close could
        // be recorded twice.
        self->closing_ = true;
        self->withStream([&](auto& ws) {
          ws.async_close(
              websocket::close_reason(static_cast<websocket::close_code>(code), reason),
              [self, &ws](boost::system::error_code) {
                self->node_.update([&] { self->node_.closeCodes_.push_back(ws.reason().code); });
              });
        });
      });
    }

   private:
    friend class FakeWsNode;

    template <class F>
    void withStream(F f) {
      std::visit(
          [&](auto& ws) {
            // The empty state exists only so that the variant can be constructed before the
            // constructor body chooses a stream.
            if constexpr (!std::is_same_v<std::decay_t<decltype(ws)>, std::monostate>) f(ws);
          },
          ws_);
    }
    template <class F>
    void post(F f) {
      // The captured pointer keeps the connection alive until F has run. The connection must
      // already be owned by a shared_ptr.
      asio::post(node_.io_, [self = shared_from_this(), f = std::move(f)]() mutable { f(self); });
    }
    void writeNext() {
      withStream([&](auto& ws) {
        ws.text(true);
        // The buffer refers to the string in the queue, so the front stays there until the write
        // completes; push_back on a deque does not move it.
        ws.async_write(asio::buffer(queue_.front()),
                       [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                         self->queue_.pop_front();
                         // After a failed write the rest is dropped, so no further write starts on
                         // a broken stream.
                         if (ec) self->queue_.clear();
                         if (!self->queue_.empty()) self->writeNext();
                       });
      });
    }

    FakeWsNode& node_;
    std::variant<std::monostate, Plain, Tls> ws_;
    std::deque<std::string> queue_;
    std::chrono::milliseconds pause_{0};
    bool closing_ = false;
  };

 private:
  template <class T>
  std::vector<T> locked(const std::vector<T>& records) const {
    // The copy is made before the lock is released.
    std::lock_guard lock(mutex_);
    return records;
  }

  // Takes the acceptor as an argument because stop() moves acceptor_ away and start() puts a new
  // one there while this loop may still be finishing.
  asio::awaitable<void> acceptLoop(tcp::acceptor* acceptor) {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto connection = std::make_shared<WsConnection>(*this, std::move(socket));
      // Held weakly: the serve() coroutine owns the connection, so one that has ended is not kept
      // alive by this list.
      connections_.push_back(connection);
      // Counted before the TLS handshake and the upgrade, so connections that fail either are
      // included.
      update([&] { ++accepted_; });
      if (auto* tls = std::get_if<WsConnection::Tls>(&connection->ws_)) {
        co_spawn(io_, serve(connection, *tls), asio::detached);
      } else {
        co_spawn(io_, serve(connection, std::get<WsConnection::Plain>(connection->ws_)),
                 asio::detached);
      }
    }
  }

  // The early returns skip ended_, which therefore counts only connections whose upgrade was
  // accepted. Errors come back as tuple values and do not throw.
  template <class Ws>
  asio::awaitable<void> serve(std::shared_ptr<WsConnection> connection, Ws& ws) {
    auto tuple = asio::as_tuple(asio::use_awaitable);
    if constexpr (std::is_same_v<Ws, WsConnection::Tls>) {
      auto [ec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, tuple);
      // Recorded also when the client refused the certificate: its hello came before.
      const char* name =
          SSL_get_servername(ws.next_layer().native_handle(), TLSEXT_NAMETYPE_host_name);
      update([&] { serverNames_.emplace_back(name != nullptr ? name : ""); });
      if (ec) co_return;
    }
    // The upgrade request as it came.
    std::string request;
    {
      // Read by hand, before Beast parses anything, so that the exact text can be recorded and a
      // scripted answer sent instead. The read may take in bytes beyond the blank line.
      auto [ec, n] = co_await asio::async_read_until(ws.next_layer(), asio::dynamic_buffer(request),
                                                     "\r\n\r\n", tuple);
      if (ec) co_return;
    }
    std::optional<std::string> answer;
    {
      std::lock_guard lock(mutex_);
      handshakes_.push_back(request);
      answer = upgradeAnswer_;
    }
    changed_.notify_all();
    if (answer) {
      if (answer->empty()) {  // silence: hold the connection open, never answer
        std::string rest;
        co_await asio::async_read(ws.next_layer(), asio::dynamic_buffer(rest), tuple);
        co_return;
      }
      co_await asio::async_write(ws.next_layer(), asio::buffer(*answer), tuple);
      std::string rest;
      // Discards what the client still sends and keeps the connection open until the client closes
      // it or stop() does.
      co_await asio::async_read(ws.next_layer(), asio::dynamic_buffer(rest), tuple);
      co_return;
    }
    // Beast calls this from within a read, so during a pause pings are neither recorded nor
    // answered.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      update([&] {
        if (kind == websocket::frame_type::ping) pings_.emplace_back(payload);
        if (kind == websocket::frame_type::pong) pongs_.emplace_back(payload);
      });
    });
    {
      // Hands over everything already read, including bytes after the request, which would
      // otherwise be lost to the stream.
      auto [ec] = co_await ws.async_accept(asio::buffer(request), tuple);
      if (ec) co_return;
    }
    beast::flat_buffer buffer;
    for (;;) {
      if (connection->pause_.count() != 0) {
        asio::steady_timer timer(io_, connection->pause_);
        connection->pause_ = {};
        co_await timer.async_wait(tuple);
      }
      auto [ec, n] = co_await ws.async_read(buffer, tuple);
      if (ec) {
        // Reached with this error only after a close frame; a dropped connection gives another
        // error and records no code.
        if (ec == websocket::error::closed && !connection->closing_) {
          update([&] { closeCodes_.push_back(ws.reason().code); });
        }
        break;
      }
      std::string message = beast::buffers_to_string(buffer.data());
      // async_read appends to the buffer, so without this the next message would start with the
      // previous one.
      buffer.consume(buffer.size());
      record(message, *connection);
    }
    update([&] { ++ended_; });
  }

  // Not owned; null selects plain WebSocket. It must outlive the node, as later connections still
  // use it.
  asio::ssl::context* context_;
  unsigned short port_ = 0;
  std::unique_ptr<tcp::acceptor> acceptor_;
  std::vector<std::unique_ptr<tcp::acceptor>> retired_;
  std::vector<std::weak_ptr<WsConnection>> connections_;
  std::optional<std::string> upgradeAnswer_;
  std::vector<std::string> serverNames_;
  std::vector<std::string> handshakes_;
  std::vector<std::string> pings_;
  std::vector<std::string> pongs_;
  std::vector<int> closeCodes_;
};

}  // namespace nodeagent::test
