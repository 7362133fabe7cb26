#include "http/session.hpp"

#include <array>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <functional>
#include <optional>
#include <type_traits>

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

// An error that is the client's ordinary way of leaving, not worth a line.
bool quietError(const error_code& ec) {
  return ec == asio::error::eof || ec == http::error::end_of_stream ||
         ec == http::error::partial_message || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::operation_aborted ||
         ec == asio::ssl::error::stream_truncated || ec == asio::error::not_connected;
}

// The connection's TCP stream, with the time limits of its steps, on its loop's executor.
using PlainStream =
    beast::basic_stream<tcp, asio::io_context::executor_type, beast::unlimited_rate_policy>;
using RoomTimer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                             asio::wait_traits<std::chrono::steady_clock>,
                                             asio::io_context::executor_type>;

template <class Stream>
class Session final : public SessionBase {
  static constexpr bool kTls = !std::is_same_v<Stream, PlainStream>;

 public:
  Session(ConnectionContext& server, ConnectionSocket&& socket, std::string client) requires(!kTls)
      : server_(server),
        stream_(std::move(socket)),
        buffer_(bufferLimit(server)),
        roomTimer_(stream_.get_executor()),
        client_(std::move(client)) {
    server_.counters.connectionOpened();
    // The answer's first write is tried at once (doWriteAnswer) and must never wait.
    error_code ignored;
    lowest().socket().non_blocking(true, ignored);
  }
  Session(ConnectionContext& server, ConnectionSocket&& socket, ssl::context& tls,
          std::string client) requires(kTls)
      : server_(server),
        stream_(std::move(socket), tls),
        buffer_(bufferLimit(server)),
        roomTimer_(stream_.get_executor()),
        client_(std::move(client)) {
    server_.counters.connectionOpened();
  }

