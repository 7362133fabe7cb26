#pragma once
// Which Host values name this collector. Without credentials to check, a page of another site
// whose name was made to resolve to the collector's address (DNS rebinding) must not reach it. A
// browser always sends the name it looked up, so the names the collector is known by and address
// literals (which need no lookup, so no rebinding) are served, any other name is refused.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nodeagent::collector {

// Why NAME can't be a -public-name, or nothing.
std::optional<std::string> hostNameProblem(std::string_view name);

class HostNames {
 public:
  // localhost and address literals always; besides them the -listen host and the -public-name
  // values.
  HostNames(std::string_view listenHost, const std::vector<std::string>& publicNames);

  // Whether the Host field value HOST ("name", "name:port", "192.0.2.1:80", "[::1]:8080")
  // names the collector, in any case and with or without a final dot. An empty one does: no
  // browser sends that.
  bool names(std::string_view host) const;

 private:
  std::vector<std::string> names_;  // lower case, without a final dot
};

}  // namespace nodeagent::collector
