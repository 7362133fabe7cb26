#pragma once
// A plain HTTP/1.1 client over one loopback TCP connection that sends exactly the bytes a test
// gives (malformed, slow or oversized requests included) and reads answers framed by their
// Content-Length, in chunks (the chunks joined into the body, the framing checked) or by the end
// of the connection.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nodeagent::test {

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class HttpConnection {
 public:
  using Clock = std::chrono::steady_clock;

  // FROM: the local address to connect from ("127.0.0.2": all of 127/8 is loopback), so that a
  // test can be several clients; empty: the system's choice. RECEIVE_BUFFER: a small socket
  // buffer for a client that reads slowly or not at all; 0: the system's.
  explicit HttpConnection(std::uint16_t port, const std::string& from = {}, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (!from.empty()) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~HttpConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  bool connected() const { return connected_; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // One answer; HEAD: an answer to a HEAD request (no body whatever its length says).
  std::optional<HttpReply> read(Clock::duration timeout = std::chrono::seconds(10),
                                bool head = false) {
    const auto deadline = Clock::now() + timeout;
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!fill(deadline)) return std::nullopt;
    HttpReply reply;
    const std::string block = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    std::size_t lineEnd = block.find("\r\n");
    const std::string statusLine = block.substr(0, lineEnd);
    if (statusLine.size() < 12) return std::nullopt;
    reply.status = std::stoi(statusLine.substr(9, 3));
    while (lineEnd != std::string::npos) {
      const std::size_t start = lineEnd + 2;
      lineEnd = block.find("\r\n", start);
      const std::string line =
          block.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      reply.headers[name] = value;
    }
    if (reply.status == 100) return read(deadline - Clock::now(), head);
    if (!head && reply.header("transfer-encoding") == "chunked") {
      if (!readChunks(reply.body, deadline)) return std::nullopt;
      return reply;
    }
    // Neither a length nor chunks: the body ends with the connection (an HTTP/1.0 answer
    // written in pieces).
    if (!head && reply.headers.count("content-length") == 0 && reply.status >= 200 &&
        reply.status != 204 && reply.status != 304) {
      while (fill(deadline)) {
      }
      if (!eof_) return std::nullopt;
      reply.body = std::move(buffer_);
      buffer_.clear();
      return reply;
    }
    const std::size_t length =
        head ? 0 : static_cast<std::size_t>(std::stoull("0" + reply.header("content-length")));
    while (buffer_.size() < length)
      if (!fill(deadline)) return std::nullopt;
    reply.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return reply;
  }

  // Whether the server closed the connection (end of stream or reset) within TIMEOUT; bytes
  // that arrive meanwhile are kept for read().
  bool closedWithin(Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    while (fill(deadline)) {
    }
    return eof_;
  }

 private:
  // Chunks up to the last one (no trailer fields expected); false on a framing fault.
  bool readChunks(std::string& body, Clock::time_point deadline) {
    for (;;) {
      std::size_t lineEnd;
      while ((lineEnd = buffer_.find("\r\n")) == std::string::npos)
        if (!fill(deadline)) return false;
      std::size_t size = 0;
      const std::string line = buffer_.substr(0, lineEnd);
      if (line.empty() || line.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return false;
      size = std::stoul(line, nullptr, 16);
      buffer_.erase(0, lineEnd + 2);
      while (buffer_.size() < size + 2)
        if (!fill(deadline)) return false;
      if (buffer_.compare(size, 2, "\r\n") != 0) return false;
      body.append(buffer_, 0, size);
      buffer_.erase(0, size + 2);
      if (size == 0) return true;
    }
  }

  bool fill(Clock::time_point deadline) {
    if (eof_) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[16384];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buffer_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string buffer_;
};

// A request as clients commonly write it, with Content-Length when there is a body.
inline std::string httpRequest(std::string_view method, std::string_view target,
                               std::string_view body = {},
                               const std::vector<std::string>& headers = {}) {
  std::string out(method);
  out += ' ';
  out += target;
  out += " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& h : headers) out += h + "\r\n";
  if (!body.empty() || method == "POST" || method == "PUT")
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

// One request on a connection of its own.
inline std::optional<HttpReply> exchange(std::uint16_t port, std::string_view method,
                                         std::string_view target, std::string_view body = {},
                                         const std::vector<std::string>& headers = {},
                                         const std::string& from = {}) {
  HttpConnection c(port, from);
  if (!c.connected() || !c.send(httpRequest(method, target, body, headers))) return std::nullopt;
  return c.read(std::chrono::seconds(10), method == "HEAD");
}

}  // namespace nodeagent::test
