// Stand-in until the real implementation lands.
#include "agent/duration.hpp"
namespace nodeagent {
std::optional<std::int64_t> parseDuration(std::string_view) { return std::nullopt; }
std::string formatDuration(std::int64_t) { return "0s"; }
}  // namespace nodeagent
