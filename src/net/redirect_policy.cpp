/*
 * Turns a redirect answer into the next request, then lists the fields a request carries.
 * afterRedirect builds a fresh step from the old one, and the referer it leaves there is what
 * requestFields later sends. Neither function keeps state between calls.
 */
#include "net/redirect_policy.hpp"

#include <algorithm>

#include "types/base64.hpp"
#include "types/text.hpp"

namespace nodeagent {

ExchangeStep afterRedirect(const ExchangeStep& step, int status, Url next) {
  ExchangeStep after;
  const std::string& method = step.method;
  const bool toGet = ((status == 301 || status == 302) && method != "GET" && method != "HEAD") ||
                     (status == 303 && method != "HEAD");
  after.method = toGet ? "GET" : method;
  if (!toGet) after.body = step.body;
  // Plain comparison suffices because parseUrl lower-cases schemes. This must run before next is
  // moved from below.
  if (!(step.url.scheme == "https" && next.scheme == "http")) {
    Url previous = step.url;
    previous.hasFragment = false;
    previous.fragment.clear();
    after.referer = previous.strWithoutUserinfo();
  }
  after.url = std::move(next);
  return after;
}

std::vector<HttpHeader> requestFields(const std::vector<HttpHeader>& given,
                                      const ExchangeStep& step) {
  std::vector<HttpHeader> fields = given;
  const bool hasAuthorization = std::any_of(fields.begin(), fields.end(), [](const HttpHeader& h) {
    return equalsIgnoringAsciiCase(h.name, "Authorization");
  });
  const Url& url = step.url;
  // A missing password counts as empty: user "a" alone encodes "a:", giving "YTo=".
  if (url.hasUser && !hasAuthorization)
    fields.push_back(
        {"Authorization", "Basic " + encodeBase64(url.user + ":" + url.password.value_or(""))});
  if (step.referer) fields.push_back({"Referer", *step.referer});
  // Stable, so fields with the same name keep their given order.
  std::stable_sort(fields.begin(), fields.end(), [](const HttpHeader& a, const HttpHeader& b) {
    return asciiLower(a.name) < asciiLower(b.name);
  });
  return fields;
}

}  // namespace nodeagent
