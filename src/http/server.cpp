#include "http/server.hpp"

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
#include <unordered_map>

#include "http/answer_budget.hpp"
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
constexpr std::chrono::seconds kLingerTime{1};
// The first read of a new connection, and of each request after a pause.
constexpr std::size_t kFirstRead = 512;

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
    case Step::Count: break;
  }
  return "?";
}

// The limits that refuse connections or requests, each with a log line of its own.
enum class Limit { Connections, ConnectionsPerClient, Bodies, BodiesPerClient, Count };

// Errors of many clients would flood the log: at most one line per step or limit every ten
// seconds, with the count of those left out since.
class LogThrottle {
 public:
  void note(Step step, std::string_view text) {
    std::string line = "Connection error in ";
    line += stepName(step);
    line += ": ";
    line += text;
    write(static_cast<std::size_t>(step), std::move(line));
  }
  void note(Limit limit, std::string line) {
    write(static_cast<std::size_t>(Step::Count) + static_cast<std::size_t>(limit), std::move(line));
  }

 private:
  void write(std::size_t key, std::string line) {
    const auto now = std::chrono::steady_clock::now();
    std::size_t dropped = 0;
    {
      std::lock_guard lock(mutex_);
      Entry& e = entries_[key];
      if (e.logged && now - e.last < std::chrono::seconds(10)) {
        ++e.dropped;
        return;
      }
      e.logged = true;
      e.last = now;
      dropped = e.dropped;
      e.dropped = 0;
    }
    if (dropped > 0) line += " (and " + std::to_string(dropped) + " more since the last line)";
    logLine(line);
  }

  struct Entry {
    bool logged = false;
    std::chrono::steady_clock::time_point last;
    std::size_t dropped = 0;
  };
  std::mutex mutex_;
  Entry entries_[static_cast<std::size_t>(Step::Count) + static_cast<std::size_t>(Limit::Count)];
};

