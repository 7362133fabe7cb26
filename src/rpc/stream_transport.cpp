#include "rpc/stream_transport.hpp"

// The stream transport: requests written on the current link, answers read from it by a
// background reader and handed to the waiting call by the exact text of their id, the link
// re-established when a request cannot be written.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "rpc/asio_runtime.hpp"
#include "rpc/message_reader.hpp"
#include "types/text.hpp"

namespace nodeagent {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

struct Waiter {
  // Guarded by StreamCore::mutex_.
  std::optional<Result<RpcAnswer>> outcome;
  const StreamLink* writtenOn = nullptr;
  // Set by the caller when it stops waiting; a request not yet written is then dropped.
  std::atomic<bool> abandoned{false};
};

struct SendJob {
  std::string text;  // the request with its line feed
  std::shared_ptr<Waiter> waiter;
};

// Runs detached coroutines; an exception that escapes one (only allocation failures can) ends
// that coroutine and nothing else, and is logged.
void spawn(awaitable<void> work) {
  asio::co_spawn(streamIoContext(), std::move(work), [](std::exception_ptr failure) {
    logEscapedException(failure, "a stream coroutine");
  });
}

class StreamCore : public std::enable_shared_from_this<StreamCore> {
 public:
  StreamCore(std::unique_ptr<StreamDialer> dialer, const StreamTimings& timings)
      : dialer_(std::move(dialer)), timings_(timings) {}

  // I/O thread: dials the first link.
  awaitable<Result<void>> open() {
    auto self = shared_from_this();
    auto link = co_await dialer_->dial();
    if (!link) co_return Error{link.error()};
    if (closed_) {
      (*link)->fail("transport closed");
      co_return Error{"transport closed"};
    }
    adopt(*link);
    co_return Result<void>{};
  }

  // Driver thread.
  Result<RpcAnswer> roundTrip(const std::string& request, const std::string& id,
                              std::chrono::milliseconds timeout) {
    auto waiter = std::make_shared<Waiter>();
    {
      std::lock_guard lock(mutex_);
      waiting_[id] = waiter;  // registered before the write, so that no answer can come first
    }
    asio::post(streamIoContext(),
               [self = shared_from_this(), job = SendJob{request + "\n", waiter}]() mutable {
                 self->enqueue(std::move(job));
               });

    std::unique_lock lock(mutex_);
    if (!answered_.wait_for(lock, timeout, [&] { return waiter->outcome.has_value(); })) {
      waiter->abandoned = true;
      auto it = waiting_.find(id);
      if (it != waiting_.end() && it->second == waiter) waiting_.erase(it);
      return Error{"node did not answer within " + durationText(timeout)};
    }
    return std::move(*waiter->outcome);
  }

  // I/O thread: the transport is gone.
  void shutdown() {
    closed_ = true;
    queue_.clear();
    if (link_) link_->fail("transport closed");
    link_.reset();
  }

 private:
  void adopt(std::shared_ptr<StreamLink> link) {
    link_ = link;
    spawn(readLoop(shared_from_this(), std::move(link)));
  }

  void enqueue(SendJob job) {
    if (closed_) return;
    // Requests whose caller gave up stay out of the queue, so that a stream that blocks every
    // write collects at most one request per waiting call.
    std::erase_if(queue_, [](const SendJob& queued) { return queued.waiter->abandoned.load(); });
    queue_.push_back(std::move(job));
    if (!sending_) {
      sending_ = true;
      spawn(sendLoop(shared_from_this()));
    }
  }

  static awaitable<void> sendLoop(std::shared_ptr<StreamCore> self) {
    while (!self->queue_.empty() && !self->closed_) {
      SendJob job = std::move(self->queue_.front());
      self->queue_.pop_front();
      if (job.waiter->abandoned) continue;
      try {
        co_await self->sendOne(job);
      } catch (const std::exception& e) {
        self->settle(job.waiter, Error{e.what()});
      }
    }
    self->sending_ = false;
  }

  // Members may change while a step waits (the transport shutting down, another coroutine): each
  // step works on its own reference to the link and looks at closed_ after every wait.
  awaitable<void> sendOne(const SendJob& job) {
    if (auto link = link_; link && !link->lost()) {
      auto written = co_await link->send(job.text);
      if (closed_) co_return;
      if (written) {
        afterWrite(link, job.waiter);
        co_return;
      }
      link->fail(written.error());
    }
    // The request cannot be written: drop the stream and open it once more.
    link_.reset();
    auto fresh = co_await dialer_->dial();
    if (closed_) {
      if (fresh) (*fresh)->fail("transport closed");
      co_return;
    }
    if (!fresh) {
      settle(job.waiter, Error{fresh.error()});
      co_return;
    }
    adopt(*fresh);
    auto link = link_;
    auto written = co_await link->send(job.text);
    if (closed_) co_return;
    if (!written) {
      link->fail(written.error());
      settle(job.waiter, Error{written.error()});
      co_return;
    }
    afterWrite(link, job.waiter);
  }

