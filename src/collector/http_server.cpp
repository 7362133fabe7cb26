/*
 * Accepts HTTP/1.x connections, plain or over TLS, on one or more addresses, reads requests one
 * after another on each connection, and passes them to a handler that answers through a callback.
 * A connection is a session on its own strand, kept alive by the shared pointers in its pending
 * callbacks. It cycles through wait, header, body, handler and write until either side ends it.
 * The server owns what the sessions share: limits, counters, the log throttle and the registry
 * that lets a stop find and count them. The order of calls is create, start, stop.
 */
#include "collector/http_server.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include "types/log.hpp"
#include "types/text.hpp"

namespace nodeagent::collector {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// What a closing connection may still send us after an error answer is read and dropped, so
// that closing with unread data (which resets the connection) does not destroy the answer
// before the client read it.
constexpr std::size_t kLingerBytes = 64 * 1024;
// Bounds each single read while lingering, set anew per read, and the whole closing exchange of a
// TLS connection.
constexpr std::chrono::seconds kLingerTime{1};
// The first read of a new connection, and of each request after a pause.
constexpr std::size_t kFirstRead = 512;

// Content-Length must match the last line of text: 20 characters and a line feed make 21.
constexpr std::string_view kTooManyConnections =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 21\r\n"
    "Retry-After: 5\r\n"
    "Connection: close\r\n"
    "\r\n"
    "too many connections\n";

// The steps of a connection, as error lines name them.
enum class Step { Accept, Handshake, Wait, Header, Body, Write, Count };

std::string_view stepName(Step step) {
  switch (step) {
    case Step::Accept: return "accept";
    case Step::Handshake: return "TLS handshake";
    case Step::Wait: return "wait for a request";
    case Step::Header: return "header read";
    case Step::Body: return "body read";
    case Step::Write: return "answer write";
    // Count is no step but their number: it sizes the throttle's table and must stay last.
    case Step::Count: break;
  }
  return "?";
}

// Errors of many clients would flood the log: at most one line per step every ten seconds, with
// the count of those left out since.
class LogThrottle {
 public:
  // Callable from any thread. For example, a first error is printed at once, five more of the same
  // step within ten seconds are only counted, and the next one after that prints with "(and 5 more
  // since the last line)". Left-out errors are reported only when a later one of that step gets
  // through.
  void note(Step step, std::string_view text) {
    const auto now = std::chrono::steady_clock::now();
    std::size_t dropped = 0;
    {
      std::lock_guard lock(mutex_);
      Entry& e = entries_[static_cast<std::size_t>(step)];
      // The flag is needed because a steady clock may start near zero: compared with a default
      // time point, a first error soon after boot would look like a repeat and be dropped.
      if (e.logged && now - e.last < std::chrono::seconds(10)) {
        ++e.dropped;
        return;
      }
      e.logged = true;
      e.last = now;
      dropped = e.dropped;
      e.dropped = 0;
    }
    // The line is built and written outside the lock, so that slow log output doesn't hold up
    // other threads noting errors.
    std::string line = "Connection error in ";
    line += stepName(step);
    line += ": ";
    line += text;
    if (dropped > 0) line += " (and " + std::to_string(dropped) + " more since the last line)";
    logLine(line);
  }

 private:
  struct Entry {
    bool logged = false;
    std::chrono::steady_clock::time_point last;
    std::size_t dropped = 0;
  };
  std::mutex mutex_;
  Entry entries_[static_cast<std::size_t>(Step::Count)];
};

// An error that is the client's ordinary way of leaving, not worth a line.
bool quietError(const error_code& ec) {
  // Aborted operations are here because closing our own socket ends its pending reads and writes
  // that way. Time limits running out are not in the list, so they are logged unless the caller
  // handles them first.
  return ec == asio::error::eof || ec == http::error::end_of_stream ||
         ec == http::error::partial_message || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::operation_aborted ||
         ec == asio::ssl::error::stream_truncated || ec == asio::error::not_connected;
}

std::string endpointText(const tcp::endpoint& ep) {
  const auto address = ep.address();
  std::string text = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return text + ":" + std::to_string(ep.port());
}

class ServerImpl;

// What the server needs of a session without knowing whether it is plain or TLS. The two close
// calls are made from the stopping thread, so implementations must move the work to the session's
// own strand.
class SessionBase : public std::enable_shared_from_this<SessionBase> {
 public:
  virtual ~SessionBase() = default;
  virtual void closeIfIdle() = 0;
  virtual void forceClose() = 0;
  // The session's own place in the server's registry, set by enroll and used by leave to erase it
  // without a search. A list keeps it valid while other sessions come and go.
  std::list<std::weak_ptr<SessionBase>>::iterator registration;
};

// The server proper. Handlers run on the threads of one event loop, so members used by sessions
// are constant, atomic or guarded by a mutex; the order of the members matters, since they are
// destroyed from the last to the first.
class ServerImpl final : public HttpServer {
 public:
  ServerImpl(ServerOptions options, Handler handler, Counters& counters)
      : options_(std::move(options)), handler_(std::move(handler)), counters_(counters) {}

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

