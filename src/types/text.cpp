// Stand-in until the real implementation lands.
#include "types/text.hpp"
namespace nodeagent {
std::string_view trimSpace(std::string_view t) { return t; }
std::string quote(std::string_view t) { return "\"" + std::string(t) + "\""; }
}  // namespace nodeagent
