// Stand-in until the real implementation lands.
#include "types/report_body.hpp"
namespace nodeagent {
Result<std::string> encodeReportBody(const NodeStatus&) { return std::string("{}"); }
void appendJsonString(std::string& out, std::string_view text) { out += "\""; out += text; out += "\""; }
Result<void> appendJsonFloat(std::string& out, double) { out += "0"; return {}; }
void appendJsonUint(std::string& out, std::uint64_t v) { out += std::to_string(v); }
Result<void> appendJsonTime(std::string& out, const Time&) { out += "\"\""; return {}; }
}  // namespace nodeagent
