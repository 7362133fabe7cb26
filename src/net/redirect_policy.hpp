#pragma once
// The client's own redirect policy, apart from the transfer: how each request of an exchange
// follows from a redirect (the method and body kept or dropped, the Referer told), and the
// header fields each request carries.

#include <optional>
#include <string>
#include <vector>

#include "net/http_client.hpp"
#include "net/url.hpp"

namespace nodeagent {

// One request of an exchange.
struct ExchangeStep {
  Url url;
  std::string method;
  std::optional<std::string> body;
  std::optional<std::string> referer;  // the URL that redirected here, when it may be told
};

// The request after a redirect with STATUS from STEP to NEXT (already resolved against STEP's
// URL). 301 and 302 turn a request other than GET or HEAD into a GET without body, 303 turns any
// but HEAD into one; 307 and 308 repeat the request as it was. The Referer is STEP's URL without
// user information or fragment, and none from https to http.
ExchangeStep afterRedirect(const ExchangeStep& step, int status, Url next);

// The header fields of STEP: the caller's GIVEN ones, "Authorization: Basic" from the URL's user
// information unless GIVEN has an Authorization, and the Referer; in the order of their names.
std::vector<HttpHeader> requestFields(const std::vector<HttpHeader>& given,
                                      const ExchangeStep& step);

}  // namespace nodeagent