  // Used by the sessions.
  const ServerOptions& options() const { return options_; }
  const Handler& handler() const { return handler_; }
  Counters& counters() { return counters_; }
  bool stopping() const { return stopping_.load(std::memory_order_acquire); }
  LogThrottle& throttle() { return throttle_; }
  // Takes BYTES from the bound on bodies being read, or takes nothing and returns false. The check
  // and the addition are one atomic step, retried when another thread changed the count in
  // between. With a bound of 100 and 80 taken, 30 is refused and 20 still fits. Each success must
  // be matched by one releaseBody of the same size.
  bool reserveBody(std::size_t bytes) {
    std::size_t current = bodiesInFlight_.load(std::memory_order_relaxed);
    do {
      // A failed exchange reloads current, so the bound is checked again against the new count on
      // each round.
      if (current + bytes > options_.maxBodiesInFlight) return false;
    } while (!bodiesInFlight_.compare_exchange_weak(current, current + bytes,
                                                    std::memory_order_relaxed));
    return true;
  }
  void releaseBody(std::size_t bytes) {
    bodiesInFlight_.fetch_sub(bytes, std::memory_order_relaxed);
  }
  // Must follow the session's construction and come before it can be destroyed, since its
  // destructor calls leave with the registration set here. The registry holds weak pointers, so
  // being listed doesn't keep a session alive.
  void enroll(const std::shared_ptr<SessionBase>& session) {
    std::lock_guard lock(registryMutex_);
    session->registration = sessions_.insert(sessions_.end(), session);
    ++openSessions_;
  }
  void leave(SessionBase& session) {
    {
      std::lock_guard lock(registryMutex_);
      sessions_.erase(session.registration);
      --openSessions_;
    }
    // Wakes a stop that waits for the open sessions to reach zero.
    sessionsChanged_.notify_all();
  }

 private:
  // One listening socket and the timer that delays its next accept after an error. Pending
  // callbacks refer to it by reference, so it lives behind a pointer that doesn't move when the
  // vector grows.
  struct Listener {
    tcp::acceptor acceptor;
    asio::steady_timer retry;
    explicit Listener(asio::io_context& ioc) : acceptor(ioc), retry(ioc) {}
  };

  void doAccept(Listener& listener);
  void onAccept(Listener& listener, const error_code& ec, tcp::socket socket);
  void refuse(tcp::socket& socket);
  std::vector<std::shared_ptr<SessionBase>> liveSessions();

  // Fixed from construction on, so sessions on any thread read it without a lock.
  const ServerOptions options_;
  const Handler handler_;
  Counters& counters_;
  LogThrottle throttle_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> bodiesInFlight_{0};

  // Guards the list and count of sessions below. A session's destructor takes it, so the last
  // pointer to a session must not be dropped while holding it.
  std::mutex registryMutex_;
  std::condition_variable sessionsChanged_;
  std::list<std::weak_ptr<SessionBase>> sessions_;
  std::size_t openSessions_ = 0;

  // Set when a certificate is configured; its presence is what makes new connections TLS sessions.
  std::optional<ssl::context> tls_;
  // Destroyed before the registry above: queued handlers hold sessions that leave it.
  asio::io_context ioc_;
  // Keeps the threads in the event loop while connections wait for answers from other threads
  // (the store's writer, the work queue): with no operation of its own pending, a loop without
  // this would end and an answer posted later would never be written.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning_;
  std::vector<std::unique_ptr<Listener>> acceptors_;
  std::vector<std::string> addresses_;
  std::uint16_t port_ = 0;
  std::vector<std::thread> threads_;
  // Held for the whole of a stop, so a second caller waits for the first to finish before it
  // returns.
  std::mutex stopMutex_;
  bool stopped_ = false;
};

// One connection. After run, its state is touched only on the strand of its stream, so the fields
// need no lock. One operation is started at a time, and each callback starts the next; when none
// is pending and no handler holds the callback for an answer, the last pointer goes and the
// destructor closes the books.
template <class Stream>
class Session final : public SessionBase {
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

