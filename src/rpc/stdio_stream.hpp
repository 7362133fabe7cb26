#pragma once
// The standard-streams node transport ("stdio:").

#include <memory>
#include <string>

#include "rpc/node_client.hpp"
#include "rpc/stream_timings.hpp"
#include "types/result.hpp"

namespace nodeagent {

// Requests go to OUT_FD and answers come from IN_FD (the process's own 1 and 0 without
// arguments). The descriptors stay open and owned by the caller; the transport works on its own
// copies.
Result<std::unique_ptr<RpcTransport>> openStdioTransport(int inFd, int outFd,
                                                         const StreamTimings& timings);
Result<std::unique_ptr<RpcTransport>> openStdioTransport();

}  // namespace nodeagent
