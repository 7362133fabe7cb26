#pragma once
// Runs a function in a child process inside a network namespace of its own: no interface but a
// loopback that is down, and no route, so nothing it does can reach any network.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

namespace nodeagent::test {

struct NetnsOutcome {
  bool unsupported = false;  // the namespace could not be made here (no privilege, no support)
  bool timedOut = false;
  std::string output;  // what BODY returned: empty means success
};

// BODY returns a description of what went wrong, or an empty text. The child is killed after
// LIMIT. Only the calling thread is copied into the child, so call this before the test process
// starts threads whose state BODY relies on.
inline NetnsOutcome runInEmptyNetns(const std::function<std::string()>& body,
                                    std::chrono::seconds limit = std::chrono::seconds(60)) {
  NetnsOutcome outcome;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    outcome.output = "pipe failed";
    return outcome;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    outcome.output = "fork failed";
    return outcome;
  }
  if (pid == 0) {
    ::close(fds[0]);
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(77);
    std::string text = body();
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
      ssize_t n = ::write(fds[1], p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      outcome.timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd pfd{fds[0], POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    outcome.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
    outcome.unsupported = true;
  else if (!outcome.timedOut && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    outcome.output += " (child ended abnormally)";
  }
  return outcome;
}

}  // namespace nodeagent::test
