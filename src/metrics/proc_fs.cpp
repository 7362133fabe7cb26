#include "metrics/proc_fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "types/unique_fd.hpp"

namespace nodeagent {

std::string procRoot(const EnvLookup& env) {
  std::string root = envValue(env, "HOST_PROC");
  if (!root.empty()) return root;
  return "/proc";
}

std::string cleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t leadingUps = 0;  // ".." elements a relative path keeps at its front
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.size() > leadingUps) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
        ++leadingUps;
      }
      continue;
    }
    parts.push_back(part);
  }
  if (parts.empty()) return rooted ? std::string("/") : std::string(".");
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0 || rooted) out += '/';
    out += parts[i];
  }
  return out;
}

std::string joinPath(std::string_view root, std::string_view name) {
  std::string joined(root);
  joined += '/';
  joined += name;
  return cleanPath(joined);
}

namespace {

bool isRegular(const struct stat& info) { return S_ISREG(info.st_mode); }

// Opens PATH when it names a regular file, which the kernel's own files under /proc are too. A
// FIFO would block the open and every read, a device such as /dev/zero never ends, a directory
// has nothing to read: all of them count as unreadable. The path is checked before the open, so
// that no device is ever opened (opening some has effects), and the open file again, in case the
// path changed in between. O_NONBLOCK keeps a file swapped for a FIFO from blocking the open;
// on the regular files that remain it changes nothing, and a /proc file that would wait for data
// (kmsg) fails its read at once instead.
UniqueFd openRegularFile(const std::string& path) {
  if (path.find('\0') != std::string::npos) return UniqueFd();
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !isRegular(info)) return UniqueFd();
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (raw < 0 && errno == EINTR);
  UniqueFd fd(raw);
  if (!fd || ::fstat(fd.get(), &info) != 0 || !isRegular(info)) return UniqueFd();
  return fd;
}

// read() that resumes after a signal; -1 on a real error.
ssize_t readSome(int fd, char* buffer, std::size_t size) {
  ssize_t n;
  do {
    n = ::read(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace

std::optional<std::string> readFirstLine(const std::string& path) {
  UniqueFd fd = openRegularFile(path);
  if (!fd) return std::nullopt;
  // The kernel's first line of "stat" is about a hundred bytes (some 230 at most); one small
  // read nearly always holds it whole.
  std::string line;
  char buffer[512];
  for (;;) {
    // One byte past the cap tells a line of exactly the cap from a longer one.
    const std::size_t room = kFirstLineCap + 1 - line.size();
    ssize_t n = readSome(fd.get(), buffer, std::min(sizeof buffer, room));
    if (n < 0) return std::nullopt;
    if (n == 0) return line;
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    std::size_t newline = chunk.find('\n');
    line.append(chunk.substr(0, newline));
    if (line.size() > kFirstLineCap) return std::nullopt;
    if (newline != std::string_view::npos) return line;
  }
}

std::optional<std::string> readWholeFile(const std::string& path) {
  UniqueFd fd = openRegularFile(path);
  if (!fd) return std::nullopt;
  std::string content;
  char buffer[4096];
  for (;;) {
    // One byte past the cap tells a file of exactly the cap from a longer one.
    const std::size_t room = kWholeFileCap + 1 - content.size();
    ssize_t n = readSome(fd.get(), buffer, std::min(sizeof buffer, room));
    if (n == 0) return content;
    if (n < 0) {
      std::size_t lastNewline = content.rfind('\n');
      content.resize(lastNewline == std::string::npos ? 0 : lastNewline + 1);
      return content;
    }
    content.append(buffer, static_cast<std::size_t>(n));
    // Cut figures would read as figures: a file over the cap is not read at all.
    if (content.size() > kWholeFileCap) return std::nullopt;
  }
}

}  // namespace nodeagent
