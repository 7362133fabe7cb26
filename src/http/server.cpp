#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "http/answer_budget.hpp"
#include "http/body_memory.hpp"
#include "http/connection_slots.hpp"
#include "http/log_throttle.hpp"
#include "http/server.hpp"
#include "http/session.hpp"
#include "types/text.hpp"

namespace nodeagent::collector {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

constexpr std::string_view kTooManyConnections =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 21\r\n"
    "Retry-After: 5\r\n"
    "Connection: close\r\n"
    "\r\n"
    "too many connections\n";

constexpr std::string_view kTooManyFromAddress =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 39\r\n"
    "Retry-After: 5\r\n"
    "Connection: close\r\n"
    "\r\n"
    "too many connections from this address\n";

// A TLS client refused before its handshake can't read an HTTP answer; a fatal alert
// (internal_error) in a plain record is what it can show ("tlsv1 alert internal error") instead
// of a bare reset, for the cost of one small write.
constexpr std::string_view kTlsRefusal{"\x15\x03\x01\x00\x02\x02\x50", 7};

std::string endpointText(const tcp::endpoint& ep) {
  const auto address = ep.address();
  std::string text = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return text + ":" + std::to_string(ep.port());
}

// The client as the per-address shares count it: an IPv4 address (also when mapped into IPv6),
// or the /64 of an IPv6 address, which one subscriber usually has whole.
std::string clientOf(const tcp::endpoint& ep) {
  auto address = ep.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  if (address.is_v4()) return address.to_string();
  auto bytes = address.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

// The listening side: the addresses bound, the TLS context, the accept loop with its slots, and
// the threads of the event loop; each connection it accepts is served by http/session.
class ServerImpl final : public HttpServer {
 public:
  ServerImpl(ServerOptions options, Admission admission, Handler handler, ServerCounters& counters)
      : options_(std::move(options)),
        admission_(std::move(admission)),
        handler_(std::move(handler)),
        counters_(counters),
        answers_({options_.maxAnswerBytes, std::min<std::size_t>(64 << 10, options_.maxAnswerBytes),
                  options_.maxAnswerBytes / 4},
                 [&counters](std::int64_t delta) { counters.answerBytes(delta); }),
        bodies_(options_, counters_, throttle_),
        slots_(options_.maxConnections, options_.maxConnectionsPerClient) {}

  ~ServerImpl() override {
    stop(std::chrono::nanoseconds(0));
    // Handlers still queued (and the sessions they hold) go with the event loop, while the
    // registry they leave is still here.
    acceptors_.clear();
  }

  Result<void> bind();
  Result<void> loadTls();

  std::vector<std::string> addresses() const override { return addresses_; }
  std::uint16_t port() const override { return port_; }
  void start() override;
  std::size_t stop(std::chrono::nanoseconds grace) override;

 private:
  struct Listener {
    tcp::acceptor acceptor;
    asio::steady_timer retry;
    explicit Listener(asio::io_context& ioc) : acceptor(ioc), retry(ioc) {}
  };
  using Slot = ConnectionSlots::Slot;

  bool stopping() const { return stopping_.load(std::memory_order_acquire); }
  // The accept step: a slot for each new connection, or its refusal.
  void doAccept(Listener& listener);
  void onAccept(Listener& listener, const error_code& ec, tcp::socket socket);
  void refuse(tcp::socket& socket, Slot why, const std::string& client);

  const ServerOptions options_;
  const Admission admission_;
  const Handler handler_;
  ServerCounters& counters_;
  AnswerBudget answers_;
  LogThrottle throttle_;
  std::atomic<bool> stopping_{false};
  BodyMemory bodies_;
  ConnectionSlots slots_;
  ConnectionContext connections_{options_, admission_, handler_,  counters_, answers_,
                                 bodies_,  slots_,     throttle_, stopping_};

  std::optional<ssl::context> tls_;
  // Destroyed before the slots above: queued handlers hold sessions that leave them.
  asio::io_context ioc_;
  // Keeps the threads in the event loop while connections wait for answers from other threads
  // (the store's writer, the work queue): with no operation of its own pending, a loop without
  // this would end and an answer posted later would never be written.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning_;
  std::vector<std::unique_ptr<Listener>> acceptors_;
  std::vector<std::string> addresses_;
  std::uint16_t port_ = 0;
  std::vector<std::thread> threads_;
  std::mutex stopMutex_;
  bool stopped_ = false;
};

Result<void> ServerImpl::loadTls() {
  if (options_.tlsCert.empty()) return {};
  tls_.emplace(ssl::context::tls_server);
  error_code ec;
  tls_->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                        ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                        ssl::context::single_dh_use,
                    ec);
  if (ec) return makeError("cannot set up TLS: " + ec.message());
  tls_->use_certificate_chain_file(options_.tlsCert, ec);
  if (ec)
    return makeError("cannot load the certificate " + quote(options_.tlsCert) + ": " +
                     ec.message());
  tls_->use_private_key_file(options_.tlsKey, ssl::context::pem, ec);
  if (ec) return makeError("cannot load the key " + quote(options_.tlsKey) + ": " + ec.message());
  if (SSL_CTX_check_private_key(tls_->native_handle()) != 1)
    return makeError("the key " + quote(options_.tlsKey) + " does not match the certificate " +
                     quote(options_.tlsCert));
  return {};
}

Result<void> ServerImpl::bind() {
  // The addresses to serve on; for the loopback and wildcard names, an address family the
  // machine lacks is skipped as long as one address is bound.
  std::vector<tcp::endpoint> endpoints;
  bool optional = false;
  if (options_.host == "localhost") {
    endpoints = {tcp::endpoint(asio::ip::address_v4::loopback(), options_.port),
                 tcp::endpoint(asio::ip::address_v6::loopback(), options_.port)};
    optional = true;
  } else if (options_.host.empty()) {
    endpoints = {tcp::endpoint(asio::ip::address_v4::any(), options_.port),
                 tcp::endpoint(asio::ip::address_v6::any(), options_.port)};
    optional = true;
  } else {
    error_code ec;
    const auto address = asio::ip::make_address(options_.host, ec);
    if (!ec) {
      endpoints.emplace_back(address, options_.port);
    } else {
      tcp::resolver resolver(ioc_);
      const auto results =
          resolver.resolve(options_.host, std::to_string(options_.port),
                           tcp::resolver::passive | tcp::resolver::numeric_service, ec);
      if (ec)
        return makeError("cannot listen on " + options_.host + ":" + std::to_string(options_.port) +
                         ": " + ec.message());
      for (const auto& entry : results) {
        if (std::find(endpoints.begin(), endpoints.end(), entry.endpoint()) == endpoints.end())
          endpoints.push_back(entry.endpoint());
      }
    }
  }

  std::uint16_t port = options_.port;
  for (tcp::endpoint endpoint : endpoints) {
    endpoint.port(port);
    auto listener = std::make_unique<Listener>(ioc_);
    error_code ec;
    auto& acceptor = listener->acceptor;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      const bool missingFamily =
          ec == asio::error::address_family_not_supported ||
          ec == boost::system::errc::make_error_code(boost::system::errc::address_not_available);
      if (optional && missingFamily) continue;
      std::string why = ec == asio::error::address_in_use ? "address already in use" : ec.message();
      return makeError("cannot listen on " + endpointText(endpoint) + ": " + why);
    }
    port = acceptor.local_endpoint().port();
    addresses_.push_back(endpointText(acceptor.local_endpoint()));
    acceptors_.push_back(std::move(listener));
  }
  if (acceptors_.empty())
    return makeError("cannot listen on " + options_.host + ":" + std::to_string(options_.port) +
                     ": no address of this host");
  port_ = port;
  return {};
}