  ~Session() override {
    if (reserved_ > 0) server_.bodies.release(client_, reserved_);
    if (room_ > 0) server_.answers.give(room_);
    server_.counters.connectionClosed();
    server_.slots.leave(*this, client_);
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
      self->server_.counters.idleClosed();
      self->closeSocket();
    });
  }

 private:
  enum class State { Handshake, Idle, Reading, Admitting, Handling, Writing, Closing };

  static std::size_t bufferLimit(const ConnectionContext& server) {
    // The whole header block must fit; the body passes through in pieces of this size.
    return server.options.maxHeader + 8 * 1024;
  }

  std::shared_ptr<Session> shared() {
    return std::static_pointer_cast<Session>(shared_from_this());
  }
  PlainStream& lowest() { return beast::get_lowest_layer(stream_); }
  const ServerOptions& options() const { return server_.options; }
  bool stopping() const { return server_.stopping.load(std::memory_order_acquire); }

  void becomeIdle(State state) {
    state_ = state;
    server_.slots.markIdle(shared_from_this(), client_);
  }
  void becomeBusy(State state) {
    state_ = state;
    server_.slots.markBusy(*this, client_);
  }

  void fail(Step step, const error_code& ec) {
    if (step == Step::Write && ec == beast::error::timeout) server_.counters.answerDropped();
    if (!quietError(ec)) server_.throttle.note(step, ec.message());
    closeSocket();
  }

  void closeSocket() {
    if (state_ != State::Closing) becomeBusy(State::Closing);
    roomTimer_.cancel();
    // A place in the answer budget's queue is left; room given meanwhile comes back with its
    // wake, and the destructor returns it.
    if (waiter_ && server_.answers.withdraw(waiter_)) waiter_.reset();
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
    if (stopping()) return closeSocket();
    // A pipelined request is already here: read from the loop's queue, so that requests answered
    // at once do not nest a call for each one the client sent ahead.
    if (buffer_.size() > 0)
      return asio::post(stream_.get_executor(), [self = shared()] { self->doReadHeader(); });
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
    error_code ec;
    switch (parseBuffered(ec)) {
      case Parsed::Done: return onReadHeader({}, 0);
      case Parsed::Failed: return readFailed(Step::Header, ec);
      case Parsed::NeedMore: break;
    }
    lowest().expires_after(options().readTimeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            beast::bind_front_handler(&Session::onReadHeader, shared()));
  }

  // What the buffer holds already, given to the parser as beast's read operations give it (up
  // to the header block, or with the parser eager, to the end of the message): a request that
  // came whole in one read is parsed without an operation, a timer and a completion each for
  // its header and body. The read operations go on from where this stopped.
  enum class Parsed { Done, NeedMore, Failed };
  Parsed parseBuffered(error_code& ec) {
    auto done = [&] { return parser_->eager() ? parser_->is_done() : parser_->is_header_done(); };
    while (!done()) {
      if (buffer_.size() == 0) return Parsed::NeedMore;
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_more) {
        ec = {};
        return Parsed::NeedMore;
      }
      if (ec) return Parsed::Failed;
      if (used == 0) return Parsed::NeedMore;
    }
    return Parsed::Done;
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
    r.requestedBy = std::string(request["X-Requested-By"]);
    r.contentType = std::string(request[http::field::content_type]);
    r.accept = std::string(request[http::field::accept]);
    r.client = client_;
    const auto deadline = std::chrono::steady_clock::now() + options().readTimeout;
    // Decided at once on this thread (no password check): the request goes on without a trip
    // through the loop's queue.
    server_.admission(r, deadline, [self = shared()](std::optional<HttpResponse> refusal) {
      asio::dispatch(self->stream_.get_executor(),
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
      if (auto refused = server_.bodies.reserve(client_, need)) {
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
    parser_->eager(true);
    error_code ec;
    switch (parseBuffered(ec)) {
      case Parsed::Done: return onReadBody({}, 0);
      case Parsed::Failed: return readFailed(Step::Body, ec);
      case Parsed::NeedMore: break;
    }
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
      server_.counters.bodyTooLarge();
      return answerAndClose(
          413, "request body larger than " + std::to_string(options().maxBody) + " bytes\n");
    }
    if (ec == http::error::header_limit) {
      server_.throttle.note(step, ec.message());
      return answerAndClose(431, "request header block larger than " +
                                     std::to_string(options().maxHeader) + " bytes\n");
    }
    if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
        !quietError(ec)) {
      server_.throttle.note(step, ec.message());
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
      server_.bodies.release(client_, reserved_);
      reserved_ = 0;
    }
    auto self = shared();
    // An answer given at once on this thread (a refusal, a page) is written without a trip
    // through the loop's queue; one from another thread (the store's writer) is posted.
    server_.handler(std::move(out), [self](HttpResponse response) {
      asio::dispatch(self->stream_.get_executor(), [self, r = std::move(response)]() mutable {
        self->answer(std::move(r), false);
      });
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
    keepAliveAfter_ = keepAlive_ && !closeAfter && !closeDelimited && !stopping();
    writeDeadline_ = std::chrono::steady_clock::now() + options().writeTimeout;
    const std::size_t need = server_.answers.cost(head_      ? 0
                                                  : r.pieces ? 2 * r.pieceBytes
                                                             : r.body.size());
    pending_ = std::move(r);
    if (need == 0) return doWriteAnswer();
    auto wake = [self = shared(), need] {
      asio::post(self->stream_.get_executor(), [self, need] { self->onRoom(need); });
    };
    if (server_.answers.take(need, waiter_, std::move(wake))) {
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
    if (!server_.answers.withdraw(waiter_)) return;
    waiter_.reset();
    server_.counters.answerDropped();
    server_.throttle.note(Step::Write, "no room for the answer within the write time limit");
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
    if (writesOwnHead(r.status)) {
      // The header block as beast's serializer writes it for the same message (fields in the
      // order set, Connection after them, Content-Length last), made in a buffer the
      // connection keeps: one write of it and the body, no serializer or fields to build.
      const auto status = static_cast<http::status>(r.status);
      answerHead_.clear();
      answerHead_ += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
      answerHead_ += std::to_string(r.status);
      answerHead_ += ' ';
      const auto reason = http::obsolete_reason(status);
      answerHead_.append(reason.data(), reason.size());
      answerHead_ += "\r\nServer: node-collector\r\nContent-Type: ";
      answerHead_ += r.contentType;
      answerHead_ += "\r\n";
      for (auto& [name, value] : r.headers) {
        answerHead_ += name;
        answerHead_ += ": ";
        answerHead_ += value;
        answerHead_ += "\r\n";
      }
      if (!keepAliveAfter_)
        answerHead_ += "Connection: close\r\n";
      else if (version == 10)
        answerHead_ += "Connection: keep-alive\r\n";
      answerHead_ += "Content-Length: ";
      answerHead_ += std::to_string(r.body.size());
      answerHead_ += "\r\n\r\n";
      std::array<asio::const_buffer, 2> bytes{asio::buffer(answerHead_),
                                              head_ ? asio::const_buffer() : asio::buffer(r.body)};
      if constexpr (!kTls) {
        // Written at once when the socket takes it all, as a small answer's is: no write
        // operation, timer or completion. What it does not take goes as before.
        const std::size_t total = asio::buffer_size(bytes);
        error_code ec;
        const std::size_t sent = lowest().socket().write_some(bytes, ec);
        if (ec && ec != asio::error::would_block && ec != asio::error::try_again)
          return onWrite(ec, 0);
        if (sent == total) return onWrite({}, total);
        const std::size_t ofHead = std::min(sent, bytes[0].size());
        bytes[0] += ofHead;
        bytes[1] += sent - ofHead;
      }
      asio::async_write(stream_, bytes, beast::bind_front_handler(&Session::onWrite, shared()));
      return;
    }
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

  // Whether the answer's header block is written here rather than by beast's serializer: each
  // field of it set once (beast's set() would replace an earlier one of the same name), and a
  // status whose answers have a Content-Length.
  bool writesOwnHead(unsigned status) const {
    if (status < 200 || status == 204 || status == 304) return false;
    const auto& headers = pending_.headers;
    for (std::size_t i = 0; i < headers.size(); ++i) {
      const auto& name = headers[i].first;
      if (beast::iequals(name, "Server") || beast::iequals(name, "Content-Type") ||
          beast::iequals(name, "Connection") || beast::iequals(name, "Content-Length") ||
          beast::iequals(name, "Transfer-Encoding"))
        return false;
      for (std::size_t j = 0; j < i; ++j)
        if (beast::iequals(name, headers[j].first)) return false;
    }
    return true;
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
      server_.answers.give(room_);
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

  ConnectionContext& server_;
  Stream stream_;
  beast::flat_buffer buffer_;
  RoomTimer roomTimer_;
  const std::string client_;
  std::optional<http::request_parser<http::string_body>> parser_;
  HttpRequest request_;   // the admitted request, until its body is read
  HttpResponse pending_;  // the answer, until it is written
  std::optional<http::response<http::string_body>> response_;
  std::optional<http::response<http::empty_body>> headResponse_;
  std::optional<http::response_serializer<http::empty_body>> headSerializer_;
  std::function<bool(std::string&)> pieces_;
  std::string piece_;
  std::string answerHead_;  // the header block of a whole answer, when written here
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

using PlainSession = Session<PlainStream>;
using TlsSession = Session<beast::ssl_stream<PlainStream>>;

}  // namespace

void serveConnection(ConnectionContext& context, ConnectionSocket socket, std::string client,
                     ssl::context* tls) {
  if (tls != nullptr) {
    auto session =
        std::make_shared<TlsSession>(context, std::move(socket), *tls, std::move(client));
    context.slots.enroll(session);
    session->run();
  } else {
    auto session = std::make_shared<PlainSession>(context, std::move(socket), std::move(client));
    context.slots.enroll(session);
    session->run();
  }
}

}  // namespace nodeagent::collector
