#include "rpc/websocket_stream.hpp"

// The WebSocket transport (RFC 6455 client over TCP, TLS for "wss").
//
// Beast answers the node's pings and echoes its close frame inside the read; everything else
// that can wait has its own limit here: connect and handshake together, every write, the
// keep-alive ping and its pong, the close frames. The message limit is checked as the message
// comes in, so that refusing an over-long message (close 1009) stays under the agent's own
// one-second limit rather than Beast's unbounded close inside the read.
//
// The proxy is chosen from the environment as for HTTP requests ("ws" as "http", "wss" as
// "https"), and reached with a CONNECT tunnel, inside which TLS and the upgrade run as usual.
// Whatever the route, the node's certificate is checked against the node's host, never the
// proxy's.

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <exception>
#include <optional>
#include <vector>

#include "net/http_client.hpp"
#include "net/proxy.hpp"
#include "net/url.hpp"
#include "rpc/asio_runtime.hpp"
#include "rpc/bounded_resolver.hpp"
#include "rpc/stream_transport.hpp"
#include "types/base64.hpp"
#include "types/text.hpp"

namespace nodeagent {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::awaitable;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr std::size_t kReadChunk = 64 * 1024;
// A buffer grown by one large message is given back rather than kept for the process's life.
constexpr std::size_t kKeptBuffer = 1024 * 1024;

const auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string closeText(const websocket::close_reason& reason) {
  std::string text = "websocket: close " + std::to_string(reason.code);
  switch (reason.code) {
    case 1000: text += " (normal)"; break;
    case 1001: text += " (going away)"; break;
    case 1002: text += " (protocol error)"; break;
    case 1003: text += " (unsupported data)"; break;
    case 1005: text += " (no status)"; break;
    case 1006: text += " (abnormal closure)"; break;
    case 1007: text += " (invalid payload data)"; break;
    case 1008: text += " (policy violation)"; break;
    case 1009: text += " (message too big)"; break;
    case 1010: text += " (mandatory extension missing)"; break;
    case 1011: text += " (internal server error)"; break;
    case 1015: text += " (TLS handshake error)"; break;
    default: break;
  }
  if (!reason.reason.empty())
    text += ": " + std::string(reason.reason.data(), reason.reason.size());
  return text;
}

template <class Next>
class WebSocketLink final : public StreamLink {
 public:
  template <class... Args>
  WebSocketLink(const asio::any_io_executor& ex, const StreamTimings& timings,
                std::shared_ptr<void> keep, Args&&... args)
      : StreamLink(ex),
        ws_(std::forward<Args>(args)...),
        timings_(timings),
        keep_(std::move(keep)),
        keepAliveTimer_(ex),
        pongTimer_(ex),
        closeTimer_(ex) {}

  websocket::stream<Next>& ws() { return ws_; }
  tcp::socket& socket() { return beast::get_lowest_layer(ws_); }

  // After the opening handshake.
  void begin() {
    ws_.read_message_max(0);  // checked in read(), see the top of the file
    ws_.auto_fragment(false);
    ws_.text(true);
    ws_.control_callback(
        [this](websocket::frame_type kind, beast::string_view) { onControl(kind); });
    auto self = std::static_pointer_cast<WebSocketLink>(shared_from_this());
    asio::co_spawn(executor(), keepAlive(std::move(self)), [](std::exception_ptr failure) {
      logEscapedException(failure, "the WebSocket keep-alive");
    });
  }

  awaitable<Result<std::string_view>> read() override {
    auto self = shared_from_this();
    buffer_.consume(buffer_.size());
    if (buffer_.capacity() > kKeptBuffer) buffer_.shrink_to_fit();
    do {
      auto [ec, n] = co_await ws_.async_read_some(buffer_, kReadChunk, kTuple);
      if (ec) co_return Error{markLost(readFailure(ec))};
      if (buffer_.size() > timings_.maxMessage) {
        // Kept apart from the co_return: g++ 12 mishandles a co_await inside its operand.
        std::string refused = co_await refuseOverlong();
        co_return Error{refused};
      }
    } while (!ws_.is_message_done());
    auto data = buffer_.cdata();
    co_return std::string_view(static_cast<const char*>(data.data()), data.size());
  }

  bool messageFramed() const override { return true; }