void ServerImpl::start() {
  for (auto& listener : acceptors_) doAccept(*listener);
  keepRunning_.emplace(ioc_.get_executor());
  const unsigned n = std::max(1u, options_.threads);
  for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { ioc_.run(); });
}

void ServerImpl::doAccept(Listener& listener) {
  // Each connection gets a strand of its own: its handlers never run at once.
  listener.acceptor.async_accept(asio::make_strand(ioc_),
                                 [this, &listener](const error_code& ec, tcp::socket socket) {
                                   onAccept(listener, ec, std::move(socket));
                                 });
}

void ServerImpl::refuse(tcp::socket& socket, Slot why, const std::string& client) {
  counters_.connectionRefused();
  if (why == Slot::NoneForClient) {
    counters_.refused(ServerCounters::Refusal::ConnectionSlotsPerAddress);
    throttle_.note(Limit::ConnectionsPerClient,
                   "Connection refused: " + std::to_string(options_.maxConnectionsPerClient) +
                       " connections open from " + client + " (-max-connections-per-address)");
  } else {
    counters_.refused(ServerCounters::Refusal::ConnectionSlots);
    throttle_.note(Limit::Connections,
                   "Connection refused: " + std::to_string(options_.maxConnections) +
                       " connections open (-max-connections)");
  }
  // Best effort and never waiting: the answer goes out only if the socket takes it at once.
  const std::string_view answer = tls_                         ? kTlsRefusal
                                  : why == Slot::NoneForClient ? kTooManyFromAddress
                                                               : kTooManyConnections;
  error_code ec;
  socket.non_blocking(true, ec);
  socket.write_some(asio::buffer(answer.data(), answer.size()), ec);
  socket.shutdown(tcp::socket::shutdown_send, ec);
  // What the client sent already is read, so that closing does not reset the connection and
  // destroy the answer before the client read it.
  char drain[4096];
  for (int i = 0; i < 4 && socket.read_some(asio::buffer(drain), ec) > 0;) ++i;
  socket.close(ec);
}

