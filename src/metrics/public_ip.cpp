// Stand-in until the real implementation lands.
#include "metrics/address.hpp"
namespace nodeagent {
std::string getPublicIP() { return "unknown"; }
}  // namespace nodeagent
