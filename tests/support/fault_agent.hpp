#pragma once
// The built agent as a child process for the fault and soak runs: a controlled environment, its
// standard error read on a thread into time-stamped lines, and its end (exit status or signal)
// recorded when it happens.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace nodeagent::test {

struct LogLine {
  std::string text;  // without its line feed
  std::chrono::steady_clock::time_point at;
};

class AgentRun {
 public:
  // ENV is the agent's whole environment, besides the sanitizer settings of this process.
  AgentRun(const std::string& binary, const std::vector<std::string>& args,
           std::vector<std::string> env) {
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* v = ::getenv(name)) env.push_back(std::string(name) + "=" + v);
    std::vector<std::string> argv = {binary};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argvp, envp;
    for (auto& a : argv) argvp.push_back(a.data());
    argvp.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(fds[1], 2);
      // Not every peer's socket is close-on-exec (Asio's are not): a listening socket inherited
      // by the agent would go on accepting connections after its peer stopped.
      ::close_range(3, ~0U, 0);
      for (int s : {SIGHUP, SIGINT, SIGPIPE, SIGTERM}) ::signal(s, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(argvp[0], argvp.data(), envp.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] { readLoop(fd); });
  }

  ~AgentRun() {
    kill();
    if (reader_.joinable()) reader_.join();
  }
  AgentRun(const AgentRun&) = delete;
  AgentRun& operator=(const AgentRun&) = delete;

  pid_t pid() const { return pid_; }

  // Waits until at least N lines have come, or TIMEOUT passed, or standard error ended.
  template <class Rep, class Period>
  bool waitForLines(std::size_t n, std::chrono::duration<Rep, Period> timeout) {
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, [&] { return lines_.size() >= n || ended_; }) &&
           lines_.size() >= n;
  }
  std::vector<LogLine> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Text of an unterminated last line, if the stream ended inside one.
  std::string partial() const {
    std::lock_guard lock(mutex_);
    return pending_;
  }

  // True while the process runs; once it has ended, its wait status is kept in status().
  bool alive() {
    if (status_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = status;
      return false;
    }
    return true;
  }
  std::optional<int> status() const { return status_; }

  std::string describeEnd() const {
    if (!status_) return "still running";
    if (WIFEXITED(*status_)) return "exited with status " + std::to_string(WEXITSTATUS(*status_));
    if (WIFSIGNALED(*status_)) return "killed by signal " + std::to_string(WTERMSIG(*status_));
    return "ended with wait status " + std::to_string(*status_);
  }

  // Waits for the process to end by itself.
  template <class Rep, class Period>
  bool waitExit(std::chrono::duration<Rep, Period> timeout) {
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    while (alive()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      ::usleep(20'000);
    }
    return true;
  }

  // Sends SIGKILL without waiting: a thread stuck in a FUSE call holds the process until the
  // file system's server goes away.
  void signalKill() {
    if (alive()) ::kill(pid_, SIGKILL);
  }

  void kill() {
    if (alive()) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      status_ = status;
    }
  }

 private:
  void readLoop(int fd) {
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      auto now = std::chrono::steady_clock::now();
      std::lock_guard lock(mutex_);
      if (n <= 0) {
        ended_ = true;
        break;
      }
      pending_.append(buf, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
        lines_.push_back(LogLine{pending_.substr(0, nl), now});
        pending_.erase(0, nl + 1);
      }
      changed_.notify_all();
    }
    changed_.notify_all();
    ::close(fd);
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<LogLine> lines_;
  std::string pending_;
  bool ended_ = false;
};

}  // namespace nodeagent::test
