/*
 * Turns a list of silences into compiled matchers for one moment and answers which of them cover
 * an alert. The set is built once and then only read, so its state is fixed at the time given. The
 * other half maps silences to store rows, with the matchers held as JSON text.
 */
#include "alerts/silence_set.hpp"

#include <algorithm>

#include "alerts/silence_json.hpp"

namespace nodeagent::silences {

SilenceSet SilenceSet::activeAt(std::span<const Silence> silences, Nanos now,
                                std::vector<std::string>* problems) {
  SilenceSet set;
  for (const Silence& s : silences) {
    if (silenceState(s, now) != SilenceState::active) continue;
    Result<SilenceMatcher> m = SilenceMatcher::compile(s);
    if (!m) {
      // A silence that fails to compile costs only itself: the rest still apply, and a null
      // problems pointer just drops the message.
      if (problems) problems->push_back(m.error());
      continue;
    }
    set.matchers_.push_back(std::move(*m));
  }
  // Sorting once here lets silencing() return ids in order without sorting per alert.
  std::sort(set.matchers_.begin(), set.matchers_.end(),
            [](const SilenceMatcher& a, const SilenceMatcher& b) { return a.id() < b.id(); });
  return set;
}

std::vector<std::string> SilenceSet::silencing(const AlertLabels& labels) const {
  std::vector<std::string> out;
  if (matchers_.empty()) return out;
  const auto all = labels.labels();
  for (const SilenceMatcher& m : matchers_)
    if (m.matches(all)) out.push_back(m.id());
  return out;
}

store::StoredSilence toStored(const Silence& s) {
  store::StoredSilence row;
  row.id = s.id;
  appendMatchers(row.matchers, s.matchers);
  row.startsAt = s.startsAt;
  row.endsAt = s.endsAt;
  row.updatedAt = s.updatedAt;
  row.createdBy = s.createdBy;
  row.comment = s.comment;
  return row;
}

Result<Silence> fromStored(const store::StoredSilence& row) {
  Result<std::vector<Matcher>> matchers = parseMatchers(row.matchers);
  // The row's id leads the error, since parseMatchers sees only the text.
  if (!matchers) return makeError("silence " + row.id + ": " + matchers.error());
  Silence s;
  s.id = row.id;
  s.matchers = std::move(*matchers);
  s.startsAt = row.startsAt;
  s.endsAt = row.endsAt;
  s.updatedAt = row.updatedAt;
  s.createdBy = row.createdBy;
  s.comment = row.comment;
  return s;
}

}  // namespace nodeagent::silences
