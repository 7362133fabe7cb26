#pragma once
// Reading the kernel's process file system, whose root can be moved with "HOST_PROC" (a container
// watching its host mounts the host's /proc elsewhere).

#include <optional>
#include <string>
#include <string_view>

namespace nodeagent {

// "HOST_PROC" when set and not empty, else "/proc".
std::string procRoot();

// ROOT joined with NAME by "/" and normalised lexically: repeated separators collapse, "."
// elements go, ".." cancels the element before it (and stops at "/"); "" becomes ".".
std::string joinPath(std::string_view root, std::string_view name);
std::string cleanPath(std::string_view path);

// The bytes before the first line feed (all of them when there is none). Reads only as far as
// the first line feed, so the cost does not grow with the rest of the file. Nothing when the file
// can't be opened or a read fails before the line ends.
std::optional<std::string> readFirstLine(const std::string& path);

// The whole file. Nothing when it can't be opened; a read error partway keeps the complete lines
// read until then.
std::optional<std::string> readWholeFile(const std::string& path);

}  // namespace nodeagent
