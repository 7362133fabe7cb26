#pragma once
// Silences in the JSON shapes of Alertmanager's v2 API: a PostableSilence read from a request
// body, GettableSilences written for an answer, and the filter= matchers of a query, so that
// amtool and other Alertmanager clients work with the collector as they do with Alertmanager.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "alerts/silence.hpp"
#include "types/result.hpp"

namespace nodeagent::silences {

struct PostedSilence {
  Silence silence;                // its id empty
  std::optional<std::string> id;  // the silence it changes, when it names one
};

// A request refused as Alertmanager's API refuses it: its status and JSON body.
struct ApiRefusal {
  int status = 400;
  std::string body;
  friend bool operator==(const ApiRefusal&, const ApiRefusal&) = default;
};

// MESSAGE as a JSON string, as Alertmanager's handlers answer (400 "silence invalid: ...",
// 404 "silence not found").
ApiRefusal refusal(int status, std::string_view message);

// BODY as a PostableSilence: {"id"?, "matchers": [{"name", "value", "isRegex", "isEqual"?}],
// "startsAt", "endsAt", "createdBy", "comment"}, isEqual true when left out, other members
// ignored. Refused as Alertmanager's API layer refuses it: 400 {"code":400,"message":"parsing
// silence body failed, because WHY"} for what is not JSON or of the wrong type, 422
// {"code":602,"message":"matchers.0.isRegex in body is required"} for what is missing. What the
// values mean is checked by planPost.
std::variant<PostedSilence, ApiRefusal> parsePostableSilence(std::string_view body);

// MATCHERS as the JSON array of Alertmanager's shape: [{"isEqual", "isRegex", "name", "value"}].
void appendMatchers(std::string& out, std::span<const Matcher> matchers);
// The array appendMatchers writes (as the store keeps it), every member required.
Result<std::vector<Matcher>> parseMatchers(std::string_view text);

// A GettableSilence: the silence with its state at NOW.
void appendGettableSilence(std::string& out, const Silence& silence, Nanos now);

// SILENCES as a JSON array of GettableSilences, in the order given.
std::string gettableSilences(std::span<const Silence> silences, Nanos now);

// The answer to a post: {"silenceID":"ID"}.
std::string postedSilenceAnswer(std::string_view id);

// The filter= parameters of a query, each as amtool sends it ("node_id=~rack-.*"), compiled.
Result<std::vector<CompiledMatcher>> parseFilters(std::span<const std::string> filters);

}  // namespace nodeagent::silences
