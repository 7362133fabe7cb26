// Stand-in until the real implementation lands.
#include "agent/report_sender.hpp"
namespace nodeagent {
Result<void> reportToServer(NodeStatus, std::string_view) { return Error{"failed to post to server: not implemented"}; }
}  // namespace nodeagent
