#pragma once
// Reading the kernel's process file system, whose root can be moved with "HOST_PROC" (a container
// watching its host mounts the host's /proc elsewhere).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "net/environment.hpp"

namespace nodeagent {

// "HOST_PROC" when set and not empty, else "/proc".
std::string procRoot(const EnvLookup& env);

// ROOT joined with NAME by "/" and normalised lexically: repeated separators collapse, "."
// elements go, ".." cancels the element before it (and stops at "/"); "" becomes ".".
std::string joinPath(std::string_view root, std::string_view name);
std::string cleanPath(std::string_view path);

// Both readers take regular files only (the kernel's files under /proc are regular files too).
// Anything else (a FIFO, a device such as /dev/zero, a directory) reads as a file that can't be
// opened, without blocking and without reading a byte.

// Longest first line read, without its line feed.
inline constexpr std::size_t kFirstLineCap = 4096;
// Largest whole file read.
inline constexpr std::size_t kWholeFileCap = 1024 * 1024;

// The bytes before the first line feed (all of them when there is none). Reads only as far as
// the first line feed, so the cost does not grow with the rest of the file. Nothing when the file
// can't be opened, a read fails before the line ends, or the line is longer than kFirstLineCap.
std::optional<std::string> readFirstLine(const std::string& path);

// The whole file. Nothing when it can't be opened or holds more than kWholeFileCap bytes; a read
// error partway keeps the complete lines read until then.
std::optional<std::string> readWholeFile(const std::string& path);

}  // namespace nodeagent