  void requestWritten() override {
    if (!lost()) keepAliveTimer_.expires_after(timings_.keepAlive);
  }

 protected:
  awaitable<Result<void>> writeNow(std::string_view text) override {
    auto self = shared_from_this();
    std::string timedOut = "websocket: write timed out after " + durationText(timings_.write);
    StepDeadline deadline(executor(), timings_.write, [this, timedOut] { fail(timedOut); });
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), kTuple);
    if (deadline.expired()) co_return Error{timedOut};
    if (ec) co_return Error{"websocket: write: " + errorText(ec)};
    co_return Result<void>{};
  }

  void closeNow() override {
    error_code ignored;
    socket().close(ignored);
    keepAliveTimer_.cancel();
    pongTimer_.cancel();
    closeTimer_.cancel();
  }

 private:
  std::string readFailure(const error_code& ec) {
    if (ec == websocket::error::closed) return closeText(ws_.reason());
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
      return "websocket: close 1006 (abnormal closure): unexpected EOF";
    }
    return "websocket: read: " + errorText(ec);
  }

  void onControl(websocket::frame_type kind) {
    if (kind == websocket::frame_type::pong) {
      pongPending_ = false;
      pongTimer_.cancel();
    } else if (kind == websocket::frame_type::close) {
      std::string text = markLost(closeText(ws_.reason()));
      // Beast echoes the close and then waits for the node to end the connection.
      closeTimer_.expires_after(timings_.closeWrite);
      closeTimer_.async_wait([weak = weak_from_this(), text](const error_code& ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->fail(text);
      });
    }
    // A ping is answered by Beast with a pong carrying the same payload.
  }

  // Sends close 1009 (bounded) and ends the stream.
  awaitable<std::string> refuseOverlong() {
    std::string text = markLost("websocket: read limit exceeded");
    {
      StepDeadline deadline(executor(), timings_.closeWrite, [this, text] { fail(text); });
      co_await ws_.async_close(websocket::close_reason(websocket::close_code::too_big), kTuple);
    }
    fail(text);
    co_return text;
  }

  static awaitable<void> keepAlive(std::shared_ptr<WebSocketLink> self) {
    self->keepAliveTimer_.expires_after(self->timings_.keepAlive);
    for (;;) {
      auto [ec] = co_await self->keepAliveTimer_.async_wait(kTuple);
      if (self->lost()) co_return;
      if (ec) continue;  // restarted by a request written
      if (!co_await self->ping()) co_return;
      self->keepAliveTimer_.expires_after(self->timings_.keepAlive);
    }
  }

  awaitable<bool> ping() {
    if (!co_await acquireWrite()) co_return false;
    std::string timedOut =
        "websocket: ping write timed out after " + durationText(timings_.pingWrite);
    error_code ec;
    bool expired = false;
    {
      StepDeadline deadline(executor(), timings_.pingWrite, [this, timedOut] { fail(timedOut); });
      std::tie(ec) = co_await ws_.async_ping(websocket::ping_data{}, kTuple);
      expired = deadline.expired();
    }
    releaseWrite();
    if (expired) co_return false;
    if (ec) {
      fail("websocket: ping: " + errorText(ec));
      co_return false;
    }
    if (!pongPending_) {
      pongPending_ = true;
      pongTimer_.expires_after(timings_.pongWait);
      std::string missing =
          "websocket: keep-alive ping not answered within " + durationText(timings_.pongWait);
      pongTimer_.async_wait([weak = weak_from_this(), missing](const error_code& ec) {
        if (ec) return;
        auto self = std::static_pointer_cast<WebSocketLink>(weak.lock());
        if (self && self->pongPending_) self->fail(missing);
      });
    }
    co_return true;
  }

  websocket::stream<Next> ws_;
  StreamTimings timings_;
  std::shared_ptr<void> keep_;  // what the stream needs to outlive the dialer (the TLS context)
  beast::flat_buffer buffer_;
  asio::steady_timer keepAliveTimer_;
  asio::steady_timer pongTimer_;
  asio::steady_timer closeTimer_;
  bool pongPending_ = false;
};

using PlainLink = WebSocketLink<tcp::socket>;
using TlsLink = WebSocketLink<ssl::stream<tcp::socket>>;

