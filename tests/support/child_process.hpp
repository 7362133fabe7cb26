#pragma once
// A built program run as operators run it: arguments, a controlled environment, standard error
// on a pipe read line by line, signals and the exit status.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

namespace nodeagent::test {

class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;

  // ENV is the whole environment, but for the sanitizers' options, which are passed on.
  ChildProcess(const std::string& binary, const std::vector<std::string>& args,
               std::vector<std::string> env = {"TZ=UTC"}, const std::string& cwd = {}) {
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* v = getenv(name)) env.push_back(std::string(name) + "=" + v);
    std::vector<std::string> argv = {binary};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argvp, envp;
    for (auto& a : argv) argvp.push_back(a.data());
    argvp.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    pid_ = fork();
    if (pid_ == 0) {
      int devnull = ::open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(fds[1], 2);
      for (int s : {SIGHUP, SIGINT, SIGTERM, SIGPIPE}) ::signal(s, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
      execve(argvp[0], argvp.data(), envp.data());
      _exit(127);
    }
    ::close(fds[1]);
    err_ = fds[0];
  }

  ~ChildProcess() {
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (err_ >= 0) ::close(err_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int s) { ::kill(pid_, s); }

  // The next whole line of standard error, or nothing once it ended or TIMEOUT passed.
  std::optional<std::string> readLine(Clock::duration timeout = std::chrono::seconds(20)) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      const std::size_t nl = pending_.find('\n');
      if (nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        all_ += line + "\n";
        return line;
      }
      if (eof_ || !fill(deadline)) return std::nullopt;
    }
  }

  // Reads lines until one matches PATTERN; its match, or nothing.
  std::optional<std::smatch> waitForLine(const std::regex& pattern,
                                         Clock::duration timeout = std::chrono::seconds(20)) {
    const auto deadline = Clock::now() + timeout;
    while (auto line = readLine(deadline - Clock::now())) {
      lastMatched_ = *line;
      std::smatch m;
      if (std::regex_search(lastMatched_, m, pattern)) return m;
    }
    return std::nullopt;
  }

  // Everything read so far, line feeds included.
  const std::string& output() const { return all_; }

  // Reads what is left of standard error (until it ends or TIMEOUT passed).
  const std::string& drain(Clock::duration timeout = std::chrono::seconds(20)) {
    while (readLine(timeout)) {
    }
    return all_;
  }

  // The wait status once the process ended, or nothing after TIMEOUT.
  std::optional<int> waitExit(Clock::duration timeout = std::chrono::seconds(20)) {
    const auto deadline = Clock::now() + timeout;
    do {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return status;
      }
      usleep(10'000);
    } while (Clock::now() < deadline);
    return std::nullopt;
  }

 private:
  bool fill(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{err_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(err_, buf, sizeof buf);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int err_ = -1;
  bool eof_ = false;
  bool exited_ = false;
  std::string pending_;
  std::string all_;
  std::string lastMatched_;
};

}  // namespace nodeagent::test
