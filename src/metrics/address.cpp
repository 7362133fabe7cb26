// Stand-in until the real implementation lands.
#include "metrics/address.hpp"
namespace nodeagent {
std::string getPrivateIP() { return "unknown"; }
}  // namespace nodeagent