// User information as it travels in the handshake's Basic authorization: percent-escaped, with
// only unreserved characters and the sub-delimiters left as they are.
std::string escapeUserinfo(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+,;=").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      appendPercentEscaped(out, c);
    }
  }
  return out;
}

std::string endpointText(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The first value of each header, compared without regard to case.
bool upgradeConfirmed(const websocket::response_type& response) {
  auto first = [&](http::field name) -> std::string_view {
    auto it = response.find(name);
    if (it == response.end()) return {};
    return trimmed(std::string_view(it->value().data(), it->value().size()));
  };
  return beast::iequals(first(http::field::upgrade), "websocket") &&
         beast::iequals(first(http::field::connection), "upgrade");
}

// The reason phrase is the node's (or a proxy's) text: cut like every text a peer controls.
std::string statusText(const websocket::response_type& response) {
  std::string text = std::to_string(response.result_int());
  if (!response.reason().empty()) text += " " + std::string(response.reason());
  return shortened(text, kShownPeerText);
}

Result<std::shared_ptr<ssl::context>> makeTlsContext(NetworkContext& net) {
  try {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                         ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                         ssl::context::no_tlsv1_1);
    // The same trusted roots as the HTTP client, read once for the context.
    X509_STORE* roots = net.trustedRoots();
    if (roots == nullptr) return Error{"tls: no trusted roots could be read"};
    SSL_CTX_set1_cert_store(context->native_handle(), roots);
    context->set_verify_mode(ssl::verify_peer);
    return context;
  } catch (const std::exception& e) {
    return Error{std::string("tls: ") + e.what()};
  }
}

class WebSocketDialer final : public StreamDialer {
 public:
  WebSocketDialer(NetworkContext& net, const Url& url, const StreamTimings& timings)
      : net_(net),
        url_(url),
        timings_(timings),
        tls_(url.scheme == "wss"),
        host_(url.hostname()),
        hostIsAddress_(isAddress(host_)),
        port_(static_cast<unsigned short>(url.effectivePort())),
        hostHeader_(url.hostPort()),
        target_(url.requestTarget()) {
    if (url.hasUser) {
      std::string credentials = escapeUserinfo(url.user);
      if (url.password) credentials += ":" + escapeUserinfo(*url.password);
      authorization_ = "Basic " + encodeBase64(credentials);
    }
  }

  awaitable<Result<std::shared_ptr<StreamLink>>> dial() override {
    auto ex = streamIoContext().get_executor();
    if (!tls_) {
      auto plain = co_await establish(std::make_shared<PlainLink>(ex, timings_, nullptr, ex));
      co_return plain;
    }
    if (!tlsContext_) {
      auto context = makeTlsContext(net_);
      if (!context) co_return Error{context.error()};
      tlsContext_ = *context;
    }
    auto tls =
        co_await establish(std::make_shared<TlsLink>(ex, timings_, tlsContext_, ex, *tlsContext_));
    co_return tls;
  }

 private:
  // Asks the proxy for a tunnel to the node with CONNECT; the stream then carries the node's
  // bytes as if connected directly.
  awaitable<Result<void>> openTunnel(tcp::socket& socket, const Url& proxy) {
    const std::string authority = url_.host + ":" + std::to_string(port_);
    std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
                          "\r\nUser-Agent: " + kHttpUserAgent + "\r\n";
    if (proxy.hasUser) {
      request += "Proxy-Authorization: Basic " +
                 encodeBase64(proxy.user + ":" + proxy.password.value_or("")) + "\r\n";
    }
    request += "\r\n";
    auto [wec, written] = co_await asio::async_write(socket, asio::buffer(request), kTuple);
    if (wec) co_return Error{"proxyconnect tcp: " + errorText(wec)};
    std::string answer;
    auto [rec, headerEnd] = co_await asio::async_read_until(
        socket, asio::dynamic_buffer(answer, 64 * 1024), "\r\n\r\n", kTuple);
    if (rec) co_return Error{"proxyconnect tcp: " + errorText(rec)};
    // "HTTP/1.1 200 Connection established": the status text follows the first blank.
    std::string statusLine = answer.substr(0, answer.find("\r\n"));
    auto blank = statusLine.find(' ');
    std::string status = blank == std::string::npos ? statusLine : statusLine.substr(blank + 1);
    if (status.rfind("200", 0) != 0) {
      co_return Error{"proxyconnect tcp: proxy answered " + shortened(status, kShownPeerText)};
    }
    co_return Result<void>{};
  }

