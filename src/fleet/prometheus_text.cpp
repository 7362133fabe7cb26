/*
 * Appends to the caller's string byte by byte, so multi-byte UTF-8 and other control characters
 * pass through unchanged.
 */
#include "fleet/prometheus_text.hpp"

namespace nodeagent::collector {

void appendPrometheusLabelValue(std::string& out, std::string_view value) {
  for (const char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
}

}  // namespace nodeagent::collector
