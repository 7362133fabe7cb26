#pragma once
// Silences as values, with Alertmanager's rules: a silence holds back the notices of every alert
// whose labels satisfy all of its matchers, from startsAt until endsAt. Pending before it starts,
// active until it ends, expired after; expiring one ends it now. Posting a silence with the id
// of one in force changes it in place when only its end or its texts change (or, before it
// starts, its times), and otherwise expires it and makes a new one with a new id, as
// Alertmanager does. Times are kept to the millisecond, as Alertmanager's API shows them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/label_matcher.hpp"
#include "types/result.hpp"

namespace nodeagent::silences {

using Nanos = std::int64_t;  // since the epoch, by the store's clock

inline constexpr Nanos kNanosPerMilli = 1'000'000;

// Caps on what one silence may hold: its matchers, their names and the texts around them.
inline constexpr std::size_t kMaxMatchers = 32;
inline constexpr std::size_t kMaxLabelNameBytes = 128;
inline constexpr std::size_t kMaxMatcherValueBytes = kMaxPatternBytes;
inline constexpr std::size_t kMaxCreatedByBytes = 256;
inline constexpr std::size_t kMaxCommentBytes = 4096;
inline constexpr std::size_t kMaxSilenceIdBytes = 64;

enum class SilenceState { active, pending, expired };

// "active", "pending", "expired".
std::string_view silenceStateName(SilenceState state);

struct Silence {
  std::string id;
  std::vector<Matcher> matchers;
  Nanos startsAt = 0;
  Nanos endsAt = 0;
  Nanos updatedAt = 0;
  std::string createdBy;
  std::string comment;
  friend bool operator==(const Silence&, const Silence&) = default;
};

// Pending before startsAt, active from startsAt until endsAt, expired from endsAt on.
SilenceState silenceState(const Silence& silence, Nanos now);

// T down to the millisecond.
Nanos toMillis(Nanos t);

// A silence's matchers compiled, to be applied to many alerts.
class SilenceMatcher {
 public:
  static Result<SilenceMatcher> compile(const Silence& silence);

  // Whether every matcher is satisfied by LABELS.
  bool matches(std::span<const Label> labels) const;

  const std::string& id() const { return id_; }

 private:
  std::string id_;
  std::vector<CompiledMatcher> matchers_;
};

// What a posted silence does to the store.
struct PostPlan {
  Silence store;                  // stored under its id: a new one, or the one it replaces
  std::optional<Silence> expire;  // the previous silence, now expired, when it is replaced
  bool created = true;            // false: PREVIOUS changed in place, under its own id
};

// Checks POSTED as Alertmanager does (a start before the end, an end not yet past, at least one
// matcher, each valid, not every one of them matching the empty label) and within the caps,
// refusing with Alertmanager's texts ("Failed to create silence: end time can't be in the
// past", "silence invalid: invalid label matcher 0: ..."); then plans it against PREVIOUS, the
// stored silence of the id it names (null for a new one). A new silence gets NEW_ID, updatedAt
// NOW, and a start no earlier than NOW.
Result<PostPlan> planPost(Silence posted, const Silence* previous, Nanos now, std::string newId);

// SILENCE expired at NOW: an active one ends now, a pending one starts and ends now; nullopt
// when it is expired already.
std::optional<Silence> expiredAt(const Silence& silence, Nanos now);

// Whether SILENCE passes the filter= matchers of a query, as Alertmanager decides it: each
// filter is applied to the value of the silence's matcher of that name (the empty value when it
// has none), and a filter of the empty value passes a silence without (for = and =~) or with
// (for != and !~) a matcher of that name.
bool passesFilter(const Silence& silence, std::span<const CompiledMatcher> filters);

// The order of Alertmanager's listing: active ones ending soonest first, then pending ones
// starting soonest first, then expired ones, the latest ended first.
void sortForListing(std::vector<Silence>& silences, Nanos now);

// A random (version 4) UUID's text from 16 random bytes: "2b9a6e0c-...".
std::string silenceIdFrom(const std::array<std::uint8_t, 16>& randomBytes);

}  // namespace nodeagent::silences
