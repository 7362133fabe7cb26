// Stand-in until the real implementation lands.
#include "agent/log.hpp"
#include <unistd.h>
#include <cstdlib>
namespace nodeagent {
std::string formatLogLine(const Time&, std::string_view m) { return std::string(m) + "\n"; }
void logLine(std::string_view m) { auto l = std::string(m) + "\n"; (void)!write(2, l.data(), l.size()); }
void logFatal(std::string_view m, int s) { logLine(m); std::_Exit(s); }
}  // namespace nodeagent
