#pragma once
// Label matchers as Alertmanager has them: a label name, a value, and whether the value is a
// regular expression (anchored: it must match the whole label value) and whether a match or a
// mismatch is wanted. A label an alert does not have reads as the empty value, so "rule!=stale"
// matches an alert without a rule label.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "alerts/label_regex.hpp"
#include "types/result.hpp"

namespace nodeagent::silences {

struct Matcher {
  std::string name;
  std::string value;
  bool isRegex = false;
  bool isEqual = true;
  friend bool operator==(const Matcher&, const Matcher&) = default;
};

// One label of an alert.
struct Label {
  std::string_view name;
  std::string_view value;
};

// The labels silences match an alert by: alertname ("NodeStale"), node_id, rule ("stale"),
// severity, and the node's group (empty without -group-by).
inline constexpr std::string_view kAlertLabelNames[] = {"alertname", "node_id", "rule", "severity",
                                                        "group"};

// A label name as Prometheus takes one: [a-zA-Z_][a-zA-Z0-9_]*.
bool validLabelName(std::string_view name);

// A matcher ready to be applied; its regular expression compiled once.
class CompiledMatcher {
 public:
  // MATCHER checked: a valid label name, a value of valid UTF-8, a regular expression that
  // compiles. The error is Alertmanager's: "invalid label name \"node-id\"", "invalid label
  // value ...", "invalid regular expression \"(a\": error parsing regexp: ...".
  static Result<CompiledMatcher> compile(Matcher matcher);

  bool matchesValue(std::string_view value) const;
  // Whether LABELS (the missing one as the empty value) satisfy this matcher.
  bool matches(std::span<const Label> labels) const;

  const Matcher& matcher() const { return matcher_; }

 private:
  CompiledMatcher() = default;

  Matcher matcher_;
  std::optional<LabelRegex> regex_;
};

// A matcher as amtool and Alertmanager's filter= parameters write it: NAME OP VALUE with OP one
// of =, !=, =~ and !~, blanks allowed around each, VALUE plain or in double quotes (inside them
// \" and \\ and \n are escapes). "bad matcher format: TEXT" and the like on anything else.
Result<Matcher> parseMatcherText(std::string_view text);

// MATCHER as messages and log lines show it: node_id=~"rack-.*", the value quoted as quote()
// does (control characters and invalid UTF-8 escaped, so a log line stays one line). A value of
// printable ASCII and line feeds reads back with parseMatcherText, as amtool writes it.
std::string matcherText(const Matcher& matcher);

}  // namespace nodeagent::silences
