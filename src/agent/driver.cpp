// Stand-in until the real implementation lands.
#include "agent/driver.hpp"
#include <cstdlib>
namespace nodeagent {
void runAgent(int, char**) { std::exit(1); }
}  // namespace nodeagent
