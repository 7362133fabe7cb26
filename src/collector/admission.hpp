#pragma once
// The admission step, run on a request whose header block has been read, before its body is
// read and before any resource runs: the cross-site rule, then credentials (from the cache,
// else a password check) or, without -auth-file, the Host check. Which paths are open to
// anyone, and which count their refusals as rejected reports, the route table says.

#include <chrono>

#include "collector/auth.hpp"
#include "collector/config.hpp"
#include "collector/counters.hpp"
#include "collector/host_names.hpp"
#include "collector/password_checks.hpp"
#include "http/message.hpp"

namespace nodeagent::collector {

// Whether a browser sent REQUEST on behalf of another site (Sec-Fetch-Site, else an Origin
// other than the Host it was sent to). Agents send neither header. A browser that holds an
// operator's Basic credentials attaches them to another site's form posts too, so requests
// that change state refuse these.
bool fromAnotherSite(const HttpRequest& request);

class Gate {
 public:
  // Without -auth-file there are no CHECKS: the Host check stands in for credentials.
  Gate(const CollectorConfig& config, Counters& counters, PasswordChecks* checks);

  // DECIDE once, from any thread: nothing (go on), or the refusal.
  void admit(const HttpRequest& head, std::chrono::steady_clock::time_point deadline,
             Decide decide);

 private:
  HttpResponse unauthorized(bool report);

  Counters& counters_;
  PasswordChecks* checks_;
  const HostNames hostNames_;
};

}  // namespace nodeagent::collector
