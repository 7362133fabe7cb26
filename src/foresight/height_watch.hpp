#pragma once
// A height that goes backwards: a node resyncing from scratch, a client restarted on a fresh
// chain, a database restored from an old copy. Short reorgs move a height back a block or two
// and are no such thing, so only a drop by more than a number of blocks counts.
//
// A drop stands until the height passes the highest one before it (the node is back where it
// was) or until it is old enough that its news has been told. Only numeric heights count; a
// report without one (N/A, a fetch error) leaves the watch as it was, so a node that was down
// between its old chain and its new one is still seen to have dropped.

#include <cstdint>
#include <optional>

#include "store/report_store.hpp"

namespace nodeagent::foresight {

using store::Nanos;

struct HeightDrop {
  std::int64_t from = 0;  // the highest height before the drop
  std::int64_t to = 0;    // the height it dropped to
  Nanos at = 0;           // when the report showing it arrived
};

class HeightWatch {
 public:
  // A report of HEIGHT arriving at AT, in arrival order. A drop below the previous height by
  // more than BLOCKS starts a drop (or deepens the one standing, whose highest stays); a drop
  // stands for HOLD at most.
  void add(std::int64_t height, Nanos at, std::int64_t blocks, Nanos hold);

  // The drop standing at NOW: none once the height passed its highest, or HOLD after it.
  std::optional<HeightDrop> standing(Nanos now, Nanos hold) const;

  // Drops seen since the watch began.
  std::uint32_t drops() const { return drops_; }
  std::optional<std::int64_t> last() const;

 private:
  bool seen_ = false;
  std::int64_t last_ = 0;
  std::int64_t highest_ = 0;  // since the last drop
  std::uint32_t drops_ = 0;
  std::optional<HeightDrop> drop_;  // the last drop, until the height passed its highest
};

}  // namespace nodeagent::foresight