// An error that is the client's ordinary way of leaving, not worth a line.
bool quietError(const error_code& ec) {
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

std::string mebibytes(std::size_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

class ServerImpl;

class SessionBase : public std::enable_shared_from_this<SessionBase> {
 public:
  virtual ~SessionBase() = default;
  virtual void closeIfIdle() = 0;
  virtual void forceClose() = 0;
  // Closes the connection if it is still idle: its slot goes to a new one.
  virtual void giveWay() = 0;
  std::list<std::weak_ptr<SessionBase>>::iterator registration;
  // Guarded by the server's slot mutex.
  std::list<std::weak_ptr<SessionBase>>::iterator idlePlace;
  std::list<std::weak_ptr<SessionBase>>::iterator idleOfClientPlace;
  std::string idleClient;  // whose per-client list holds it
  bool listedIdle = false;
};

class ServerImpl final : public HttpServer {
 public:
  ServerImpl(ServerOptions options, Admission admission, Handler handler, ServerCounters& counters)
      : options_(std::move(options)),
        admission_(std::move(admission)),
        handler_(std::move(handler)),
        counters_(counters),
        answers_({options_.maxAnswerBytes, std::min<std::size_t>(64 << 10, options_.maxAnswerBytes),
                  options_.maxAnswerBytes / 4},
                 [&counters](std::int64_t delta) { counters.answerBytes(delta); }) {}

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
  const Admission& admission() const { return admission_; }
  const Handler& handler() const { return handler_; }
  ServerCounters& counters() { return counters_; }
  AnswerBudget& answers() { return answers_; }
  bool stopping() const { return stopping_.load(std::memory_order_acquire); }
  LogThrottle& throttle() { return throttle_; }

  // Memory for a body of BYTES from CLIENT: nothing when taken, else the refusal.
  std::optional<HttpResponse> reserveBody(const std::string& client, std::size_t bytes);
  void releaseBody(const std::string& client, std::size_t bytes);

  void enroll(const std::shared_ptr<SessionBase>& session) {
    std::lock_guard lock(registryMutex_);
    session->registration = sessions_.insert(sessions_.end(), session);
    ++openSessions_;
  }
  void leave(SessionBase& session, const std::string& client) {
    {
      std::lock_guard lock(slotMutex_);
      unlistIdle(session, client);
      if (auto it = slotsPerClient_.find(client); it != slotsPerClient_.end() && --it->second == 0)
        slotsPerClient_.erase(it);
      --slotsOpen_;
    }
    {
      std::lock_guard lock(registryMutex_);
      sessions_.erase(session.registration);
      --openSessions_;
    }
    sessionsChanged_.notify_all();
  }
  // A connection waiting for a request (or its TLS handshake) may give way to a new one; the
  // one that waited longest goes first.
  void markIdle(const std::shared_ptr<SessionBase>& session, const std::string& client) {
    std::lock_guard lock(slotMutex_);
    if (session->listedIdle) return;
    session->idlePlace = idle_.insert(idle_.end(), session);
    auto& ofClient = idlePerClient_[client];
    session->idleOfClientPlace = ofClient.insert(ofClient.end(), session);
    session->idleClient = client;
    session->listedIdle = true;
  }
  void markBusy(SessionBase& session, const std::string& client) {
    std::lock_guard lock(slotMutex_);
    unlistIdle(session, client);
  }

 private:
  struct Listener {
    tcp::acceptor acceptor;
    asio::steady_timer retry;
    explicit Listener(asio::io_context& ioc) : acceptor(ioc), retry(ioc) {}
  };
  enum class Slot { Taken, TakenFromIdle, NoneLeft, NoneForClient };

  // With slotMutex_ held.
  void unlistIdle(SessionBase& session, const std::string& client) {
    if (!session.listedIdle) return;
    idle_.erase(session.idlePlace);
    if (auto it = idlePerClient_.find(client); it != idlePerClient_.end()) {
      it->second.erase(session.idleOfClientPlace);
      if (it->second.empty()) idlePerClient_.erase(it);
    }
    session.listedIdle = false;
  }
  // The connection idle longest, of CLIENT alone when given; with slotMutex_ held.
  std::shared_ptr<SessionBase> takeIdle(const std::string* client);

  void doAccept(Listener& listener);
  void onAccept(Listener& listener, const error_code& ec, tcp::socket socket);
  Slot takeSlot(const std::string& client);
  void refuse(tcp::socket& socket, Slot why, const std::string& client);
  std::vector<std::shared_ptr<SessionBase>> liveSessions();

  const ServerOptions options_;
  const Admission admission_;
  const Handler handler_;
  ServerCounters& counters_;
  AnswerBudget answers_;
  LogThrottle throttle_;
  std::atomic<bool> stopping_{false};

  std::mutex bodyMutex_;
  std::size_t bodiesInFlight_ = 0;
  std::unordered_map<std::string, std::size_t> bodiesPerClient_;

  std::mutex slotMutex_;
  std::size_t slotsOpen_ = 0;
  std::unordered_map<std::string, std::size_t> slotsPerClient_;
  std::list<std::weak_ptr<SessionBase>> idle_;  // longest idle first
  std::unordered_map<std::string, std::list<std::weak_ptr<SessionBase>>> idlePerClient_;

  std::mutex registryMutex_;
  std::condition_variable sessionsChanged_;
  std::list<std::weak_ptr<SessionBase>> sessions_;
  std::size_t openSessions_ = 0;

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
  std::mutex stopMutex_;
  bool stopped_ = false;
};

template <class Stream>
class Session final : public SessionBase {
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

 public:
  Session(ServerImpl& server, tcp::socket&& socket, std::string client) requires(!kTls)
      : server_(server),
        stream_(std::move(socket)),
        buffer_(bufferLimit(server)),
        roomTimer_(stream_.get_executor()),
        client_(std::move(client)) {
    server_.counters().connectionOpened();
  }
  Session(ServerImpl& server, tcp::socket&& socket, ssl::context& tls,
          std::string client) requires(kTls)
      : server_(server),
        stream_(std::move(socket), tls),
        buffer_(bufferLimit(server)),
        roomTimer_(stream_.get_executor()),
        client_(std::move(client)) {
    server_.counters().connectionOpened();
  }

  ~Session() override {
    if (reserved_ > 0) server_.releaseBody(client_, reserved_);
    if (room_ > 0) server_.answers().give(room_);
    server_.counters().connectionClosed();
    server_.leave(*this, client_);
  }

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
      if (self->state_ == State::Idle || self->state_ == State::Handshake) self->closeSocket();
    });
  }

  void forceClose() override {
    asio::post(stream_.get_executor(), [self = shared()] { self->closeSocket(); });
  }

  void giveWay() override {
    asio::post(stream_.get_executor(), [self = shared()] {
      if (self->state_ != State::Idle && self->state_ != State::Handshake) return;
      self->server_.counters().idleClosed();
      self->closeSocket();
    });
  }

 private:
  enum class State { Handshake, Idle, Reading, Admitting, Handling, Writing, Closing };

  static std::size_t bufferLimit(const ServerImpl& server) {
    // The whole header block must fit; the body passes through in pieces of this size.
    return server.options().maxHeader + 8 * 1024;
  }

  std::shared_ptr<Session> shared() {
    return std::static_pointer_cast<Session>(shared_from_this());
  }
  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }
  const ServerOptions& options() const { return server_.options(); }

  void becomeIdle(State state) {
    state_ = state;
    server_.markIdle(shared_from_this(), client_);
  }
  void becomeBusy(State state) {
    state_ = state;
    server_.markBusy(*this, client_);
  }

  void fail(Step step, const error_code& ec) {
    if (step == Step::Write && ec == beast::error::timeout) server_.counters().answerDropped();
    if (!quietError(ec)) server_.throttle().note(step, ec.message());
    closeSocket();
  }

  void closeSocket() {
    if (state_ != State::Closing) becomeBusy(State::Closing);
    roomTimer_.cancel();
    // A place in the answer budget's queue is left; room given meanwhile comes back with its
    // wake, and the destructor returns it.
    if (waiter_ && server_.answers().withdraw(waiter_)) waiter_.reset();
    error_code ignored;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    lowest().close();
  }

  // TLS: the handshake, with its own time limit; the connection may give way meanwhile.
  void doHandshake() {
    becomeIdle(State::Handshake);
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
    if (server_.stopping()) return closeSocket();
    if (buffer_.size() > 0) return doReadHeader();  // a pipelined request is already here
    becomeIdle(State::Idle);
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

  void doReadHeader() {
    becomeBusy(State::Reading);
    firstRequest_ = false;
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
    keepAlive_ = request.keep_alive();
    doAdmit();
  }

  // Admission: whether the request may go on (credentials, the site it comes from) before
  // anything is reserved or read for its body; decided within the read time limit.
  void doAdmit() {
    state_ = State::Admitting;
    lowest().expires_never();
    const auto& request = parser_->get();
    HttpRequest& r = request_;
    r = HttpRequest{};
    r.method = std::string(request.method_string());
    r.head = head_;
    r.target = std::string(request.target());
    r.authorization = std::string(request[http::field::authorization]);
    r.host = std::string(request[http::field::host]);
    r.origin = std::string(request[http::field::origin]);
    r.fetchSite = std::string(request["Sec-Fetch-Site"]);
    r.client = client_;
    const auto deadline = std::chrono::steady_clock::now() + options().readTimeout;
    server_.admission()(r, deadline, [self = shared()](std::optional<HttpResponse> refusal) {
      asio::post(self->stream_.get_executor(),
                 [self, r = std::move(refusal)]() mutable { self->onAdmit(std::move(r)); });
    });
  }
  void onAdmit(std::optional<HttpResponse> refusal) {
    if (state_ != State::Admitting) return;  // closed meanwhile
    if (refusal) {
      // A body announced is never read: the connection ends after the answer.
      state_ = State::Handling;
      return answer(std::move(*refusal), !parser_->is_done());
    }
    // Memory for the body, counted against the bounds on all bodies being read and on those
    // of this client.
    const auto length = parser_->content_length();
    const std::size_t need =
        length ? static_cast<std::size_t>(*length) : (parser_->chunked() ? options().maxBody : 0);
    if (need > 0) {
      if (auto refused = server_.reserveBody(client_, need)) {
        state_ = State::Handling;
        return answer(std::move(*refused), true);
      }
      reserved_ = need;
    }
    state_ = State::Reading;
    if (parser_->is_done()) return dispatchRequest();
    if (beast::iequals(parser_->get()[http::field::expect], "100-continue")) return doContinue();
    doReadBody();
  }

  void doContinue() {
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
      server_.counters().bodyTooLarge();
      return answerAndClose(
          413, "request body larger than " + std::to_string(options().maxBody) + " bytes\n");
    }
    if (ec == http::error::header_limit) {
      server_.throttle().note(step, ec.message());
      return answerAndClose(431, "request header block larger than " +
                                     std::to_string(options().maxHeader) + " bytes\n");
    }
    if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
        !quietError(ec)) {
      server_.throttle().note(step, ec.message());
      return answerAndClose(400, "bad request: " + ec.message() + "\n");
    }
    fail(step, ec);
  }

  void dispatchRequest() {
    state_ = State::Handling;
    lowest().expires_never();
    HttpRequest out = std::move(request_);
    out.body = std::move(parser_->get().body());
    parser_.reset();
    if (reserved_ > 0) {
      server_.releaseBody(client_, reserved_);
      reserved_ = 0;
    }
    auto self = shared();
    server_.handler()(std::move(out), [self](HttpResponse response) {
      asio::post(self->stream_.get_executor(),
                 [self, r = std::move(response)]() mutable { self->answer(std::move(r), false); });
    });
  }

  void answerAndClose(unsigned status, std::string text) {
    HttpResponse r;
    r.status = status;
    r.body = std::move(text);
    state_ = State::Handling;
    answer(std::move(r), true);
  }

  // The answer: first its room in the answer budget (waiting for it within the write limit),
  // then its header and body, or its header and pieces.
  void answer(HttpResponse r, bool closeAfter) {
    if (state_ != State::Handling) return;  // a second answer, or the connection is gone
    state_ = State::Writing;
    closeAfter_ = closeAfter;
    // HTTP/1.0 has no chunks: a body written in pieces ends with the connection.
    const bool closeDelimited = r.pieces && version_ == 10;
    keepAliveAfter_ = keepAlive_ && !closeAfter && !closeDelimited && !server_.stopping();
    writeDeadline_ = std::chrono::steady_clock::now() + options().writeTimeout;
    const std::size_t need = server_.answers().cost(head_      ? 0
                                                    : r.pieces ? 2 * r.pieceBytes
                                                               : r.body.size());
    pending_ = std::move(r);
    if (need == 0) return doWriteAnswer();
    auto wake = [self = shared(), need] {
      asio::post(self->stream_.get_executor(), [self, need] { self->onRoom(need); });
    };
    if (server_.answers().take(need, waiter_, std::move(wake))) {
      room_ = need;
      return doWriteAnswer();
    }
    roomTimer_.expires_at(writeDeadline_);
    roomTimer_.async_wait(beast::bind_front_handler(&Session::onRoomTimeout, shared()));
  }
  void onRoom(std::size_t granted) {
    waiter_.reset();
    room_ += granted;
    if (state_ != State::Writing) return;  // gone meanwhile: the destructor gives it back
    roomTimer_.cancel();
    doWriteAnswer();
  }
  void onRoomTimeout(const error_code& ec) {
    if (ec || !waiter_ || state_ != State::Writing) return;
    // Given meanwhile: the wake on its way writes the answer.
    if (!server_.answers().withdraw(waiter_)) return;
    waiter_.reset();
    server_.counters().answerDropped();
    server_.throttle().note(Step::Write, "no room for the answer within the write time limit");
    closeSocket();
  }

  void doWriteAnswer() {
    HttpResponse& r = pending_;
    const unsigned version = version_ == 10 ? 10 : 11;
    auto fill = [&](auto& message) {
      message.result(static_cast<http::status>(r.status));
      message.version(version);
      message.set(http::field::server, "node-collector");
      message.set(http::field::content_type, r.contentType);
      for (auto& [name, value] : r.headers) message.set(name, value);
      message.keep_alive(keepAliveAfter_);
      if (!keepAliveAfter_) message.set(http::field::connection, "close");
    };
    lowest().expires_at(writeDeadline_);
    if (r.pieces) return answerInPieces(std::move(r.pieces), fill, version == 11);
    if (head_) {
      headResponse_.emplace();
      fill(*headResponse_);
      headResponse_->content_length(r.body.size());
      http::async_write(stream_, *headResponse_,
                        beast::bind_front_handler(&Session::onWrite, shared()));
      return;
    }
    response_.emplace();
    fill(*response_);
    response_->body() = std::move(r.body);
    response_->prepare_payload();
    http::async_write(stream_, *response_, beast::bind_front_handler(&Session::onWrite, shared()));
  }

  // The header, then each piece as it is written: in HTTP/1.1 one chunk each and the last chunk
  // after them, in HTTP/1.0 the bytes as they are, ended by the end of the connection.
  template <class Fill>
  void answerInPieces(std::function<bool(std::string&)> pieces, Fill& fill, bool chunked) {
    pieces_ = std::move(pieces);
    chunked_ = chunked;
    headResponse_.emplace();
    fill(*headResponse_);
    if (chunked_) headResponse_->chunked(true);
    headSerializer_.emplace(*headResponse_);
    http::async_write_header(stream_, *headSerializer_,
                             beast::bind_front_handler(&Session::onPiece, shared()));
  }
  void onPiece(const error_code& ec, std::size_t bytes) {
    if (ec || head_) return onWrite(ec, bytes);
    piece_.clear();
    bool more = true;
    while (more && piece_.empty()) more = pieces_(piece_);
    if (!more) pieces_ = nullptr;  // the fleet it was written from is let go now
    auto next = beast::bind_front_handler(more ? &Session::onPiece : &Session::onWrite, shared());
    if (!chunked_) {
      if (piece_.empty()) return onWrite({}, 0);
      return asio::async_write(stream_, asio::buffer(piece_), std::move(next));
    }
    if (piece_.empty()) return asio::async_write(stream_, http::make_chunk_last(), std::move(next));
    if (more)
      return asio::async_write(stream_, http::make_chunk(asio::buffer(piece_)), std::move(next));
    asio::async_write(
        stream_,
        beast::buffers_cat(http::make_chunk(asio::buffer(piece_)), http::make_chunk_last()),
        std::move(next));
  }

  void onWrite(const error_code& ec, std::size_t) {
    response_.reset();
    headSerializer_.reset();
    headResponse_.reset();
    pieces_ = nullptr;
    pending_ = HttpResponse{};
    std::string().swap(piece_);
    if (room_ > 0) {
      server_.answers().give(room_);
      room_ = 0;
    }
    if (ec) return fail(Step::Write, ec);
    if (keepAliveAfter_) return doWait();
    doClose();
  }

  // The end of a connection after its last answer.
  void doClose() {
    becomeBusy(State::Closing);
    if constexpr (kTls) {
      lowest().expires_after(kLingerTime);
      stream_.async_shutdown([self = shared()](const error_code&) { self->closeSocket(); });
    } else {
      error_code ignored;
      lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
      if (!closeAfter_) return closeSocket();
      // After an error answer the client may still be sending what we did not read.
      lingered_ = 0;
      doLinger();
    }
  }
  void doLinger() {
    buffer_.consume(buffer_.size());
    lowest().expires_after(kLingerTime);
    stream_.async_read_some(buffer_.prepare(std::min<std::size_t>(buffer_.max_size(), 4096)),
                            beast::bind_front_handler(&Session::onLinger, shared()));
  }
  void onLinger(const error_code& ec, std::size_t bytes) {
    lingered_ += bytes;
    if (ec || lingered_ >= kLingerBytes) return closeSocket();
    buffer_.commit(bytes);
    doLinger();
  }

  ServerImpl& server_;
  Stream stream_;
  beast::flat_buffer buffer_;
  asio::steady_timer roomTimer_;
  const std::string client_;
  std::optional<http::request_parser<http::string_body>> parser_;
  HttpRequest request_;   // the admitted request, until its body is read
  HttpResponse pending_;  // the answer, until it is written
  std::optional<http::response<http::string_body>> response_;
  std::optional<http::response<http::empty_body>> headResponse_;
  std::optional<http::response_serializer<http::empty_body>> headSerializer_;
  std::function<bool(std::string&)> pieces_;
  std::string piece_;
  std::optional<http::response<http::empty_body>> continue_;
  std::shared_ptr<AnswerBudget::Waiter> waiter_;
  std::chrono::steady_clock::time_point writeDeadline_;
  std::size_t reserved_ = 0;  // body memory
  std::size_t room_ = 0;      // answer budget
  std::size_t lingered_ = 0;
  unsigned version_ = 11;
  State state_ = State::Handshake;
  bool firstRequest_ = true;
  bool head_ = false;
  bool keepAlive_ = true;
  bool keepAliveAfter_ = true;
  bool closeAfter_ = false;
  bool chunked_ = true;
};

