/*
 * Puts time limits on single steps of a stream and lets one write at a time onto a link.
 * StepDeadline shares its state with the timer's handler, which may still run after the object is
 * gone. send passes the gate before writeNow and frees it afterwards, while markLost and fail keep
 * the one loss text that refused writers report.
 */
#include "rpc/stream_link.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "types/text.hpp"

namespace nodeagent {

namespace asio = boost::asio;
using asio::awaitable;

std::string errorText(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return "EOF";
  return inSentence(ec.message());
}

// ---------------------------------------------------------------------------------------------

struct StepDeadline::State {
  explicit State(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  std::function<void()> onExpire;
  bool active = true;
  bool expired = false;
};

StepDeadline::StepDeadline(const asio::any_io_executor& ex, std::chrono::milliseconds limit,
                           std::function<void()> onExpire)
    : state_(std::make_shared<State>(ex)) {
  state_->onExpire = std::move(onExpire);
  state_->timer.expires_after(limit);
  state_->timer.async_wait([state = state_](const boost::system::error_code& ec) {
    // The step may have ended just as the timer ran out: only a step still under way is cut.
    if (ec || !state->active) return;
    state->expired = true;
    state->onExpire();
  });
}

StepDeadline::~StepDeadline() {
  // cancel() cannot recall a handler that is already queued; the cleared flag makes that one do
  // nothing.
  state_->active = false;
  state_->timer.cancel();
}

bool StepDeadline::expired() const { return state_->expired; }

// ---------------------------------------------------------------------------------------------

StreamLink::StreamLink(const asio::any_io_executor& ex) : executor_(ex), gateWake_(ex) {
  // Set once: waiting on the timer is the queue of writers, cancel_one() lets the next one in.
  // Setting the expiry again would wake every waiter.
  gateWake_.expires_at(asio::steady_timer::time_point::max());
}

StreamLink::~StreamLink() = default;

awaitable<Result<void>> StreamLink::send(std::string text) {
  if (!co_await acquireWrite()) co_return Error{lossText_};
  Result<void> written = co_await writeNow(text);
  releaseWrite();
  co_return written;
}

awaitable<bool> StreamLink::acquireWrite() {
  auto self = shared_from_this();
  // A woken writer checks again, because another may have taken the gate before it resumed.
  while (gateHeld_ && !lost_) {
    co_await gateWake_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // A lost link refuses the write even when the gate is free.
  if (lost_) co_return false;
  gateHeld_ = true;
  co_return true;
}

void StreamLink::releaseWrite() {
  gateHeld_ = false;
  gateWake_.cancel_one();
}

const std::string& StreamLink::markLost(const std::string& text) {
  if (!lost_) {
    lost_ = true;
    lossText_ = text;
  }
  return lossText_;
}

void StreamLink::fail(const std::string& text) {
  markLost(text);
  // Tested apart from lost_: a failed read may already have called markLost, and the stream must
  // still be closed, once.
  if (closed_) return;
  closed_ = true;
  // Wakes every queued writer; each then sees lost_ and gives up.
  gateWake_.cancel();
  closeNow();
}

}  // namespace nodeagent
