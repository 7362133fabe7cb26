#pragma once
// The wall clock with the process's zone, for time stamps and log headers.

#include "types/node_status.hpp"

namespace nodeagent {

// Now, with nanoseconds and the local zone's offset (TZ, else the system's zone).
Time wallClockNow();

}  // namespace nodeagent