  void afterWrite(const std::shared_ptr<StreamLink>& link, const std::shared_ptr<Waiter>& waiter) {
    link->requestWritten();
    std::lock_guard lock(mutex_);
    if (waiter->outcome) return;
    // Lost between the end of the write and now: the reader has already failed its waiters.
    if (link->lost()) {
      settleLocked(waiter, Error{link->lossText()});
    } else {
      waiter->writtenOn = link.get();
    }
  }

  static awaitable<void> readLoop(std::shared_ptr<StreamCore> self,
                                  std::shared_ptr<StreamLink> link) {
    StreamCore* core = self.get();
    MessageReader reader(self->timings_.maxMessage, [core](std::string_view id, RpcAnswer answer) {
      core->complete(id, std::move(answer));
    });
    for (;;) {
      auto input = co_await link->read();
      if (!input) {
        link->fail(input.error());
        self->streamLost(link.get(), input.error());
        co_return;
      }
      // The input stays valid until the next read; the reader takes it a part at a time, so
      // that the replies waiting to be written stay few.
      std::string_view rest = *input;
      do {
        ReaderOutput out;
        if (link->messageFramed()) {
          reader.readMessage(rest, out);
          rest = {};
        } else {
          rest.remove_prefix(reader.feed(rest, out));
        }
        for (const auto& reply : out.replies) {
          auto written = co_await link->send(reply + "\n");
          if (!written) {
            link->fail(written.error());
            break;
          }
        }
        if (out.fatal) {
          link->fail(*out.fatal);
          self->streamLost(link.get(), *out.fatal);
          co_return;
        }
        if (link->lost()) {
          self->streamLost(link.get(), link->lossText());
          co_return;
        }
      } while (!rest.empty());
    }
  }

  void complete(std::string_view id, RpcAnswer answer) {
    std::lock_guard lock(mutex_);
    auto it = waiting_.find(id);
    if (it == waiting_.end()) return;  // nobody waits for it (any more): dropped
    auto waiter = it->second;
    settleLocked(waiter, Result<RpcAnswer>(std::move(answer)));
  }

  void streamLost(const StreamLink* link, const std::string& text) {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<Waiter>> failed;
    for (auto& [id, waiter] : waiting_) {
      if (waiter->writtenOn == link) failed.push_back(waiter);
    }
    for (auto& waiter : failed) settleLocked(waiter, Error{text});
  }

  void settle(const std::shared_ptr<Waiter>& waiter, Result<RpcAnswer> outcome) {
    std::lock_guard lock(mutex_);
    settleLocked(waiter, std::move(outcome));
  }

  void settleLocked(const std::shared_ptr<Waiter>& waiter, Result<RpcAnswer> outcome) {
    if (waiter->outcome) return;
    waiter->outcome = std::move(outcome);
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
      if (it->second == waiter) {
        waiting_.erase(it);
        break;
      }
    }
    answered_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable answered_;
  std::map<std::string, std::shared_ptr<Waiter>, std::less<>> waiting_;

  // I/O thread only.
  std::unique_ptr<StreamDialer> dialer_;
  StreamTimings timings_;
  std::shared_ptr<StreamLink> link_;
  std::deque<SendJob> queue_;
  bool sending_ = false;
  bool closed_ = false;
};

class StreamTransport final : public RpcTransport {
 public:
  explicit StreamTransport(std::shared_ptr<StreamCore> core) : core_(std::move(core)) {}

  ~StreamTransport() override {
    if (streamIoRunning()) asio::post(streamIoContext(), [core = core_] { core->shutdown(); });
  }

  Result<RpcAnswer> roundTrip(const std::string& request, const std::string& id,
                              std::chrono::milliseconds timeout) override {
    return core_->roundTrip(request, id, timeout);
  }

 private:
  std::shared_ptr<StreamCore> core_;
};

}  // namespace

Result<std::unique_ptr<RpcTransport>> openStreamTransport(std::unique_ptr<StreamDialer> dialer,
                                                          const StreamTimings& timings,
                                                          std::string backstop) {
  auto core = std::make_shared<StreamCore>(std::move(dialer), timings);
  auto opened = std::make_shared<std::promise<Result<void>>>();
  auto result = opened->get_future();
  asio::co_spawn(streamIoContext(), core->open(),
                 [opened](std::exception_ptr failure, Result<void> outcome) {
                   if (failure) {
                     logEscapedException(failure, "connecting to the node");
                     outcome = Error{"internal error while connecting"};
                   }
                   opened->set_value(std::move(outcome));
                 });
  // The dialer bounds every step itself, lookups included; the extra second is a last guard
  // should a step ever fail to honour its limit, so that start-up cannot hang.
  if (result.wait_for(timings.connect + std::chrono::seconds(1)) != std::future_status::ready) {
    asio::post(streamIoContext(), [core] { core->shutdown(); });
    return Error{std::move(backstop)};
  }
  Result<void> outcome = result.get();
  if (!outcome) {
    asio::post(streamIoContext(), [core] { core->shutdown(); });
    return Error{outcome.error()};
  }
  return std::unique_ptr<RpcTransport>(std::make_unique<StreamTransport>(std::move(core)));
}

}  // namespace nodeagent
