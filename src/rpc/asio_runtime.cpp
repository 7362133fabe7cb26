#include "rpc/asio_runtime.hpp"

#include <openssl/ssl.h>
#include <pthread.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <csignal>
#include <mutex>
#include <thread>

#include "types/log.hpp"

namespace nodeagent {
namespace {

std::atomic<bool> running{false};
boost::asio::io_context* current = nullptr;  // guarded by postGate()

// Held while work is posted from another thread and while the I/O thread is taken down, so that
// nothing is posted to a context being destroyed. Never destroyed itself: a thread left behind
// may still take it while the process exits.
std::mutex& postGate() {
  static auto* gate = new std::mutex;
  return *gate;
}

class Runtime {
 public:
  Runtime() : work_(boost::asio::make_work_guard(io_)) {
    // A write to a pipe whose reader has gone raises SIGPIPE in the writing thread, which would
    // end the process. Blocked in the I/O thread (which inherits this mask), it is a plain EPIPE.
    sigset_t block;
    sigset_t previous;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &block, &previous);
    thread_ = std::thread([this] { serve(); });
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    std::lock_guard lock(postGate());
    current = &io_;
    running = true;
  }

  ~Runtime() {
    {
      std::lock_guard lock(postGate());
      running = false;
      current = nullptr;
    }
    work_.reset();
    io_.stop();
    thread_.join();
  }

  boost::asio::io_context& io() { return io_; }

 private:
  void serve() {
    for (;;) {
      try {
        io_.run();
        return;
      } catch (...) {
        // A handler let an exception out; the others still need the thread.
        logEscapedException(std::current_exception(), "a handler");
      }
    }
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace

boost::asio::io_context& streamIoContext() {
  // OpenSSL frees its global state in an exit handler. Initialised first, that handler runs
  // after the I/O thread has been stopped and joined below, never under a TLS step of that
  // thread; the thread's own OpenSSL state is freed as it ends.
  static const bool tlsReady = OPENSSL_init_ssl(0, nullptr) == 1;
  (void)tlsReady;
  static Runtime runtime;
  return runtime.io();
}

bool streamIoRunning() { return running; }

void logEscapedException(std::exception_ptr failure, std::string_view where) {
  if (!failure) return;
  std::string text = "node I/O: ";
  text += where;
  text += " ended with an exception: ";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    text += e.what();
  } catch (...) {
    text += "(not a std::exception)";
  }
  logLine(text);
}

bool postToStreamIo(std::function<void()> work) {
  std::lock_guard lock(postGate());
  if (current == nullptr) return false;
  boost::asio::post(*current, std::move(work));
  return true;
}

}  // namespace nodeagent
