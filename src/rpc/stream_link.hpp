#pragma once
// What the three streaming transports share. A link is one open stream (a socket, a WebSocket or
// the standard streams); a dialer opens a fresh link to the same endpoint; the stream transport
// writes requests on the current link, reads answers from it and re-establishes it through the
// dialer (rpc/stream_transport.hpp). Links, dialers and the transport's inner state live on the
// I/O thread (asio_runtime).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "types/duration.hpp"
#include "types/result.hpp"

namespace nodeagent {

// The system's text for an error as it reads inside a sentence ("connection refused"); "EOF" for
// the end of a stream.
std::string errorText(const boost::system::error_code& ec);

// A time limit on one step: after LIMIT it calls ON_EXPIRE (which closes whatever the step waits
// on, so that the step ends with an error) unless the object is gone by then.
class StepDeadline {
 public:
  StepDeadline(const boost::asio::any_io_executor& ex, std::chrono::milliseconds limit,
               std::function<void()> onExpire);
  ~StepDeadline();
  StepDeadline(const StepDeadline&) = delete;
  StepDeadline& operator=(const StepDeadline&) = delete;
  bool expired() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class StreamLink : public std::enable_shared_from_this<StreamLink> {
 public:
  explicit StreamLink(const boost::asio::any_io_executor& ex);
  virtual ~StreamLink();
  StreamLink(const StreamLink&) = delete;
  StreamLink& operator=(const StreamLink&) = delete;

  // The next input: some bytes of a byte stream, or one whole WebSocket message. The view stays
  // valid until the next call. The error is the text of the stream's loss.
  virtual boost::asio::awaitable<Result<std::string_view>> read() = 0;
  // Whole messages (WebSocket) or a byte stream (Unix socket, standard input).
  virtual bool messageFramed() const = 0;
  // Told after each request written (the WebSocket keep-alive restarts).
  virtual void requestWritten() {}

  // Writes TEXT whole, after any write already under way on this link: requests, replies and
  // pings never interleave.
  boost::asio::awaitable<Result<void>> send(std::string text);

  // Ends the stream. The first text given is what every later read or write reports.
  void fail(const std::string& text);
  bool lost() const { return lost_; }
  const std::string& lossText() const { return lossText_; }

 protected:
  // Writes TEXT whole within the link's write limit; called with the write gate held.
  virtual boost::asio::awaitable<Result<void>> writeNow(std::string_view text) = 0;
  // Closes the underlying stream so that pending operations end with errors.
  virtual void closeNow() = 0;

  // The write gate, for a link's own writes (pings). False when the link was lost meanwhile.
  boost::asio::awaitable<bool> acquireWrite();
  void releaseWrite();

  // Records TEXT as the loss unless one is recorded already, without closing; returns the
  // recorded text.
  const std::string& markLost(const std::string& text);

  const boost::asio::any_io_executor& executor() const { return executor_; }

 private:
  boost::asio::any_io_executor executor_;
  boost::asio::steady_timer gateWake_;
  bool gateHeld_ = false;
  bool lost_ = false;
  bool closed_ = false;
  std::string lossText_;
};

class StreamDialer {
 public:
  virtual ~StreamDialer() = default;
  // Opens a fresh link to the endpoint, bounded by the connect limit. The error is the text of
  // the step that failed.
  virtual boost::asio::awaitable<Result<std::shared_ptr<StreamLink>>> dial() = 0;
};

}  // namespace nodeagent
