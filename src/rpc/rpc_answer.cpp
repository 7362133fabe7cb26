/*
 * Turns the text of one answer into the raw members the agent keeps: it skips leading space, lets
 * JsonFramer find the end of the first value, requires an object and picks out the named members.
 * Failures come back as error texts.
 */
#include "rpc/rpc_answer.hpp"

#include <exception>

#include "rpc/json_reader.hpp"

namespace nodeagent {

Result<RpcAnswer> parseRpcAnswer(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size() && isJsonSpace(text[start])) ++start;
  if (start == text.size()) return Error{"EOF"};
  const std::string_view valueText = text.substr(start);
  try {
    JsonFramer framer;
    JsonFramer::Step step = framer.write(valueText, false);
    if (step.status == JsonFramer::Status::Invalid) {
      // Running out of text inside the value is a cut-off answer, not a malformed one.
      if (step.endedEarly) return Error{"unexpected EOF"};
      // consumed counts from the start of valueText, so skipped leading space is not included.
      return Error{jsonSyntaxMessage(step.consumed, step.reason)};
    }
    const std::string_view value = trimJsonSpace(valueText.substr(0, step.consumed));
    if (value.front() != '{')
      return Error{jsonTypeMismatchMessage(jsonKindName(value), kRpcAnswerTarget)};
    std::array<std::optional<std::string_view>, RpcAnswer::kNames.size()> found;
    findJsonMembers(value, RpcAnswer::kNames, found);
    RpcAnswer answer;
    for (std::size_t k = 0; k < found.size(); ++k) {
      // Copied into a string, so the answer does not depend on the lifetime of text.
      if (found[k]) answer.members[k].emplace(*found[k]);
    }
    return answer;
  } catch (const std::exception& e) {
    return Error{std::string("cannot decode JSON: ") + e.what()};
  }
}

}  // namespace nodeagent