using PlainSession = Session<beast::tcp_stream>;
using TlsSession = Session<beast::ssl_stream<beast::tcp_stream>>;

std::optional<HttpResponse> ServerImpl::reserveBody(const std::string& client, std::size_t bytes) {
  // Room for the largest body and then some: an agent's small report is not refused while a
  // large body of its address is being read.
  const std::size_t share = std::max(options_.maxBodiesPerClient, 2 * options_.maxBody);
  std::optional<Limit> limit;
  {
    std::lock_guard lock(bodyMutex_);
    std::size_t& held = bodiesPerClient_[client];
    if (held + bytes > share)
      limit = Limit::BodiesPerClient;
    else if (bodiesInFlight_ + bytes > options_.maxBodiesInFlight)
      limit = Limit::Bodies;
    if (!limit) {
      held += bytes;
      bodiesInFlight_ += bytes;
    } else if (held == 0) {
      bodiesPerClient_.erase(client);
    }
  }
  if (!limit) return std::nullopt;
  HttpResponse r;
  r.status = 503;
  r.headers.emplace_back("Retry-After", "5");
  if (*limit == Limit::BodiesPerClient) {
    counters_.refused(ServerCounters::Refusal::BodiesPerAddress);
    throttle_.note(*limit, "Request refused: " + mebibytes(share) +
                               " of request bodies in flight from " + client + " (its share)");
    r.body = "too many request bodies in flight from this address, try again later\n";
  } else {
    counters_.refused(ServerCounters::Refusal::BodiesInFlight);
    throttle_.note(*limit, "Request refused: " + mebibytes(options_.maxBodiesInFlight) +
                               " of request bodies in flight");
    r.body = "too many request bodies in flight, try again later\n";
  }
  return r;
}