 public:
  Session(ServerImpl& server, tcp::socket&& socket) requires(!kTls)
      : server_(server), stream_(std::move(socket)), buffer_(bufferLimit(server)) {
    // Counted from construction to destruction, not from accept to socket close: the connection
    // limit compares with this count, so a session still held by a handler takes up room even when
    // its socket is closed.
    server_.counters().connectionOpened();
  }
  Session(ServerImpl& server, tcp::socket&& socket, ssl::context& tls) requires(kTls)
      : server_(server), stream_(std::move(socket), tls), buffer_(bufferLimit(server)) {
    server_.counters().connectionOpened();
  }

  ~Session() override {
    // Gives back the body reservation of a request that never reached the handler, for instance
    // when the client left halfway through its body.
    if (reserved_ > 0) server_.releaseBody(reserved_);
    server_.counters().connectionClosed();
    server_.leave(*this);
  }

  // Enters the strand before the first step, as the caller is the accept callback and runs outside
  // it.
  void run() {
    asio::dispatch(stream_.get_executor(), [self = shared()] {
      if constexpr (kTls)
        self->doHandshake();
      else
        self->doWait();
    });
  }

  void closeIfIdle() override {
    asio::post(stream_.get_executor(), [self = shared()] {
      // A session reading, handling or writing is left to finish: its answer is then sent without
      // keep-alive, and the connection ends. The state is looked at on the strand, so it can't
      // change between the test and the close.
      if (self->state_ == State::Idle || self->state_ == State::Handshake) self->closeSocket();
    });
  }

  void forceClose() override {
    asio::post(stream_.get_executor(), [self = shared()] { self->closeSocket(); });
  }

 private:
  // Handling is the only state in which an answer is accepted. Handshake is also the initial value
  // for plain connections, until their first wait begins.
  enum class State { Handshake, Idle, Reading, Handling, Writing, Closing };

  static std::size_t bufferLimit(const ServerImpl& server) {
    // The whole header block must fit; the body passes through in pieces of this size.
    return server.options().maxHeader + 8 * 1024;
  }

  std::shared_ptr<Session> shared() {
    return std::static_pointer_cast<Session>(shared_from_this());
  }
  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }
  const ServerOptions& options() const { return server_.options(); }

  void fail(Step step, const error_code& ec) {
    if (!quietError(ec)) server_.throttle().note(step, ec.message());
    closeSocket();
  }

  // Ends the connection at once, from any state and also repeatedly. The Closing state makes an
  // answer that arrives later fall away, and the pending operation, if any, completes with an
  // error that releases its hold on the session.
  void closeSocket() {
    state_ = State::Closing;
    error_code ignored;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    lowest().close();
  }

  // TLS: the handshake, with its own time limit.
  void doHandshake() {
    state_ = State::Handshake;
    if constexpr (kTls) {
      lowest().expires_after(options().handshakeTimeout);
      stream_.async_handshake(ssl::stream_base::server,
                              beast::bind_front_handler(&Session::onHandshake, shared()));
    }
  }
  void onHandshake(const error_code& ec) {
    if (ec) return fail(Step::Handshake, ec);
    doWait();
  }

  // Waiting for the first bytes of a request: the idle time of a kept-alive connection (the
  // first request of a connection gets the read time limit instead).
  void doWait() {
    state_ = State::Idle;
    // Tested before the buffer, so that a pipelined request isn't started once the server is
    // stopping.
    if (server_.stopping()) return closeSocket();
    if (buffer_.size() > 0) return doReadHeader();  // a pipelined request is already here
    // An idle connection holds only the small buffer of its next first read.
    buffer_.shrink_to_fit();
    lowest().expires_after(firstRequest_ ? options().readTimeout : options().idleTimeout);
    stream_.async_read_some(buffer_.prepare(kFirstRead),
                            beast::bind_front_handler(&Session::onWait, shared()));
  }
  void onWait(const error_code& ec, std::size_t bytes) {
    if (ec) {
      // A client leaving, or an idle connection timing out, is the ordinary end.
      if (ec == beast::error::timeout && !firstRequest_) return closeSocket();
      return fail(Step::Wait, ec);
    }
    buffer_.commit(bytes);
    doReadHeader();
  }

