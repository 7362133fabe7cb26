#pragma once
// A name server that takes every query and answers none, for a process in a network namespace of
// its own: a private mount namespace whose /etc/resolv.conf names 127.0.0.1 only (and whose
// /etc/nsswitch.conf asks files, then DNS), the loopback brought up, and a UDP socket on
// 127.0.0.1:53 on which the queries queue unread. Names not in /etc/hosts then never resolve:
// the system resolver waits out its own time-outs (RESOLVER_OPTIONS) before it gives up.

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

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

}  // namespace nodeagent::test
