#include "rpc/stdio_stream.hpp"

// The standard-streams transport: requests to standard output, answers from standard input.
//
// Each end is reopened through /proc/self/fd when it is a pipe or a terminal, so that the
// non-blocking mode the I/O thread needs stays on the transport's own open file and never
// reaches the process's descriptors 0, 1 and 2 (a terminal usually shares one open file among
// all three, and the log writes to 2). Other kinds (sockets, files) are duplicated. Files and
// devices that cannot be polled (a regular file, /dev/null) are read and written directly:
// they never block.
//
// There is nothing to reconnect: re-establishing takes the same two ends again, with a fresh
// reader (bytes that the closed reader held are gone). Once standard input has ended, no answer
// can come again, and every later call fails at once with "stdio: standard input has ended".

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <optional>

#include "rpc/asio_runtime.hpp"
#include "rpc/stream_transport.hpp"
#include "types/unique_fd.hpp"

namespace nodeagent {
namespace {

namespace asio = boost::asio;
using asio::awaitable;

boost::system::error_code systemError(int code) {
  return boost::system::error_code(code, boost::system::system_category());
}

// One end of the standard streams, owned by the transport.
class StdEnd {
 public:
  StdEnd(const asio::any_io_executor& ex, std::string name)
      : descriptor_(ex), name_(std::move(name)) {}
  StdEnd(const StdEnd&) = delete;
  StdEnd& operator=(const StdEnd&) = delete;

  // Takes its own copy of FD for reading or writing.
  Result<void> take(int fd, int mode) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return Error{name_ + ": " + errorText(systemError(errno))};
    UniqueFd own;
    if (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode)) {
      std::string proc = "/proc/self/fd/" + std::to_string(fd);
      own.reset(::open(proc.c_str(), mode | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    }
    if (!own) own.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    if (!own) return Error{name_ + ": " + errorText(systemError(errno))};
    boost::system::error_code ec;
    descriptor_.assign(own.get(), ec);
    if (ec) {
      // epoll refuses regular files and some devices; they never block anyway.
      pollable_ = false;
      unpolled_ = std::move(own);
    } else {
      (void)own.release();  // the descriptor object closes it from now on
    }
    return Result<void>{};
  }

  awaitable<std::pair<boost::system::error_code, std::size_t>> readSome(char* data,
                                                                        std::size_t size) {
    if (pollable_) {
      auto [ec, n] = co_await descriptor_.async_read_some(asio::buffer(data, size),
                                                          asio::as_tuple(asio::use_awaitable));
      co_return std::pair{ec, n};
    }
    for (;;) {
      ssize_t n = ::read(unpolled_.get(), data, size);
      if (n > 0) co_return std::pair{boost::system::error_code{}, static_cast<std::size_t>(n)};
      if (n == 0) co_return std::pair{boost::system::error_code(asio::error::eof), std::size_t{0}};
      if (errno != EINTR) co_return std::pair{systemError(errno), std::size_t{0}};
    }
  }

  awaitable<boost::system::error_code> writeAll(std::string_view text) {
    if (pollable_) {
      auto [ec, n] = co_await asio::async_write(descriptor_, asio::buffer(text),
                                                asio::as_tuple(asio::use_awaitable));
      co_return ec;
    }
    while (!text.empty()) {
      ssize_t n = ::write(unpolled_.get(), text.data(), text.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        co_return systemError(errno);
      }
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    co_return boost::system::error_code{};
  }

  void cancel() {
    boost::system::error_code ignored;
    if (pollable_) descriptor_.cancel(ignored);
  }

  const std::string& name() const { return name_; }

 private:
  asio::posix::stream_descriptor descriptor_;
  std::string name_;
  bool pollable_ = true;
  UniqueFd unpolled_;  // the copy that epoll refused, read and written directly
};

struct StdEnds {
  StdEnds(const asio::any_io_executor& ex) : in(ex, "/dev/stdin"), out(ex, "/dev/stdout") {}
  StdEnd in;
  StdEnd out;
  bool inputEnded = false;
};

class StdioLink final : public StreamLink {
 public:
  StdioLink(const asio::any_io_executor& ex, std::shared_ptr<StdEnds> ends)
      : StreamLink(ex), ends_(std::move(ends)) {}

  awaitable<Result<std::string_view>> read() override {
    auto self = shared_from_this();
    auto [ec, n] = co_await ends_->in.readSome(buffer_.data(), buffer_.size());
    if (ec) {
      if (ec != asio::error::operation_aborted) ends_->inputEnded = true;
      co_return Error{markLost(ec == asio::error::eof ? std::string("EOF")
                                                      : "read /dev/stdin: " + errorText(ec))};
    }
    co_return std::string_view(buffer_.data(), n);
  }

  bool messageFramed() const override { return false; }

 protected:
  // No time limit: a reader of standard output that stops reading holds the write, and the
  // waiting call ends with its own bound.
  awaitable<Result<void>> writeNow(std::string_view text) override {
    auto self = shared_from_this();
    auto ec = co_await ends_->out.writeAll(text);
    if (ec) co_return Error{"write /dev/stdout: " + errorText(ec)};
    co_return Result<void>{};
  }

  // The ends stay open for the next link; only this link's pending operations end.
  void closeNow() override {
    ends_->in.cancel();
    ends_->out.cancel();
  }

 private:
  std::shared_ptr<StdEnds> ends_;
  std::array<char, 65536> buffer_{};
};

class StdioDialer final : public StreamDialer {
 public:
  StdioDialer(int inFd, int outFd) : inFd_(inFd), outFd_(outFd) {}

  awaitable<Result<std::shared_ptr<StreamLink>>> dial() override {
    auto ex = streamIoContext().get_executor();
    if (!ends_) {
      auto ends = std::make_shared<StdEnds>(ex);
      auto in = ends->in.take(inFd_, O_RDONLY);
      if (!in) co_return Error{in.error()};
      auto out = ends->out.take(outFd_, O_WRONLY);
      if (!out) co_return Error{out.error()};
      ends_ = std::move(ends);
    } else if (ends_->inputEnded) {
      co_return Error{"stdio: standard input has ended"};
    }
    co_return std::shared_ptr<StreamLink>(std::make_shared<StdioLink>(ex, ends_));
  }

 private:
  int inFd_;
  int outFd_;
  std::shared_ptr<StdEnds> ends_;
};

}  // namespace

Result<std::unique_ptr<RpcTransport>> openStdioTransport(int inFd, int outFd,
                                                         const StreamTimings& timings) {
  return openStreamTransport(std::make_unique<StdioDialer>(inFd, outFd), timings,
                             "stdio: opening the standard streams timed out");
}

Result<std::unique_ptr<RpcTransport>> openStdioTransport() {
  return openStdioTransport(STDIN_FILENO, STDOUT_FILENO, StreamTimings{});
}

}  // namespace nodeagent