  // Starts a request with a fresh parser, since a parser reads one message. Bytes that onWait
  // already put in the buffer are parsed first.
  void doReadHeader() {
    state_ = State::Reading;
    firstRequest_ = false;
    // Back to defaults, so that an error answer sent before this header is understood doesn't take
    // the method or version of the previous request on the connection.
    head_ = false;
    version_ = 11;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(options().maxHeader));
    parser_->body_limit(options().maxBody);
    lowest().expires_after(options().readTimeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            beast::bind_front_handler(&Session::onReadHeader, shared()));
  }
  void onReadHeader(const error_code& ec, std::size_t) {
    if (ec) return readFailed(Step::Header, ec);
    const auto& request = parser_->get();
    head_ = request.method() == http::verb::head;
    version_ = request.version();

    // Memory for the body, counted against the bound on all bodies being read.
    const auto length = parser_->content_length();
    // A chunked body doesn't tell its length, so the largest allowed is reserved. With a maxBody
    // of 1,000,000, a Content-Length of 2,000 reserves 2,000, a chunked body 1,000,000, and a
    // request without either nothing.
    const std::size_t need =
        length ? static_cast<std::size_t>(*length) : (parser_->chunked() ? options().maxBody : 0);
    if (need > 0) {
      // Refused before any "100 Continue" goes out, so a client that waits for it needn't send the
      // body. The connection can't be kept: the unread body would be taken for the next request.
      if (!server_.reserveBody(need))
        return answerAndClose(503, "too many request bodies in flight, try again later\n");
      reserved_ = need;
    }
    // No body follows, so there is nothing to wait for.
    if (parser_->is_done()) return dispatchRequest();
    if (beast::iequals(request[http::field::expect], "100-continue")) return doContinue();
    doReadBody();
  }

  void doContinue() {
    // Kept in a member because the write refers to it until onContinue runs.
    continue_.emplace(http::status::continue_, version_);
    lowest().expires_after(options().writeTimeout);
    http::async_write(stream_, *continue_,
                      beast::bind_front_handler(&Session::onContinue, shared()));
  }
  void onContinue(const error_code& ec, std::size_t) {
    continue_.reset();
    if (ec) return fail(Step::Write, ec);
    doReadBody();
  }

  void doReadBody() {
    lowest().expires_after(options().readTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&Session::onReadBody, shared()));
  }
  void onReadBody(const error_code& ec, std::size_t) {
    if (ec) return readFailed(Step::Body, ec);
    dispatchRequest();
  }

  // A request that could not be read: answer what can be answered, then close.
  void readFailed(Step step, const error_code& ec) {
    if (ec == http::error::body_limit) {
      server_.counters().rejected(Rejection::BodyTooLarge);
      return answerAndClose(
          413, "request body larger than " + std::to_string(options().maxBody) + " bytes\n");
    }
    if (ec == http::error::header_limit) {
      server_.throttle().note(step, ec.message());
      return answerAndClose(431, "request header block larger than " +
                                     std::to_string(options().maxHeader) + " bytes\n");
    }
    // Compares categories to catch every parse error at once; the ones that only mean the client
    // has gone are in the same category and are taken out by quietError.
    if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
        !quietError(ec)) {
      server_.throttle().note(step, ec.message());
      return answerAndClose(400, "bad request: " + ec.message() + "\n");
    }
    fail(step, ec);
  }

  // Hands the complete request over. The fields are copied and the body moved out, because the
  // parser that owns them is dropped before the handler runs.
  void dispatchRequest() {
    state_ = State::Handling;
    // The handler may take as long as it needs; the time limit starts again with the write of the
    // answer.
    lowest().expires_never();
    auto& request = parser_->get();
    HttpRequest out;
    out.method = std::string(request.method_string());
    out.head = head_;
    out.target = std::string(request.target());
    out.authorization = std::string(request[http::field::authorization]);
    out.host = std::string(request[http::field::host]);
    out.origin = std::string(request[http::field::origin]);
    out.fetchSite = std::string(request["Sec-Fetch-Site"]);
    out.body = std::move(request.body());
    keepAlive_ = request.keep_alive();
    parser_.reset();
    // The reservation covers bodies being read only; from here on the handler owns the body and it
    // no longer counts against the bound.
    if (reserved_ > 0) {
      server_.releaseBody(reserved_);
      reserved_ = 0;
    }
    auto self = shared();
    // The callback may be called from any thread, now or later: the answer is posted to the
    // strand, and the pointer it holds keeps the session alive until then.
    server_.handler()(std::move(out), [self](HttpResponse response) {
      asio::post(self->stream_.get_executor(),
                 [self, r = std::move(response)]() mutable { self->answer(std::move(r), false); });
    });
  }

  void answerAndClose(unsigned status, std::string text) {
    HttpResponse r;
    r.status = status;
    r.body = std::move(text);
    // An error can arise while reading, and answer ignores anything outside Handling, so the state
    // is set first.
    state_ = State::Handling;
    answer(std::move(r), true);
  }

  // Chooses one of three ways to write: pieces as chunks, a header alone for HEAD, or header and
  // body together. Each ends in onWrite, which decides with keepAlive whether to wait for another
  // request or close.
  void answer(HttpResponse r, bool closeAfter) {
    if (state_ != State::Handling) return;  // a second answer, or the connection is gone
    state_ = State::Writing;
    closeAfter_ = closeAfter;
    // All three must agree: the client's wish, no error answer, and a server that isn't stopping.
    // The value is passed along to onWrite, so that what the header promised is also what happens.
    const bool keepAlive = keepAlive_ && !closeAfter && !server_.stopping();
    const unsigned version = version_ == 10 ? 10 : 11;
    auto fill = [&](auto& message) {
      message.result(static_cast<http::status>(r.status));
      message.version(version);
      message.set(http::field::server, "node-collector");
      message.set(http::field::content_type, r.contentType);
      for (auto& [name, value] : r.headers) message.set(name, value);
      message.keep_alive(keepAlive);
    };
    lowest().expires_after(options().writeTimeout);
    if (r.pieces) {
      if (version == 11) return answerInPieces(std::move(r.pieces), fill, keepAlive);
      while (r.pieces(r.body)) {  // no chunks in HTTP/1.0: the whole body at once
      }
    }
    if (head_) {
      headResponse_.emplace();
      fill(*headResponse_);
      // A HEAD answer states the length the body would have had, without sending it.
      headResponse_->content_length(r.body.size());
      http::async_write(stream_, *headResponse_,
                        beast::bind_front_handler(&Session::onWrite, shared(), keepAlive));
      return;
    }
    response_.emplace();
    fill(*response_);
    response_->body() = std::move(r.body);
    response_->prepare_payload();
    http::async_write(stream_, *response_,
                      beast::bind_front_handler(&Session::onWrite, shared(), keepAlive));
  }

  // The header, then each piece as one chunk as it is written, then the last chunk.
  template <class Fill>
  void answerInPieces(std::function<bool(std::string&)> pieces, Fill& fill, bool keepAlive) {
    pieces_ = std::move(pieces);
    headResponse_.emplace();
    fill(*headResponse_);
    headResponse_->chunked(true);
    headSerializer_.emplace(*headResponse_);
    http::async_write_header(stream_, *headSerializer_,
                             beast::bind_front_handler(&Session::onPiece, shared(), keepAlive));
  }
  void onPiece(bool keepAlive, const error_code& ec, std::size_t bytes) {
    // For HEAD the header was the whole answer, so no piece is ever produced.
    if (ec || head_) return onWrite(keepAlive, ec, bytes);
    piece_.clear();
    // A chunk of size zero would end the body in HTTP's chunked coding, so empty pieces are
    // skipped while more follow.
    bool more = true;
    while (more && piece_.empty()) more = pieces_(piece_);
    if (!more) pieces_ = nullptr;  // the fleet it was written from is let go now
    // The last call added nothing: only the closing chunk is left to send.
    if (piece_.empty())
      return asio::async_write(stream_, http::make_chunk_last(),
                               beast::bind_front_handler(&Session::onWrite, shared(), keepAlive));
    if (more)
      return asio::async_write(stream_, http::make_chunk(asio::buffer(piece_)),
                               beast::bind_front_handler(&Session::onPiece, shared(), keepAlive));
    asio::async_write(
        stream_,
        beast::buffers_cat(http::make_chunk(asio::buffer(piece_)), http::make_chunk_last()),
        beast::bind_front_handler(&Session::onWrite, shared(), keepAlive));
  }

  void onWrite(bool keepAlive, const error_code& ec, std::size_t) {
    // The write is over, so what it referred to can go. The serializer refers to the header
    // message and is dropped before it.
    response_.reset();
    headSerializer_.reset();
    headResponse_.reset();
    pieces_ = nullptr;
    // Swapping gives the memory back, where clear would keep a piece's worth of it for as long as
    // the connection stays idle.
    std::string().swap(piece_);
    if (ec) return fail(Step::Write, ec);
    if (keepAlive) return doWait();
    doClose();
  }

  // The end of a connection after its last answer.
  void doClose() {
    state_ = State::Closing;
    if constexpr (kTls) {
      lowest().expires_after(kLingerTime);
      stream_.async_shutdown([self = shared()](const error_code&) { self->closeSocket(); });
    } else {
      // Only our sending side is shut: the client sees the end of the answer while we can still
      // read from it.
      error_code ignored;
      lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
      if (!closeAfter_) return closeSocket();
      // After an error answer the client may still be sending what we did not read.
      lingered_ = 0;
      doLinger();
    }
  }
  void doLinger() {
    // Drops what was read, so the buffer doesn't fill up however much is discarded.
    buffer_.consume(buffer_.size());
    lowest().expires_after(kLingerTime);
    stream_.async_read_some(buffer_.prepare(std::min<std::size_t>(buffer_.max_size(), 4096)),
                            beast::bind_front_handler(&Session::onLinger, shared()));
  }
  void onLinger(const error_code& ec, std::size_t bytes) {
    lingered_ += bytes;
    // Ends at the client's close, at the time limit, or at the byte limit: 16 full reads of 4096
    // bytes make 64 KiB.
    if (ec || lingered_ >= kLingerBytes) return closeSocket();
    buffer_.commit(bytes);
    doLinger();
  }

  ServerImpl& server_;
  Stream stream_;
  // Keeps bytes read beyond the current request, which is how doWait finds a pipelined one.
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::string_body>> response_;
  std::optional<http::response<http::empty_body>> headResponse_;
  std::optional<http::response_serializer<http::empty_body>> headSerializer_;
  std::function<bool(std::string&)> pieces_;
  std::string piece_;
  std::optional<http::response<http::empty_body>> continue_;
  // What this session holds of the server's body bound; zero when nothing must be given back.
  std::size_t reserved_ = 0;
  std::size_t lingered_ = 0;
  unsigned version_ = 11;
  State state_ = State::Handshake;
  bool firstRequest_ = true;
  bool head_ = false;
  bool keepAlive_ = true;
  // True only after an error answer, where unread input may remain and a plain connection lingers
  // before it closes.
  bool closeAfter_ = false;
};

