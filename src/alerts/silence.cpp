/*
 * Decides what becomes of a silence: whether a posted one is acceptable, what it does to the
 * stored one it names, and whether it applies to an alert or passes a query. Nothing here reads a
 * clock or writes to a store; the caller passes now and the new id and gets a plan back. planPost
 * validates, then either updates in place or pairs an expired copy of the old silence with a new
 * one. The update, expiry and listing rules all build on silenceState, which derives the state
 * from the times.
 */
#include "alerts/silence.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

#include "types/text.hpp"

namespace nodeagent::silences {
namespace {

Result<void> checkLength(std::string_view what, std::string_view text, std::size_t max) {
  if (text.size() > max)
    return makeError(std::string(what) + " is longer than " + std::to_string(max) + " bytes");
  return {};
}

// Alertmanager's checks, in its order and with its words: the times first, then the matchers.
Result<void> validate(const Silence& s, Nanos now) {
  if (s.startsAt >= s.endsAt)
    return makeError("Failed to create silence: start time must be before end time");
  if (s.endsAt <= now) return makeError("Failed to create silence: end time can't be in the past");
  const std::string invalid = "silence invalid: ";
  if (s.matchers.empty()) return makeError(invalid + "at least one matcher required");
  if (s.matchers.size() > kMaxMatchers)
    return makeError(invalid + "more than " + std::to_string(kMaxMatchers) + " matchers");
  // A matcher that accepts the empty value also accepts an alert without the label. If all of them
  // do, as a lone env=~".*" does, the silence would hold back alerts it has nothing to do with.
  bool allMatchEmpty = true;
  for (std::size_t i = 0; i < s.matchers.size(); ++i) {
    const Matcher& m = s.matchers[i];
    const std::string prefix = invalid + "invalid label matcher " + std::to_string(i) + ": ";
    // Lengths are checked before compile, so an overlong pattern never reaches it.
    if (auto r = checkLength("a label name", m.name, kMaxLabelNameBytes); !r)
      return makeError(prefix + r.error());
    if (auto r = checkLength("a value", m.value, kMaxMatcherValueBytes); !r)
      return makeError(prefix + r.error());
    Result<CompiledMatcher> c = CompiledMatcher::compile(m);
    if (!c) return makeError(prefix + c.error());
    if (!c->matchesValue("")) allMatchEmpty = false;
  }
  if (allMatchEmpty)
    return makeError(invalid + "at least one matcher must not match the empty string");
  if (auto r = checkLength("createdBy", s.createdBy, kMaxCreatedByBytes); !r)
    return makeError(invalid + r.error());
  if (auto r = checkLength("comment", s.comment, kMaxCommentBytes); !r)
    return makeError(invalid + r.error());
  return {};
}

// Whether POSTED may change PREVIOUS in place (Alertmanager's rule): the same matchers, and for
// one in force the same start and an end not past, for a pending one a start not past.
bool canUpdate(const Silence& previous, const Silence& posted, Nanos now) {
  // Compares the lists in order, so the same matchers in another order count as a change and lead
  // to a replacement.
  if (previous.matchers != posted.matchers) return false;
  switch (silenceState(previous, now)) {
    case SilenceState::active: return posted.startsAt == previous.startsAt && posted.endsAt >= now;
    case SilenceState::pending: return posted.startsAt >= now;
    case SilenceState::expired: return false;
  }
  return false;
}

int listingRank(SilenceState s) {
  switch (s) {
    case SilenceState::active: return 0;
    case SilenceState::pending: return 1;
    case SilenceState::expired: return 2;
  }
  return 3;
}

}  // namespace

std::string_view silenceStateName(SilenceState state) {
  switch (state) {
    case SilenceState::active: return "active";
    case SilenceState::pending: return "pending";
    case SilenceState::expired: return "expired";
  }
  return "expired";
}

// The end itself is already expired: from 1000 to 2000, 1999 is active and 2000 is not. With start
// and end equal a silence is never active, which expiredAt uses for a pending one.
SilenceState silenceState(const Silence& silence, Nanos now) {
  if (now < silence.startsAt) return SilenceState::pending;
  if (now >= silence.endsAt) return SilenceState::expired;
  return SilenceState::active;
}

Nanos toMillis(Nanos t) {
  // The remainder takes the sign of t, so a time before 1970 needs the correction to go down as
  // well: -1500000 leaves -500000, made 500000, and gives -2000000.
  Nanos rest = t % kNanosPerMilli;
  if (rest < 0) rest += kNanosPerMilli;
  return t - rest;
}

Result<SilenceMatcher> SilenceMatcher::compile(const Silence& silence) {
  SilenceMatcher s;
  s.id_ = silence.id;
  for (const Matcher& m : silence.matchers) {
    Result<CompiledMatcher> c = CompiledMatcher::compile(m);
    if (!c) return makeError("silence " + silence.id + ": " + c.error());
    s.matchers_.push_back(std::move(*c));
  }
  return s;
}

bool SilenceMatcher::matches(std::span<const Label> labels) const {
  if (matchers_.empty()) return false;  // never stored: a silence of nothing silences nothing
  for (const CompiledMatcher& m : matchers_)
    if (!m.matches(labels)) return false;
  return true;
}

Result<PostPlan> planPost(Silence posted, const Silence* previous, Nanos now, std::string newId) {
  // All three times are cut before any comparison. A start posted with finer digits would
  // otherwise differ from the same start stored to the millisecond, and canUpdate would refuse it.
  now = toMillis(now);
  posted.startsAt = toMillis(posted.startsAt);
  posted.endsAt = toMillis(posted.endsAt);
  if (auto r = validate(posted, now); !r) return makeError(r.error());
  PostPlan plan;
  if (previous && canUpdate(*previous, posted, now)) {
    posted.id = previous->id;
    posted.updatedAt = now;
    plan.store = std::move(posted);
    plan.created = false;
    return plan;
  }
  // Gives nullopt for a silence that has expired already, so its record stays as it is while the
  // new one is added.
  if (previous) plan.expire = expiredAt(*previous, now);
  posted.id = std::move(newId);
  // validate has made sure that the end is after now, so a start raised to now still lies before
  // it.
  posted.startsAt = std::max(posted.startsAt, now);
  posted.updatedAt = now;
  plan.store = std::move(posted);
  return plan;
}

std::optional<Silence> expiredAt(const Silence& silence, Nanos now) {
  now = toMillis(now);
  Silence s = silence;
  switch (silenceState(silence, now)) {
    case SilenceState::expired: return std::nullopt;
    case SilenceState::active: s.endsAt = now; break;
    case SilenceState::pending:
      // The start moves too: silenceState tests it first, so with only the end moved the silence
      // would still be pending.
      s.startsAt = now;
      s.endsAt = now;
      break;
  }
  s.updatedAt = now;
  return s;
}

bool passesFilter(const Silence& silence, std::span<const CompiledMatcher> filters) {
  for (const CompiledMatcher& f : filters) {
    const Matcher& want = f.matcher();
    // The last matcher of a name counts, as in Alertmanager's map of them.
    const Matcher* own = nullptr;
    for (const Matcher& m : silence.matchers)
      if (m.name == want.name) own = &m;
    // An empty filter value asks whether the matcher is there. env="" passes a silence without an
    // env matcher here; one with env="prod" goes on to matchesValue and fails.
    if (want.value.empty() && (want.isEqual ? own == nullptr : own != nullptr)) continue;
    if (!f.matchesValue(own ? std::string_view(own->value) : std::string_view())) return false;
  }
  return true;
}

void sortForListing(std::vector<Silence>& silences, Nanos now) {
  std::stable_sort(silences.begin(), silences.end(), [now](const Silence& a, const Silence& b) {
    const SilenceState sa = silenceState(a, now), sb = silenceState(b, now);
    if (sa != sb) return listingRank(sa) < listingRank(sb);
    switch (sa) {
      case SilenceState::active:
        return std::tie(a.endsAt, a.startsAt, a.id) < std::tie(b.endsAt, b.startsAt, b.id);
      case SilenceState::pending:
        return std::tie(a.startsAt, a.endsAt, a.id) < std::tie(b.startsAt, b.endsAt, b.id);
      // a and b change sides for the end only: the latest end comes first, while equal ends still
      // go by rising id.
      case SilenceState::expired: return std::tie(b.endsAt, a.id) < std::tie(a.endsAt, b.id);
    }
    return false;
  });
}

std::string silenceIdFrom(const std::array<std::uint8_t, 16>& randomBytes) {
  std::array<std::uint8_t, 16> b = randomBytes;
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // the RFC 4122 variant
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Dashes before these bytes give groups of 8, 4, 4, 4 and 12 digits, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kLowerHexDigits[b[i] >> 4];
    out += kLowerHexDigits[b[i] & 0x0F];
  }
  return out;
}

}  // namespace nodeagent::silences
