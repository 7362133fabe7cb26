#pragma once
// Unsigned 64-bit arithmetic that stops at its ends: a report must never carry a figure that
// wrapped around.

#include <cstdint>
#include <limits>

namespace nodeagent {

inline constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

inline std::uint64_t addSat(std::uint64_t a, std::uint64_t b) {
  return b > kSaturated - a ? kSaturated : a + b;
}
inline std::uint64_t subSat(std::uint64_t a, std::uint64_t b) { return b > a ? 0 : a - b; }
inline std::uint64_t mulSat(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  return __builtin_mul_overflow(a, b, &out) ? kSaturated : out;
}

}  // namespace nodeagent
