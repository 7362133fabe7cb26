/*
 * Runs one thread that accepts connections and one thread per connection, which reads a request,
 * records it, asks the handler for a Reply and carries that out, then reads the next request on
 * the same connection. One mutex guards the handler, the records, the open sockets and the stop
 * flag, and a condition variable announces new requests and stopping. stop() wakes blocked threads
 * by shutting down their sockets and then joins them, so no connection thread outlives the server
 * object.
 */
#pragma once
// An in-process HTTP/1.1 server on 127.0.0.1 for tests: records every request as received and
// answers with scripted bytes, which may be malformed, slow, endless or missing on purpose.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace nodeagent::test {

struct RecordedRequest {
  std::string raw;  // request line, header lines and body exactly as received
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;
  int connection = 0;  // 1 for the first accepted connection, 2 for the next, ...

  // First value of NAME (case-insensitive), or "" when absent.
  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (equalsIgnoreCase(n, name)) return v;
    return "";
  }
  bool hasHeader(std::string_view name) const {
    for (const auto& h : headers)
      if (equalsIgnoreCase(h.first, name)) return true;
    return false;
  }
  // Header names in order, for checking what a client sends and in which order.
  std::vector<std::string> headerNames() const {
    std::vector<std::string> names;
    for (const auto& h : headers) names.push_back(h.first);
    return names;
  }

  static bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) ==
                    std::tolower(static_cast<unsigned char>(y));
           });
  }
};

struct Reply {
  std::string bytes;                   // written verbatim
  std::chrono::milliseconds delay{0};  // before writing
  bool closeAfter = false;             // close the connection after writing
  bool hang = false;                   // never answer; hold the connection until the server stops
  // After BYTES, keep sending this chunk of body bytes until the client goes away or the server
  // stops: an endless body.
  std::string endless;

  // Adds a Content-Length unless HEADERS has one, so a test can announce a length that doesn't
  // match the body. For example, status(200, "hello") gives "HTTP/1.1 200 OK", "Content-Length:
  // 5", a blank line and "hello".
  static Reply status(int code, std::string body = "",
                      std::vector<std::pair<std::string, std::string>> headers = {},
                      std::string reason = "") {
    Reply r;
    if (reason.empty()) reason = reasonPhrase(code);
    r.bytes = "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\n";
    bool hasLength = false;
    for (const auto& [n, v] : headers) {
      r.bytes += n + ": " + v + "\r\n";
      if (RecordedRequest::equalsIgnoreCase(n, "Content-Length")) hasLength = true;
    }
    if (!hasLength) r.bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    r.bytes += "\r\n" + body;
    return r;
  }
  static Reply redirect(int code, std::string location) {
    return status(code, "", {{"Location", std::move(location)}});
  }
  static Reply hangForever() {
    Reply r;
    r.hang = true;
    return r;
  }
  static std::string reasonPhrase(int code) {
    switch (code) {
      case 200: return "OK";
      case 201: return "Created";
      case 202: return "Accepted";
      case 204: return "No Content";
      case 301: return "Moved Permanently";
      case 302: return "Found";
      case 303: return "See Other";
      case 307: return "Temporary Redirect";
      case 308: return "Permanent Redirect";
      case 400: return "Bad Request";
      case 403: return "Forbidden";
      case 404: return "Not Found";
      case 500: return "Internal Server Error";
      case 502: return "Bad Gateway";
      case 503: return "Service Unavailable";
      default: return "Status";
    }
  }
};

// Reading requests and writing bytes on a blocking socket, shared by the test servers.
namespace http_wire {

// send may take only part of the bytes, so the rest is retried. MSG_NOSIGNAL turns a write to a
// closed connection into an error return; otherwise SIGPIPE could end the test process.
inline bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Appends whatever has arrived, which may be part of a request or more than one. False means that
// the peer closed, the read failed or stop() shut the socket down.
inline bool fill(int fd, std::string& buffer) {
  char chunk[16384];
  ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buffer.append(chunk, static_cast<std::size_t>(n));
  return true;
}

// Takes one request off the front of BUFFER and leaves surplus bytes there for the next call, so
// the caller must pass the same buffer for the whole connection. False means the connection ended
// early or the request line has fewer than two spaces.
inline bool readRequest(int fd, std::string& buffer, RecordedRequest& request) {
  std::size_t end;
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos)
    if (!fill(fd, buffer)) return false;
  std::string head = buffer.substr(0, end + 4);
  buffer.erase(0, end + 4);

  std::size_t lineEnd = head.find("\r\n");
  std::string line = head.substr(0, lineEnd);
  // The target lies between the first and the last space: in "GET /a HTTP/1.1" these are at 3 and
  // 6, which gives "/a".
  std::size_t s1 = line.find(' '), s2 = line.rfind(' ');
  if (s1 == std::string::npos || s2 == s1) return false;
  request.method = line.substr(0, s1);
  request.target = line.substr(s1 + 1, s2 - s1 - 1);
  request.version = line.substr(s2 + 1);