void ServerImpl::onAccept(Listener& listener, const error_code& ec, tcp::socket socket) {
  if (stopping()) return;
  if (ec) {
    if (ec == asio::error::operation_aborted) return;
    throttle_.note(Step::Accept, ec.message());
    // Out of descriptors or memory: try again shortly instead of spinning.
    listener.retry.expires_after(std::chrono::milliseconds(50));
    listener.retry.async_wait([this, &listener](const error_code& e) {
      if (!e && !stopping()) doAccept(listener);
    });
    return;
  }
  error_code peerError;
  const auto peer = socket.remote_endpoint(peerError);
  std::string client = peerError ? std::string("?") : clientOf(peer);
  const Slot slot = slots_.take(client);
  if (slot == Slot::NoneLeft || slot == Slot::NoneForClient) {
    refuse(socket, slot, client);
  } else {
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    serveConnection(connections_, std::move(socket), std::move(client), tls_ ? &*tls_ : nullptr);
  }
  doAccept(listener);
}

std::size_t ServerImpl::stop(std::chrono::nanoseconds grace) {
  std::lock_guard stopLock(stopMutex_);
  if (stopped_) return 0;
  stopped_ = true;
  stopping_.store(true, std::memory_order_release);
  std::promise<void> closed;
  asio::post(ioc_, [this, &closed] {
    for (auto& listener : acceptors_) {
      error_code ignored;
      listener->acceptor.close(ignored);
      listener->retry.cancel();
    }
    closed.set_value();
  });
  if (!threads_.empty()) closed.get_future().wait();
  for (auto& session : slots_.live()) session->closeIfIdle();

  const std::size_t forced = slots_.waitForClose(grace);
  if (forced > 0) {
    for (auto& session : slots_.live()) session->forceClose();
    slots_.waitForClose(std::chrono::seconds(2));
  }
  keepRunning_.reset();
  ioc_.stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
  return forced;
}

}  // namespace

Result<std::unique_ptr<HttpServer>> HttpServer::create(ServerOptions options, Admission admission,
                                                       Handler handler, ServerCounters& counters) {
  if (!admission)
    admission = [](const HttpRequest&, std::chrono::steady_clock::time_point, Decide decide) {
      decide(std::nullopt);
    };
  auto server = std::make_unique<ServerImpl>(std::move(options), std::move(admission),
                                             std::move(handler), counters);
  if (auto r = server->loadTls(); !r) return makeError(r.error());
  if (auto r = server->bind(); !r) return makeError(r.error());
  return std::unique_ptr<HttpServer>(std::move(server));
}

}  // namespace nodeagent::collector
