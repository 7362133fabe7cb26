#pragma once
// How available a node was: the share of the minutes of a window in which it reported, from the
// store's per-minute roll-ups (a roll-up row is a minute with at least one report). A node
// counts from the minute it was first seen: one added yesterday is not 14% available over a
// week for the six days before it existed.
//
// A minute with a report is a minute the node was current when -stale-after is a minute or
// more: the report keeps it current to the minute's end. With a shorter -stale-after (30 s by
// default) the figure is the share of minutes with a report, an upper bound of the time
// current: a node reporting every 5 s is current through such a minute, one reporting every
// 50 s only part of it.

#include <cstdint>
#include <optional>

#include "store/report_store.hpp"

namespace nodeagent::foresight {

using store::Nanos;

// The window's whole minutes: from the minute FROM falls in (or FIRST_SEEN's, when later) to
// the one TO falls in, that minute excluded. An empty count when they are none.
std::int64_t windowMinutes(Nanos from, Nanos to, Nanos firstSeen);

// The minute T falls in, as its start.
Nanos minuteOf(Nanos t);

// REPORTED minutes (counted over the same minutes) as a share of the window's, 0 to 1; none for
// a window of no minutes.
std::optional<double> availability(std::int64_t reported, Nanos from, Nanos to, Nanos firstSeen);

}  // namespace nodeagent::foresight
