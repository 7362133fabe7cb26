#include "agent/service_notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "types/text.hpp"

namespace nodeagent {

namespace {

// The system's text for ERR as it reads inside a sentence ("no such file or directory").
std::string systemText(int err) { return inSentence(std::strerror(err)); }

std::optional<std::uint64_t> parseDecimal(const std::string& text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

ServiceNotifier::ServiceNotifier(std::string address) : address_(std::move(address)) {}

std::unique_ptr<ServiceNotifier> ServiceNotifier::fromEnvironment(const EnvLookup& env) {
  std::string address = envValue(env, "NOTIFY_SOCKET");
  if (address.empty()) return nullptr;
  return std::make_unique<ServiceNotifier>(std::move(address));
}

Result<void> ServiceNotifier::send(std::string_view message) {
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  socklen_t length;
  if (!address_.empty() && address_.front() == '@') {
    // Abstract: a leading NUL, and the name without a terminator.
    if (address_.size() > sizeof to.sun_path) return Error{"NOTIFY_SOCKET is too long"};
    std::memcpy(to.sun_path + 1, address_.data() + 1, address_.size() - 1);
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
  } else if (!address_.empty() && address_.front() == '/') {
    if (address_.size() >= sizeof to.sun_path) return Error{"NOTIFY_SOCKET is too long"};
    if (address_.find('\0') != std::string::npos) return Error{"NOTIFY_SOCKET holds a NUL byte"};
    std::memcpy(to.sun_path, address_.data(), address_.size());
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size() + 1);
  } else {
    return Error{"NOTIFY_SOCKET is neither an absolute path nor an abstract name"};
  }

  // One socket for the process's life; a non-blocking one, so that no send can hold the cycle.
  if (!socket_) {
    socket_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket_) return Error{"socket: " + systemText(errno)};
  }
  ssize_t sent;
  do {
    sent = ::sendto(socket_.get(), message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                    reinterpret_cast<const sockaddr*>(&to), length);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return Error{"send to " + address_ + ": " + systemText(errno)};
  return {};
}

std::optional<std::chrono::microseconds> watchdogTimeout(const EnvLookup& env, pid_t pid) {
  const std::string forPid = envValue(env, "WATCHDOG_PID");
  if (!forPid.empty() && parseDecimal(forPid) != static_cast<std::uint64_t>(pid)) {
    return std::nullopt;
  }
  std::optional<std::uint64_t> usec = parseDecimal(envValue(env, "WATCHDOG_USEC"));
  if (!usec || *usec == 0) return std::nullopt;
  // Beyond any real setting (systemd's own limit is far below), and chrono must not overflow.
  constexpr std::uint64_t kLongest = std::uint64_t(1) << 52;
  return std::chrono::microseconds(static_cast<std::int64_t>(std::min(*usec, kLongest)));
}

}  // namespace nodeagent
