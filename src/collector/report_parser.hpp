#pragma once
// The collector's reading of a report body: exactly the agent's JSON object, every member present
// with its JSON type, unknown members ignored so that a newer agent still reports.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "types/node_status.hpp"

namespace nodeagent::collector {

// Caps on what a body may carry, in decoded bytes: exactly what the agent can send, which cuts
// every peer text after 4096 bytes and appends "...". Its height is at most "fetch error:", a
// status text and an error page of 4099 bytes each, and ": "; its public address an echo
// service's answer of 4099; a disk path is the operator's, up to the 4096 of PATH_MAX.
struct ReportLimits {
  std::size_t maxNodeId = 256;
  std::size_t maxPath = 4096;
  std::size_t maxDisks = 64;
  std::size_t maxHeight = 8212;
  std::size_t maxPrivateIp = 256;
  std::size_t maxPublicIp = 4099;
  std::size_t maxDepth = 64;  // nesting of unknown members
};

// Why a body was refused: the category counts rejections, the text is the answer's one line.
struct ReportProblem {
  enum class Kind { MalformedJson, MissingMember, WrongType, OverLimit } kind;
  std::string text;
};

struct ParsedReport {
  NodeStatus status;
  std::optional<ReportProblem> problem;  // set when the body is refused; STATUS is then partial
};

ParsedReport parseReport(std::string_view body, const ReportLimits& limits = {});

// The problem kind as a metric label: malformed_json, missing_member, wrong_type, over_limit.
std::string_view problemLabel(ReportProblem::Kind kind);

}  // namespace nodeagent::collector