using PlainSession = Session<beast::tcp_stream>;
using TlsSession = Session<beast::ssl_stream<beast::tcp_stream>>;

// An empty certificate path means plain HTTP and leaves the context unset. The key is checked
// against the certificate here, so that a mismatch fails at creation and not at each handshake.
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
      // A resolver can return the same address more than once; binding it twice would fail with an
      // address in use.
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
    // Without this, the IPv6 wildcard can claim IPv4 as well and collide with the IPv4 wildcard
    // bound just before.
    if (!ec && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      const bool missingFamily =
          ec == asio::error::address_family_not_supported ||
          ec == boost::system::errc::make_error_code(boost::system::errc::address_not_available);
      // The listener made for this round is dropped, which closes its socket.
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

// The accepts are started before the threads, so the loop has work from its first moment. At least
// one thread runs, even when the options say zero.
void ServerImpl::start() {
  for (auto& listener : acceptors_) doAccept(*listener);
  keepRunning_.emplace(ioc_.get_executor());
  const unsigned n = std::max(1u, options_.threads);
  for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { ioc_.run(); });
}

// Keeps one accept pending per listener; onAccept starts the next one, directly or after a pause.
void ServerImpl::doAccept(Listener& listener) {
  // Each connection gets a strand of its own: its handlers never run at once.
  listener.acceptor.async_accept(asio::make_strand(ioc_),
                                 [this, &listener](const error_code& ec, tcp::socket socket) {
                                   onAccept(listener, ec, std::move(socket));
                                 });
}

