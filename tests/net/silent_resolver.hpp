#pragma once
// A name server that takes every query and answers none, for a process in a network namespace of
// its own: a private mount namespace whose /etc/resolv.conf names 127.0.0.1 only (and whose
// /etc/nsswitch.conf asks files, then DNS), the loopback brought up, and a UDP socket on
// 127.0.0.1:53 on which the queries queue unread. Names not in /etc/hosts then never resolve:
// the system resolver waits out its own time-outs (RESOLVER_OPTIONS) before it gives up. A
// ScriptedNameServer on that socket answers some names and keeps silent for the others.

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace nodeagent::test {

struct SilentResolver {
  int socket = -1;  // the name server's socket: queries arrive here; -1 when setting up failed
  std::string failure;
};

namespace detail {

inline bool bindText(const std::string& text, const char* over, std::string& failure) {
  char path[] = "/tmp/silent-resolver-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) {
    failure = "mkstemp: " + std::string(std::strerror(errno));
    return false;
  }
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  // The mount keeps the file's contents; its name is not needed afterwards.
  const bool bound = written && ::mount(path, over, nullptr, MS_BIND, nullptr) == 0;
  if (!bound) failure = "bind mount over " + std::string(over) + ": " + std::strerror(errno);
  ::unlink(path);
  return bound;
}

}  // namespace detail

// Sets the calling process up as described above. Call it single-threaded, after entering a
// network namespace of its own (only that namespace's loopback is touched).
inline SilentResolver enterSilentResolver(
    const std::string& resolverOptions = "options timeout:30 attempts:2\n") {
  SilentResolver result;
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    result.failure = "private mount namespace: " + std::string(std::strerror(errno));
    return result;
  }
  if (!detail::bindText("nameserver 127.0.0.1\n" + resolverOptions, "/etc/resolv.conf",
                        result.failure) ||
      (::access("/etc/nsswitch.conf", F_OK) == 0 &&
       !detail::bindText("hosts: files dns\n", "/etc/nsswitch.conf", result.failure)))
    return result;

  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    result.failure = "socket: " + std::string(std::strerror(errno));
    return result;
  }
  ifreq loopback{};
  std::strcpy(loopback.ifr_name, "lo");
  if (::ioctl(fd, SIOCGIFFLAGS, &loopback) != 0 ||
      (loopback.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &loopback) != 0)) {
    result.failure = "loopback up: " + std::string(std::strerror(errno));
    ::close(fd);
    return result;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    result.failure = "bind 127.0.0.1:53: " + std::string(std::strerror(errno));
    ::close(fd);
    return result;
  }
  result.socket = fd;
  return result;
}

// The name server on the socket of enterSilentResolver, served by a thread of the calling
// process: the names of ANSWERS get their IPv4 address (an A record; no AAAA record), the names
// of MISSING do not exist, and any other name gets no answer at all (nor does any name once
// silence() is called). Every name asked for is counted.
class ScriptedNameServer {
 public:
  ScriptedNameServer(int socket, std::map<std::string, std::string> answers,
                     std::set<std::string> missing = {})
      : socket_(socket),
        answers_(std::move(answers)),
        missing_(std::move(missing)),
        thread_([this] { serve(); }) {}
  ~ScriptedNameServer() {
    stop_ = true;
    thread_.join();
  }

  void silence() { silent_ = true; }

  // Queries for NAME so far (A and AAAA each count).
  int asked(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto it = asked_.find(name);
    return it == asked_.end() ? 0 : it->second;
  }

 private:
  void serve() {
    unsigned char query[512];
    while (!stop_) {
      pollfd ready{socket_, POLLIN, 0};
      if (::poll(&ready, 1, 50) != 1) continue;
      sockaddr_in from{};
      socklen_t fromLength = sizeof from;
      const ssize_t n = ::recvfrom(socket_, query, sizeof query, 0,
                                   reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (n < 12) continue;
      // The question: length-prefixed labels up to the empty one, then type and class.
      std::string name;
      std::size_t at = 12;
      while (at < static_cast<std::size_t>(n) && query[at] != 0) {
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(query + at + 1),
                    std::min<std::size_t>(query[at], static_cast<std::size_t>(n) - at - 1));
        at += 1 + query[at];
      }
      if (at + 5 > static_cast<std::size_t>(n)) continue;
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      {
        std::lock_guard lock(mutex_);
        ++asked_[name];
      }
      auto address = answers_.find(name);
      // Also with a search domain the system may append once the name itself does not exist.
      const bool missing = std::any_of(missing_.begin(), missing_.end(), [&](const std::string& m) {
        return name == m || name.rfind(m + ".", 0) == 0;
      });
      if (silent_ || (address == answers_.end() && !missing)) continue;

      const bool typeA = query[at + 1] == 0 && query[at + 2] == 1;
      const bool withRecord = !missing && typeA;
      std::string reply(reinterpret_cast<char*>(query), at + 5);
      reply[2] = static_cast<char>(0x81);                   // an answer, recursion desired
      reply[3] = static_cast<char>(missing ? 0x83 : 0x80);  // recursion available; no such name
      const char counts[] = {0, 1, 0, static_cast<char>(withRecord ? 1 : 0), 0, 0, 0, 0};
      reply.replace(4, 8, counts, 8);
      if (withRecord) {
        in_addr ipv4{};
        ::inet_pton(AF_INET, address->second.c_str(), &ipv4);
        const char record[] = {'\xc0', 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
        reply.append(record, sizeof record);
        reply.append(reinterpret_cast<const char*>(&ipv4), 4);
      }
      ::sendto(socket_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
               fromLength);
    }
  }

  int socket_;
  const std::map<std::string, std::string> answers_;
  const std::set<std::string> missing_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> silent_{false};
  mutable std::mutex mutex_;
  std::map<std::string, int> asked_;
  std::thread thread_;
};

}  // namespace nodeagent::test
