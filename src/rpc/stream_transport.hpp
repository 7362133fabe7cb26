#pragma once
// The transport over stream links: requests written on the current link, answers read from it
// by a background reader and handed to the waiting call by their id, the link re-established
// through its dialer when a request cannot be written.

#include <memory>
#include <string>

#include "rpc/node_client.hpp"
#include "rpc/stream_link.hpp"
#include "rpc/stream_timings.hpp"
#include "types/result.hpp"

namespace nodeagent {

// Opens the first link through DIALER on the I/O thread and returns the transport over it.
// The wait is bounded by the connect limit; BACKSTOP is the text should the dialer itself not
// return in time (a last guard: every step of the dialer has its own limit).
Result<std::unique_ptr<RpcTransport>> openStreamTransport(std::unique_ptr<StreamDialer> dialer,
                                                          const StreamTimings& timings,
                                                          std::string backstop);

}  // namespace nodeagent
