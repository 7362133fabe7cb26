#include "foresight/height_watch.hpp"

#include <algorithm>

namespace nodeagent::foresight {

void HeightWatch::add(std::int64_t height, Nanos at, std::int64_t blocks, Nanos hold) {
  if (drop_ && !standing(at, hold)) drop_.reset();
  if (!seen_) {
    seen_ = true;
    last_ = highest_ = height;
    return;
  }
  // In __int128: heights are any non-negative int64, BLOCKS any the rules allow.
  if (static_cast<__int128>(last_) - height > blocks) {
    // A second drop before the first was made good is measured from the first one's highest.
    const std::int64_t from = drop_ ? std::max(drop_->from, highest_) : highest_;
    drop_ = HeightDrop{from, height, at};
    ++drops_;
    highest_ = height;
  } else {
    highest_ = std::max(highest_, height);
    if (drop_ && height > drop_->from) drop_.reset();
  }
  last_ = height;
}

std::optional<HeightDrop> HeightWatch::standing(Nanos now, Nanos hold) const {
  if (!drop_ || static_cast<__int128>(now) - drop_->at >= hold) return std::nullopt;
  return drop_;
}

std::optional<std::int64_t> HeightWatch::last() const {
  if (!seen_) return std::nullopt;
  return last_;
}

}  // namespace nodeagent::foresight
