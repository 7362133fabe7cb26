#pragma once
// A small HTTPS/1.1 server on 127.0.0.1 for tests, with a throw-away certificate authority made
// at test time. Serves one connection at a time; each connection gets one scripted answer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace nodeagent::test {

// ca.pem, server.pem and server.key in a fresh temporary directory, removed afterwards.
struct TestPki {
  explicit TestPki(const std::string& san = "IP:127.0.0.1") : TestPki(san, "") {}
  // With OTHER_SAN, also other.pem and other.key: a second certificate from the same authority.
  TestPki(const std::string& san, const std::string& otherSan) : dir(home.str()) {
    std::string command = "bash '" NODE_AGENT_SOURCE_DIR "/tests/e2e/net_test_pki.bash' '" + dir +
                          "' '" + san + "' '" + otherSan + "'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("making the test PKI failed");
  }
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  std::string caFile() const { return dir + "/ca.pem"; }
  std::string certFile() const { return dir + "/server.pem"; }
  std::string keyFile() const { return dir + "/server.key"; }
  std::string otherCertFile() const { return dir + "/other.pem"; }
  std::string otherKeyFile() const { return dir + "/other.key"; }

  TempDir home;  // removed with the files in it when the PKI goes
  std::string dir;
};

class TlsTestServer {
 public:
  // ANSWER gets the request head and body as received and returns the bytes to send back; the
  // connection is closed after each answer.
  using Answer = std::function<std::string(const std::string& request)>;

  TlsTestServer(const TestPki& pki, Answer answer) : answer_(std::move(answer)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (ctx_ == nullptr || SSL_CTX_use_certificate_chain_file(ctx_, pki.certFile().c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, pki.keyFile().c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("TLS server setup");
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0)
      throw std::runtime_error("bind/listen");
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~TlsTestServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    SSL_CTX_free(ctx_);
  }

  std::uint16_t port() const { return port_; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_.load(); }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      ++connections_;
      timeval timeout{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        std::string request;
        if (readRequest(ssl, request)) {
          {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
          }
          std::string reply = answer_(request);
          SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
        }
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ERR_clear_error();
      ::close(fd);
    }
  }

  static bool readRequest(SSL* ssl, std::string& request) {
    char buffer[4096];
    std::size_t end;
    while ((end = request.find("\r\n\r\n")) == std::string::npos) {
      int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) return false;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    std::size_t length = 0;
    std::size_t at = request.find("Content-Length: ");
    if (at != std::string::npos && at < end) length = std::stoul(request.substr(at + 16));
    while (request.size() < end + 4 + length) {
      int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) return false;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

  Answer answer_;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

}  // namespace nodeagent::test
