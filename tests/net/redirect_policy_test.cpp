/*
 * Checks the two pure functions that shape the next request after a redirect, without any network.
 * afterRedirect turns the current ExchangeStep, a status and the new URL into the next step, and
 * requestFields turns a step and the caller's headers into the fields to send.
 */
#include "net/redirect_policy.hpp"

#include <gtest/gtest.h>

namespace nodeagent {
namespace {

// A parse failure is recorded and an empty Url returned, so the test goes on without dereferencing
// a failed result.
Url url(std::string_view text) {
  auto parsed = parseUrl(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : Url{};
}

TEST(AfterRedirect, KeepsOrDropsTheMethodAndBodyByStatus) {
  struct Case {
    int status;
    std::string method;
    std::string wantMethod;
    bool keepsBody;
  };
  // 307 and 308 keep method and body. The other statuses turn the method into GET and drop the
  // body, except that HEAD stays HEAD.
  const Case cases[] = {
      {301, "POST", "GET", false}, {302, "POST", "GET", false},  {303, "POST", "GET", false},
      {307, "POST", "POST", true}, {308, "POST", "POST", true},  {303, "PUT", "GET", false},
      {301, "PUT", "GET", false},  {302, "HEAD", "HEAD", false}, {303, "HEAD", "HEAD", false},
      {307, "PUT", "PUT", true},
  };
  for (const Case& c : cases) {
    ExchangeStep step{url("http://a/x"), c.method, std::nullopt, std::nullopt};
    if (c.method != "HEAD") step.body = "{}";
    const ExchangeStep next = afterRedirect(step, c.status, url("http://a/y"));
    EXPECT_EQ(next.method, c.wantMethod) << c.status << " " << c.method;
    EXPECT_EQ(next.body.has_value(), c.keepsBody) << c.status << " " << c.method;
    EXPECT_EQ(next.url.str(), "http://a/y");
  }
}

TEST(AfterRedirect, TellsTheRedirectingUrlWithoutCredentialsOrFragmentButNotToPlainHttp) {
  // The old referer must not survive: it is replaced, or cleared when the redirect leads from
  // https to http.
  const ExchangeStep step{url("https://u:p@a/x?q=1#frag"), "GET", std::nullopt, "http://old/"};
  EXPECT_EQ(afterRedirect(step, 302, url("https://b/")).referer, "https://a/x?q=1");
  EXPECT_EQ(afterRedirect(step, 302, url("http://b/")).referer, std::nullopt);
  const ExchangeStep plain{url("http://a/x"), "GET", std::nullopt, std::nullopt};
  EXPECT_EQ(afterRedirect(plain, 307, url("https://b/")).referer, "http://a/x");
}

TEST(RequestFields, AddsAuthorizationFromTheUrlUnlessGivenAndSortsByName) {
  const std::vector<HttpHeader> given = {{"X-Trace", "1"}, {"content-type", "application/json"}};
  ExchangeStep step{url("http://Aladdin:open%20sesame@a/"), "POST", "{}", "http://r/"};
  const auto fields = requestFields(given, step);
  ASSERT_EQ(fields.size(), 4u);
  EXPECT_EQ(fields[0].name, "Authorization");
  EXPECT_EQ(fields[0].value, "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  // Sorting ignores case; by byte value the lower-case "content-type" would come last.
  EXPECT_EQ(fields[1].name, "content-type");
  EXPECT_EQ(fields[2].name, "Referer");
  EXPECT_EQ(fields[3].name, "X-Trace");

  // A given field suppresses the one from the URL whatever its case, leaving it and Referer.
  const auto own = requestFields({{"authorization", "Bearer t"}}, step);
  ASSERT_EQ(own.size(), 2u);
  EXPECT_EQ(own[0].value, "Bearer t");

  step.url = url("http://a/");
  step.referer.reset();
  EXPECT_EQ(requestFields({}, step).size(), 0u);
}

}  // namespace
}  // namespace nodeagent
