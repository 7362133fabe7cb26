/*
 * Turns a socket path into a byte-stream transport. openUnixTransport wraps the path in a dialer
 * and passes it to openStreamTransport; dial() builds the system address, connects a new link
 * within the connect limit and returns it. The link then yields raw chunks as they arrive and
 * writes each text whole within the write limit. The raw path is used only to build the address,
 * while error texts carry its redacted form.
 */
#include "rpc/unix_stream.hpp"

// The Unix domain socket transport: a stream socket connected to the path as given, "@" naming
// the Linux abstract namespace.

#include <sys/socket.h>
#include <sys/un.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <cstring>

#include "net/url.hpp"
#include "rpc/asio_runtime.hpp"
#include "rpc/stream_transport.hpp"

namespace nodeagent {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using Protocol = asio::generic::stream_protocol;

class UnixLink final : public StreamLink {
 public:
  UnixLink(const asio::any_io_executor& ex, std::string path, std::chrono::milliseconds writeLimit)
      : StreamLink(ex), socket_(ex), path_(std::move(path)), writeLimit_(writeLimit) {}

  // The dialer connects through this; reads and writes need that connect to have succeeded.
  Protocol::socket& socket() { return socket_; }

  awaitable<Result<std::string_view>> read() override {
    // Keeps the link, and with it buffer_ and path_, alive while the coroutine is suspended.
    auto self = shared_from_this();
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer_),
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec) {
      co_return Error{markLost(ec == asio::error::eof
                                   ? std::string("EOF")
                                   : "read unix " + path_ + ": " + errorText(ec))};
    }
    // The view points into buffer_, which the next read overwrites, so it must be used up or
    // copied before then.
    co_return std::string_view(buffer_.data(), n);
  }

  // Chunk boundaries mean nothing here: one read may end inside a JSON value or hold several.
  bool messageFramed() const override { return false; }

 protected:
  awaitable<Result<void>> writeNow(std::string_view text) override {
    auto self = shared_from_this();
    std::string timedOut = "write unix " + path_ + ": timed out after " + durationText(writeLimit_);
    StepDeadline deadline(executor(), writeLimit_, [this, timedOut] { fail(timedOut); });
    // The text is not copied, so its bytes must stay valid until the write completes.
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(text),
                                              asio::as_tuple(asio::use_awaitable));
    // Tested before ec, so that an expired limit is reported as a timeout and not as the error of
    // the interrupted write.
    if (deadline.expired()) co_return Error{timedOut};
    if (ec) co_return Error{"write unix " + path_ + ": " + errorText(ec)};
    co_return Result<void>{};
  }

  void closeNow() override {
    boost::system::error_code ignored;
    // The overload taking an error code does not throw; closing also ends a pending read or write
    // with an error.
    socket_.close(ignored);
  }

 private:
  Protocol::socket socket_;
  std::string path_;
  std::chrono::milliseconds writeLimit_;
  std::array<char, 65536> buffer_{};
};

class UnixDialer final : public StreamDialer {
 public:
  UnixDialer(std::string path, const StreamTimings& timings)
      : path_(std::move(path)), shown_(redactUrl(path_)), timings_(timings) {}

  awaitable<Result<std::shared_ptr<StreamLink>>> dial() override {
    const std::string prefix = "dial unix " + shown_ + ": connect: ";
    // As the system sees the name: a file path needs room for its terminating zero byte, an
    // abstract name (leading "@", a zero byte on the wire) does not.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const bool abstract = !path_.empty() && path_[0] == '@';
    // With the 108 bytes Linux gives sun_path, a file path may have 107 characters and an abstract
    // name 108, its "@" included.
    if (path_.size() > sizeof(address.sun_path) ||
        (!abstract && path_.size() == sizeof(address.sun_path))) {
      co_return Error{
          prefix + errorText(boost::system::error_code(EINVAL, boost::system::system_category()))};
    }
    std::memcpy(address.sun_path, path_.data(), path_.size());
    if (abstract) address.sun_path[0] = '\0';
    // The length, not a zero byte, ends an abstract name: "@node" gives the offset of sun_path
    // plus 5, and counting padding would name another socket.
    std::size_t length = offsetof(sockaddr_un, sun_path) + path_.size();
    Protocol::endpoint endpoint(&address, length, SOCK_STREAM);

    auto ex = streamIoContext().get_executor();
    auto link = std::make_shared<UnixLink>(ex, shown_, timings_.write);
    // The callback refers to the local link, so link must be declared before the deadline and
    // outlive it.
    StepDeadline deadline(ex, timings_.connect, [&link] { link->fail("connect timed out"); });
    auto [ec] =
        co_await link->socket().async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    if (deadline.expired())
      co_return Error{prefix + "timed out after " + durationText(timings_.connect)};
    if (ec) co_return Error{prefix + errorText(ec)};
    co_return std::shared_ptr<StreamLink>(link);
  }

 private:
  // Must stay declared before shown_, whose initializer reads it after the constructor argument
  // has been moved from.
  std::string path_;
  // A URL typed without its scheme ("//user:secret@host") is taken for a path: its texts must
  // not show the password either.
  std::string shown_;
  StreamTimings timings_;
};

}  // namespace

Result<std::unique_ptr<RpcTransport>> openUnixTransport(std::string path,
                                                        const StreamTimings& timings) {
  // Built before the path is moved into the dialer below.
  std::string backstop = "dial unix " + redactUrl(path) + ": connect: timed out after " +
                         durationText(timings.connect);
  return openStreamTransport(std::make_unique<UnixDialer>(std::move(path), timings), timings,
                             std::move(backstop));
}

Result<std::unique_ptr<RpcTransport>> openUnixTransport(std::string path) {
  return openUnixTransport(std::move(path), StreamTimings{});
}

}  // namespace nodeagent