void ServerImpl::refuse(tcp::socket& socket) {
  // Best effort and never waiting: the answer goes out only if the socket takes it at once.
  error_code ec;
  socket.non_blocking(true, ec);
  socket.write_some(asio::buffer(kTooManyConnections.data(), kTooManyConnections.size()), ec);
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

void ServerImpl::onAccept(Listener& listener, const error_code& ec, tcp::socket socket) {
  // Returning without a new accept is what ends the chain for this listener.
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
  if (static_cast<std::size_t>(counters_.openConnections()) >= options_.maxConnections) {
    counters_.connectionRefused();
    // A TLS client expects a handshake and couldn't read a plain text answer, so its socket is
    // just closed as it goes out of scope.
    if (!tls_) refuse(socket);
  } else {
    error_code ignored;
    // Sends small writes at once instead of holding them back to be joined with later ones.
    socket.set_option(tcp::no_delay(true), ignored);
    if (tls_) {
      auto session = std::make_shared<TlsSession>(*this, std::move(socket), *tls_);
      enroll(session);
      session->run();
    } else {
      auto session = std::make_shared<PlainSession>(*this, std::move(socket));
      enroll(session);
      session->run();
    }
  }
  doAccept(listener);
}

// Strong pointers to the sessions that still exist; one already in its destructor fails to lock
// and is left out. The mutex is released before the caller can drop these pointers, so a session
// ending with one of them can take it in leave.
std::vector<std::shared_ptr<SessionBase>> ServerImpl::liveSessions() {
  std::vector<std::shared_ptr<SessionBase>> live;
  std::lock_guard lock(registryMutex_);
  for (auto& weak : sessions_)
    if (auto s = weak.lock()) live.push_back(std::move(s));
  return live;
}

// Stops in stages: no new connections, idle ones closed, up to GRACE for requests under way, then
// the rest closed by force with two more seconds to end. Returns how many were still open when
// GRACE ran out, and 0 on repeated calls. It joins the event loop's threads, so it must not be
// called from one of them, which includes a handler called there.
std::size_t ServerImpl::stop(std::chrono::nanoseconds grace) {
  std::lock_guard stopLock(stopMutex_);
  if (stopped_) return 0;
  stopped_ = true;
  // Set before anything is closed, so that sessions finishing an answer meanwhile don't go back to
  // waiting for another request.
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
  // Without threads nobody would run the posted close and this would wait forever, as when a
  // server is destroyed without having been started. The wait also keeps the promise alive until
  // the callback has used it.
  if (!threads_.empty()) closed.get_future().wait();
  for (auto& session : liveSessions()) session->closeIfIdle();

  std::size_t forced = 0;
  {
    std::unique_lock lock(registryMutex_);
    // The wait releases the mutex, so that ending sessions can leave and wake it.
    sessionsChanged_.wait_for(lock, grace, [this] { return openSessions_ == 0; });
    forced = openSessions_;
  }
  if (forced > 0) {
    for (auto& session : liveSessions()) session->forceClose();
    std::unique_lock lock(registryMutex_);
    sessionsChanged_.wait_for(lock, std::chrono::seconds(2), [this] { return openSessions_ == 0; });
  }
  keepRunning_.reset();
  // Ends the loop even when sessions are still held somewhere, so the joins below don't depend on
  // them.
  ioc_.stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
  return forced;
}

}  // namespace

// Loads TLS before binding, so bad certificate files fail without a port being opened. The sockets
// already listen on return, but connections are accepted only after start. COUNTERS is kept by
// reference and must outlive the server.
Result<std::unique_ptr<HttpServer>> HttpServer::create(ServerOptions options, Handler handler,
                                                       Counters& counters) {
  auto server = std::make_unique<ServerImpl>(std::move(options), std::move(handler), counters);
  if (auto r = server->loadTls(); !r) return makeError(r.error());
  if (auto r = server->bind(); !r) return makeError(r.error());
  return std::unique_ptr<HttpServer>(std::move(server));
}

}  // namespace nodeagent::collector