  // Where the dial goes: the node itself, or the proxy chosen for it.
  struct Route {
    std::optional<Url> proxy;
    std::string host;
    unsigned short port = 0;
    std::string via;  // "proxyconnect tcp: " before a failure on the way to a proxy
  };

  // One text for every failed step: what the step was, then why.
  static Error stepFailed(std::string_view step, std::string_view why) {
    std::string text(step);
    text += why;
    return Error{std::move(text)};
  }

  // Proxy choice, as for HTTP requests: ws as http, wss as https.
  Result<Route> chooseRoute() const {
    Url asHttp = url_;
    asHttp.scheme = tls_ ? "https" : "http";
    auto choice = net_.proxies().proxyFor(asHttp);
    if (!choice) return Error{choice.error()};
    Route route;
    if (!choice->empty()) {
      auto parsed = parseUrl(*choice);
      if (!parsed) return stepFailed("proxyconnect tcp: ", parseErrorText(*choice, parsed.error()));
      if (parsed->scheme != "http") {
        return stepFailed("proxyconnect tcp: ",
                          "WebSocket endpoints are reached through http proxies only, not " +
                              quote(parsed->scheme));
      }
      route.proxy = std::move(*parsed);
    }
    route.host = route.proxy ? route.proxy->hostname() : host_;
    route.port = route.proxy ? static_cast<unsigned short>(route.proxy->effectivePort()) : port_;
    route.via = route.proxy ? "proxyconnect tcp: " : "";
    return route;
  }

  // Addresses: a literal as it stands, a name through the resolver within what is left of the
  // limit.
  awaitable<Result<std::vector<tcp::endpoint>>> resolve(
      const Route& route, std::chrono::steady_clock::time_point deadlineAt,
      const std::string& after) {
    std::vector<tcp::endpoint> endpoints;
    error_code notAnAddress;
    auto address = asio::ip::make_address(route.host, notAnAddress);
    if (!notAnAddress) {
      endpoints.emplace_back(address, route.port);
      co_return endpoints;
    }
    HostLookup found = co_await lookupHost(route.host, route.port, deadlineAt);
    const std::string step = route.via + "dial tcp: lookup " + route.host;
    if (found.timedOut) co_return stepFailed(step, ":" + after);
    if (!found.error.empty()) co_return stepFailed(step, ": " + found.error);
    co_return std::move(found.endpoints);
  }

  // Each address in turn; the last failure is the one reported.
  awaitable<Result<void>> connect(tcp::socket& socket, const std::vector<tcp::endpoint>& endpoints,
                                  const Route& route, const StepDeadline& deadline,
                                  const std::string& after) {
    std::string tried;
    error_code failure;
    for (const auto& endpoint : endpoints) {
      tried = endpointText(endpoint);
      error_code ignored;
      socket.close(ignored);
      auto [ec] = co_await socket.async_connect(endpoint, kTuple);
      if (deadline.expired())
        co_return stepFailed(route.via + "dial tcp " + tried + ": connect:", after);
      if (!ec) {
        socket.set_option(tcp::no_delay(true), ignored);
        co_return Result<void>{};
      }
      failure = ec;
    }
    co_return stepFailed(route.via + "dial tcp " + tried + ": connect: ", errorText(failure));
  }

