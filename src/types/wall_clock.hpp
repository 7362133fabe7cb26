#pragma once
// The wall clock: with the process's zone, for time stamps and log headers; and as nanoseconds
// since the epoch, the form the collector stores times in.

#include <cstdint>

#include "types/node_status.hpp"

namespace nodeagent {

// Now, with nanoseconds and the local zone's offset (TZ, else the system's zone).
Time wallClockNow();

// This host's clock: nanoseconds since the epoch. What the collector compares with stored times
// follows the store's clock (store::StoreClock) instead.
std::int64_t wallNow();

// NANOS since the epoch as a UTC time.
Time timeOfNanos(std::int64_t nanos);

}  // namespace nodeagent