void ServerImpl::releaseBody(const std::string& client, std::size_t bytes) {
  std::lock_guard lock(bodyMutex_);
  bodiesInFlight_ -= std::min(bytes, bodiesInFlight_);
  const auto it = bodiesPerClient_.find(client);
  if (it == bodiesPerClient_.end()) return;
  it->second -= std::min(bytes, it->second);
  if (it->second == 0) bodiesPerClient_.erase(it);
}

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

std::shared_ptr<SessionBase> ServerImpl::takeIdle(const std::string* client) {
  std::list<std::weak_ptr<SessionBase>>* list = &idle_;
  if (client != nullptr) {
    const auto it = idlePerClient_.find(*client);
    if (it == idlePerClient_.end()) return nullptr;
    list = &it->second;
  }
  // An entry that no longer locks belongs to a session being destroyed: its own leave() unlists
  // it (erasing it here too would erase it twice).
  for (const auto& entry : *list) {
    if (auto session = entry.lock()) {
      // Its slot stays counted under its own client until it has closed.
      unlistIdle(*session, session->idleClient);
      return session;
    }
  }
  return nullptr;
}

ServerImpl::Slot ServerImpl::takeSlot(const std::string& client) {
  std::shared_ptr<SessionBase> givesWay;
  {
    std::lock_guard lock(slotMutex_);
    std::size_t& mine = slotsPerClient_[client];
    if (mine >= options_.maxConnectionsPerClient) {
      // The address's own connection idle longest gives way, as any does when all slots are
      // taken: a client behind one address (NAT, a proxy) that opens a new connection while its
      // old ones idle is not locked out until they time out.
      givesWay = takeIdle(&client);
      if (!givesWay) return Slot::NoneForClient;
    } else if (slotsOpen_ >= options_.maxConnections) {
      givesWay = takeIdle(nullptr);
      if (!givesWay) {
        if (mine == 0) slotsPerClient_.erase(client);
        return Slot::NoneLeft;
      }
    }
    ++mine;
    ++slotsOpen_;
  }
  if (!givesWay) return Slot::Taken;
  // Its slot is free once it closed, a moment from now: until then one more is open.
  givesWay->giveWay();
  return Slot::TakenFromIdle;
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
  const Slot slot = takeSlot(client);
  if (slot == Slot::NoneLeft || slot == Slot::NoneForClient) {
    refuse(socket, slot, client);
  } else {
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (tls_) {
      auto session =
          std::make_shared<TlsSession>(*this, std::move(socket), *tls_, std::move(client));
      enroll(session);
      session->run();
    } else {
      auto session = std::make_shared<PlainSession>(*this, std::move(socket), std::move(client));
      enroll(session);
      session->run();
    }
  }
  doAccept(listener);
}

std::vector<std::shared_ptr<SessionBase>> ServerImpl::liveSessions() {
  std::vector<std::shared_ptr<SessionBase>> live;
  std::lock_guard lock(registryMutex_);
  for (auto& weak : sessions_)
    if (auto s = weak.lock()) live.push_back(std::move(s));
  return live;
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
  for (auto& session : liveSessions()) session->closeIfIdle();

  std::size_t forced = 0;
  {
    std::unique_lock lock(registryMutex_);
    sessionsChanged_.wait_for(lock, grace, [this] { return openSessions_ == 0; });
    forced = openSessions_;
  }
  if (forced > 0) {
    for (auto& session : liveSessions()) session->forceClose();
    std::unique_lock lock(registryMutex_);
    sessionsChanged_.wait_for(lock, std::chrono::seconds(2), [this] { return openSessions_ == 0; });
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
