// Stand-in until the real implementation lands.
#include "agent/config.hpp"
namespace nodeagent {
ParseOutcome parseArguments(const std::vector<std::string>&) { return {}; }
AgentConfig parseConfig(int, char**) { return {}; }
}  // namespace nodeagent