  std::size_t pos = lineEnd + 2;
  std::size_t length = 0;
  bool chunked = false;
  // END is where the last header line stops, so the blank line is never parsed as a field. With no
  // headers, POS already starts beyond it.
  while (pos < end) {
    std::size_t next = head.find("\r\n", pos);
    std::string field = head.substr(pos, next - pos);
    pos = next + 2;
    std::size_t colon = field.find(':');
    if (colon == std::string::npos) continue;
    std::string name = field.substr(0, colon);
    std::string value = field.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t") + 1);
    if (RecordedRequest::equalsIgnoreCase(name, "Content-Length")) length = std::stoul(value);
    if (RecordedRequest::equalsIgnoreCase(name, "Transfer-Encoding")) chunked = true;
    request.headers.emplace_back(std::move(name), std::move(value));
  }
  request.raw = head;
  // Chunked framing takes precedence over a Content-Length. The raw text keeps the size lines,
  // while body gets only the data.
  if (chunked) {
    for (;;) {
      std::size_t crlf;
      while ((crlf = buffer.find("\r\n")) == std::string::npos)
        if (!fill(fd, buffer)) return false;
      std::size_t size = std::stoul(buffer.substr(0, crlf), nullptr, 16);
      // Waits for the size line, the data and the line break after it. For "4\r\nWiki\r\n", crlf
      // is 1 and the chunk takes 1 + 2 + 4 + 2 = 9 bytes, with the data at offset 3.
      while (buffer.size() < crlf + 2 + size + 2)
        if (!fill(fd, buffer)) return false;
      request.raw += buffer.substr(0, crlf + 2 + size + 2);
      request.body += buffer.substr(crlf + 2, size);
      buffer.erase(0, crlf + 2 + size + 2);
      // Tested after the erase, so the closing "0\r\n\r\n" is also consumed and can't be mistaken
      // for the start of the next request.
      if (size == 0) break;
    }
    return true;
  }
  while (buffer.size() < length)
    if (!fill(fd, buffer)) return false;
  request.body = buffer.substr(0, length);
  request.raw += request.body;
  buffer.erase(0, length);
  return true;
}

}  // namespace http_wire

class FakeHttpServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  explicit FakeHttpServer(Handler handler = {}) : handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("socket");
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays 0, so bind picks a free one, which getsockname then reads back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 64) != 0)
      throw std::runtime_error("bind/listen");
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, when the socket is listening and the port is known.
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~FakeHttpServer() { stop(); }

  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Takes effect for requests recorded from now on; one already being answered keeps its copy of
  // the old handler.
  void setHandler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int connections() const { return connections_.load(); }

  // Waits until at least N requests have arrived; false after TIMEOUT.
  bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
  }

  // Must not be called from a handler, because it joins the thread that the handler runs on. A
  // repeated call returns at once.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
      // Done under the lock: serve() removes and closes a socket under the same lock, so no
      // descriptor here can have been closed and reused.
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    changed_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    // The listener is closed only after the join, so its number can't be reused while accept4
    // still works with it.
    if (acceptor_.joinable()) acceptor_.join();
    ::close(listener_);
    // The threads are moved out and joined without the lock, since each needs it to finish.
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mutex_);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
  }

 private:
  void acceptLoop() {
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;
      }
      std::lock_guard lock(mutex_);
      // A connection accepted while stop() runs would miss the shutdown of the open sockets, and
      // its thread could block for good, so it is dropped here.
      if (stopping_) {
        ::close(fd);
        return;
      }
      int id = ++connections_;
      // Registered before its thread starts, so stop() can reach the socket.
      open_.push_back(fd);
      workers_.emplace_back([this, fd, id] { serve(fd, id); });
    }
  }

  bool stopping() {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

  void serve(int fd, int id) {
    std::string buffer;
    for (;;) {
      RecordedRequest request;
      if (!http_wire::readRequest(fd, buffer, request)) break;
      request.connection = id;
      Handler handler;
      {
        std::lock_guard lock(mutex_);
        // Recorded before the handler runs, so waitForRequests sees requests that are answered
        // late or never.
        requests_.push_back(request);
        handler = handler_;
      }
      changed_.notify_all();
      // Called without the lock, so a handler may use requests() or setHandler(). Handlers for
      // different connections can run at the same time and must guard what they share.
      Reply reply = handler ? handler(request) : Reply::status(200);
      if (reply.hang) {
        std::unique_lock lock(mutex_);
        // New requests also signal this condition, hence the check of the flag.
        changed_.wait(lock, [&] { return stopping_; });
        break;
      }
      if (reply.delay.count() > 0) {
        std::unique_lock lock(mutex_);
        // A timed wait instead of a sleep, so that stop() need not sit out the delay.
        if (changed_.wait_for(lock, reply.delay, [&] { return stopping_; })) break;
      }
      if (!http_wire::writeAll(fd, reply.bytes)) break;
      if (!reply.endless.empty()) {
        while (!stopping() && http_wire::writeAll(fd, reply.endless)) {
        }
        break;
      }
      if (reply.closeAfter) break;
    }
    std::lock_guard lock(mutex_);
    // Removed and closed under one lock, so that open_ never holds a closed descriptor.
    open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
    ::close(fd);
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Handler handler_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::thread> workers_;
  std::vector<int> open_;
  std::atomic<int> connections_{0};
  bool stopping_ = false;
};

}  // namespace nodeagent::test