  awaitable<Result<void>> handshakeTls(TlsLink& link, const StepDeadline& deadline,
                                       const std::string& after) {
    auto& stream = link.ws().next_layer();
    SSL* handle = stream.native_handle();
    if (auto named = expectNode(handle); !named) co_return Error{named.error()};
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, kTuple);
    if (deadline.expired()) co_return stepFailed("tls: handshake", after);
    if (ec) {
      long verified = SSL_get_verify_result(handle);
      if (verified != X509_V_OK)
        co_return stepFailed("tls: failed to verify certificate: ",
                             X509_verify_cert_error_string(verified));
      co_return stepFailed("tls: handshake: ", errorText(ec));
    }
    co_return Result<void>{};
  }

  template <class Link>
  awaitable<Result<void>> upgrade(Link& link, const StepDeadline& deadline,
                                  const std::string& after) {
    websocket::response_type response;
    link.ws().set_option(websocket::stream_base::decorator(
        [agent = std::string(kHttpUserAgent),
         authorization = authorization_](websocket::request_type& request) {
          request.set(http::field::connection, "Upgrade");
          request.set(http::field::user_agent, agent);
          if (!authorization.empty()) request.set(http::field::authorization, authorization);
        }));
    auto [ec] = co_await link.ws().async_handshake(response, hostHeader_, target_, kTuple);
    if (deadline.expired()) co_return stepFailed("websocket: handshake", after);
    if (ec == websocket::condition::handshake_failed || (!ec && !upgradeConfirmed(response))) {
      co_return stepFailed("websocket: bad handshake ",
                           "(HTTP status " + statusText(response) + ")");
    }
    if (ec) co_return stepFailed("websocket: handshake: ", errorText(ec));
    if (link.lost()) co_return stepFailed("websocket: handshake", after);
    co_return Result<void>{};
  }

  // Proxy choice, lookup, connect, tunnel, TLS and upgrade, all within one connect limit.
  template <class Link>
  awaitable<Result<std::shared_ptr<StreamLink>>> establish(std::shared_ptr<Link> link) {
    auto ex = streamIoContext().get_executor();
    const std::string after = " timed out after " + durationText(timings_.connect);
    const auto deadlineAt = std::chrono::steady_clock::now() + timings_.connect;
    StepDeadline deadline(ex, timings_.connect, [&link] { link->fail("timed out"); });

    Result<Route> route = chooseRoute();
    if (!route) co_return Error{route.error()};
    auto endpoints = co_await resolve(*route, deadlineAt, after);
    if (!endpoints) co_return Error{endpoints.error()};
    if (auto connected = co_await connect(link->socket(), *endpoints, *route, deadline, after);
        !connected)
      co_return Error{connected.error()};
    if (route->proxy) {
      auto tunnel = co_await openTunnel(link->socket(), *route->proxy);
      if (deadline.expired()) co_return stepFailed("proxyconnect tcp:", after);
      if (!tunnel) co_return Error{tunnel.error()};
    }
    if constexpr (std::is_same_v<Link, TlsLink>) {
      if (auto secured = co_await handshakeTls(*link, deadline, after); !secured)
        co_return Error{secured.error()};
    }
    if (auto upgraded = co_await upgrade(*link, deadline, after); !upgraded)
      co_return Error{upgraded.error()};
    link->begin();
    co_return std::shared_ptr<StreamLink>(std::move(link));
  }

  static bool isAddress(const std::string& host) {
    error_code notAnAddress;
    asio::ip::make_address(host, notAnAddress);
    return !notAnAddress;
  }

  // The certificate must name the node's host (a name, or an address when the host is one), and
  // a name goes out as the server name (an address never does). Without the check any
  // certificate from a trusted root would pass, so failing to set it fails the connection.
  Result<void> expectNode(SSL* handle) const {
    if (hostIsAddress_) {
      if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), host_.c_str()) != 1) {
        return Error{"tls: cannot check the certificate against the address " + quote(host_)};
      }
      return {};
    }
    if (SSL_set_tlsext_host_name(handle, host_.c_str()) != 1) {
      return Error{"tls: cannot send the server name " + quote(host_)};
    }
    if (SSL_set1_host(handle, host_.c_str()) != 1) {
      return Error{"tls: cannot check the certificate against the name " + quote(host_)};
    }
    return {};
  }

  NetworkContext& net_;
  Url url_;
  StreamTimings timings_;
  bool tls_;
  std::string host_;
  bool hostIsAddress_;
  unsigned short port_;
  std::string hostHeader_;
  std::string target_;
  std::string authorization_;
  std::shared_ptr<ssl::context> tlsContext_;
};

}  // namespace

Result<std::unique_ptr<RpcTransport>> openWebSocketTransport(NetworkContext& net, const Url& url,
                                                             const StreamTimings& timings) {
  return openStreamTransport(
      std::make_unique<WebSocketDialer>(net, url, timings), timings,
      "websocket: connect and handshake did not finish within " + durationText(timings.connect));
}

Result<std::unique_ptr<RpcTransport>> openWebSocketTransport(NetworkContext& net, const Url& url) {
  return openWebSocketTransport(net, url, StreamTimings{});
}

}  // namespace nodeagent
