#include "metrics/proc_fs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "metrics/unique_fd.hpp"

namespace nodeagent {

std::string procRoot() {
  const char* root = std::getenv("HOST_PROC");
  if (root != nullptr && *root != '\0') return root;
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

UniqueFd openForReading(const std::string& path) {
  if (path.find('\0') != std::string::npos) return UniqueFd();
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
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
  UniqueFd fd = openForReading(path);
  if (!fd) return std::nullopt;
  // The kernel's first line of "stat" is about a hundred bytes; one small read nearly always
  // holds it whole.
  std::string line;
  char buffer[512];
  for (;;) {
    ssize_t n = readSome(fd.get(), buffer, sizeof buffer);
    if (n < 0) return std::nullopt;
    if (n == 0) return line;
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    std::size_t newline = chunk.find('\n');
    if (newline != std::string_view::npos) {
      line.append(chunk.substr(0, newline));
      return line;
    }
    line.append(chunk);
  }
}

std::optional<std::string> readWholeFile(const std::string& path) {
  UniqueFd fd = openForReading(path);
  if (!fd) return std::nullopt;
  std::string content;
  char buffer[4096];
  for (;;) {
    ssize_t n = readSome(fd.get(), buffer, sizeof buffer);
    if (n == 0) return content;
    if (n < 0) {
      std::size_t lastNewline = content.rfind('\n');
      content.resize(lastNewline == std::string::npos ? 0 : lastNewline + 1);
      return content;
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace nodeagent
