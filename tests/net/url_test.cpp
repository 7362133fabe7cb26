#include "net/url.hpp"

#include <gtest/gtest.h>

#include "types/text.hpp"

namespace nodeagent {
namespace {

TEST(ParseUrl, SplitsEveryPart) {
  auto url = parseUrl("HTTPS://us%65r:p%40ss@Example.COM:8443/base/x%20y?a=1&b#frag");
  ASSERT_TRUE(url.ok()) << url.error();
  EXPECT_EQ(url->scheme, "https");
  EXPECT_TRUE(url->hasUser);
  EXPECT_EQ(url->user, "user");
  EXPECT_EQ(url->password, "p@ss");
  EXPECT_EQ(url->rawUserinfo, "us%65r:p%40ss");
  EXPECT_EQ(url->host, "Example.COM");
  EXPECT_EQ(url->hostname(), "example.com");
  EXPECT_EQ(url->port, "8443");
  EXPECT_EQ(url->hostPort(), "Example.COM:8443");
  EXPECT_EQ(url->effectivePort(), 8443);
  EXPECT_EQ(url->path, "/base/x%20y");
  EXPECT_EQ(url->rawQuery, "a=1&b");
  EXPECT_EQ(url->fragment, "frag");
  EXPECT_EQ(url->requestTarget(), "/base/x%20y?a=1&b");
  EXPECT_EQ(url->str(), "https://us%65r:p%40ss@Example.COM:8443/base/x%20y?a=1&b#frag");
  EXPECT_EQ(url->strWithoutUserinfo(), "https://Example.COM:8443/base/x%20y?a=1&b#frag");
}

TEST(ParseUrl, ReadsTheFormsTheAgentMeets) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    const char* port;
    const char* path;
    const char* opaque;
  };
  const Case cases[] = {
      {"http://localhost:8080/api/report", "http", "localhost", "8080", "/api/report", ""},
      {"http://localhost:8080//api/report", "http", "localhost", "8080", "//api/report", ""},
      {"http://[::1]:8545", "http", "[::1]", "8545", "", ""},
      {"http://[fe80::1%25eth0]/", "http", "[fe80::1%25eth0]", "", "/", ""},
      {"/api/report", "", "", "", "/api/report", ""},
      {"", "", "", "", "", ""},
      {"localhost:8545", "localhost", "", "", "", "8545"},
      {"stdio:", "stdio", "", "", "", ""},
      {"stdio", "", "", "", "stdio", ""},
      {"/run/geth.ipc", "", "", "", "/run/geth.ipc", ""},
      {"@abstract", "", "", "", "@abstract", ""},
      {"http:///x", "http", "", "", "/x", ""},
      {"http://host:/x", "http", "host", "", "/x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = parseUrl(c.text);
    ASSERT_TRUE(url.ok()) << url.error();
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->opaque, c.opaque);
  }
}

TEST(ParseUrl, UserWithoutPasswordAndDefaultPorts) {
  auto url = parseUrl("http://alice@h/");
  ASSERT_TRUE(url.ok());
  EXPECT_TRUE(url->hasUser);
  EXPECT_EQ(url->user, "alice");
  EXPECT_FALSE(url->password.has_value());
  EXPECT_EQ(url->effectivePort(), 80);
  EXPECT_EQ(parseUrl("https://h")->effectivePort(), 443);
  EXPECT_EQ(parseUrl("https://h")->requestTarget(), "/");
  EXPECT_EQ(parseUrl("http://h:99999/")->effectivePort(), 0);
  EXPECT_EQ(parseUrl("http://@h/")->user, "");
  EXPECT_TRUE(parseUrl("http://@h/")->hasUser);
}

TEST(ParseUrl, RefusesWithTheReasonOperatorsSee) {
  const std::pair<const char*, const char*> cases[] = {
      {":8545", "missing protocol scheme"},
      {"://x", "missing protocol scheme"},
      {"127.0.0.1:8545", "first path segment in URL cannot contain colon"},
      {"1http://x", "first path segment in URL cannot contain colon"},
      {"http://localhost:x/", "invalid port \":x\" after host"},
      {"http://localhost:80a", "invalid port \":80a\" after host"},
      {"http://[::1]x/", "invalid port \"x\" after host"},
      {"http://host\n/", "net/url: invalid control character in URL"},
      {"http://host/\x7f", "net/url: invalid control character in URL"},
      {"http://host/a%zzb", "invalid URL escape \"%zz\""},
      {"http://host/a%4", "invalid URL escape \"%4\""},
      {"http://host/#%", "invalid URL escape \"%\""},
      {"http://u:p%x@host/", "invalid URL escape \"***\""},
      {"http://[::1/", "missing ']' in host"},
      {"http://a b/", "invalid character \" \" in host name"},
      {"http://u<@host/", "net/url: invalid userinfo"},
  };
  for (const auto& [text, reason] : cases) {
    SCOPED_TRACE(text);
    auto url = parseUrl(text);
    ASSERT_FALSE(url.ok());
    EXPECT_EQ(url.error(), reason);
  }
}

TEST(RedactUrl, MasksOnlyThePassword) {
  EXPECT_EQ(redactUrl("http://user:secret@host:8080/api"), "http://user:***@host:8080/api");
  EXPECT_EQ(redactUrl("http://user@host/"), "http://user@host/");
  EXPECT_EQ(redactUrl("http://user:@host/"), "http://user:***@host/");
  EXPECT_EQ(redactUrl("http://u:p@ss@host/x@y"), "http://u:***@host/x@y");
  EXPECT_EQ(redactUrl("http://host/a:b@c"), "http://host/a:b@c");
  EXPECT_EQ(redactUrl("//u:p@host"), "//u:***@host");
  EXPECT_EQ(redactUrl(""), "");
  // Texts that do not parse are masked all the same.
  EXPECT_EQ(redactUrl("http://user:secret@host:port/"), "http://user:***@host:port/");
}

TEST(RedactUrl, NoPasswordWhateverTheShape) {
  struct Case {
    std::string text, password, masked;
    std::string reason;  // the parse failure as shown; empty when the text parses
  };
  const Case cases[] = {
      // A "/", "?", "#" or blank in the password ends the authority early or breaks it.
      {"http://admin:s3cr/et@host:8080", "s3cr", "http://admin:***@host:8080",
       "invalid port \":***\" after host"},
      {"http://admin:s3cr/et@host:8080/api/report", "s3cr", "http://admin:***@host:8080/api/report",
       "invalid port \":***\" after host"},
      {"http://admin:s3?cr@host/x", "s3", "http://admin:***@host/x",
       "invalid port \":***\" after host"},
      {"http://admin:s3#cr@host", "s3", "http://admin:***@host",
       "invalid port \":***\" after host"},
      {"http://admin:9 9/x@host", "9 9", "http://admin:***@host",
       "invalid port \":***\" after host"},
      {"http://admin:pa ss@host", "pa ss", "http://admin:***@host", "net/url: invalid userinfo"},
      {"http://admin:p%zz@host/", "p%zz", "http://admin:***@host/", "invalid URL escape \"***\""},
      {"http://admin:p%zz/@host/", "p%zz", "http://admin:***@host/",
       "invalid port \":***\" after host"},
      {"http://admin:pw\t@host", "pw", "http://admin:***@host",
       "net/url: invalid control character in URL"},
      // Not knowing where the authority ends, masking runs to the last "@".
      {"http://admin:pw@host:x/?mail=a@b", "pw", "http://admin:***@b",
       "invalid port \"***\" after host"},
      {" http://admin:pw/x@host", "pw", " http:***@host",
       "first path segment in URL cannot contain colon"},
      // Without "//" the text reads as a scheme and an opaque part; the scheme stands for the user.
      {"admin:s3cr/et@host:8080", "s3cr", "admin:***@host:8080", ""},
      {"admin:pa//ss@host", "pa//ss", "admin:***@host", ""},
      // A piece outside the user information is shown as written.
      {"http://admin@host:x/", "", "http://admin@host:x/", "invalid port \":x\" after host"},
      {"http://u:pw@h/a%zz", "pw", "http://u:***@h/a%zz", "invalid URL escape \"%zz\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string masked = redactUrl(c.text);
    EXPECT_EQ(masked, c.masked);
    auto url = parseUrl(c.text);
    if (c.reason.empty()) {
      EXPECT_TRUE(url.ok()) << url.error();
      continue;
    }
    ASSERT_FALSE(url.ok());
    EXPECT_EQ(url.error(), c.reason);
    const std::string shown = parseErrorText(c.text, url.error());
    EXPECT_EQ(shown, "parse " + quote(c.masked) + ": " + c.reason);
    if (!c.password.empty()) {
      EXPECT_EQ(shown.find(c.password), std::string::npos);
    }
  }
}

TEST(ParseUrl, QuotedPiecesAreCut) {
  auto url = parseUrl("http://h:" + std::string(5000, '9') + "x/");
  ASSERT_FALSE(url.ok());
  EXPECT_EQ(url.error(), "invalid port \":" + std::string(4095, '9') + "...\" after host");
}

TEST(ParseErrorText, QuotesTheMaskedText) {
  auto url = parseUrl("http://user:secret@host:x/\t");
  ASSERT_FALSE(url.ok());
  EXPECT_EQ(parseErrorText("http://user:secret@host:x/\t", url.error()),
            "parse \"http://user:***@host:x/\\t\": net/url: invalid control character in URL");
  EXPECT_EQ(parseErrorText("127.0.0.1:8545", "first path segment in URL cannot contain colon"),
            "parse \"127.0.0.1:8545\": first path segment in URL cannot contain colon");
}

TEST(ResolveUrl, FollowsRfc3986Examples) {
  auto base = parseUrl("http://a/b/c/d;p?q");
  ASSERT_TRUE(base.ok());
  const std::pair<const char*, const char*> cases[] = {
      {"g", "http://a/b/c/g"},      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},    {"/g", "http://a/g"},
      {"//g", "http://g"},          {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},  {"#s", "http://a/b/c/d;p?q#s"},
      {"", "http://a/b/c/d;p?q"},   {".", "http://a/b/c/"},
      {"..", "http://a/b/"},        {"../g", "http://a/b/g"},
      {"../../../g", "http://a/g"}, {"/./g", "http://a/g"},
      {"g/../h", "http://a/b/c/h"}, {"https://other:1/x/../y", "https://other:1/y"},
  };
  for (const auto& [ref, want] : cases) {
    SCOPED_TRACE(ref);
    auto url = resolveUrl(base.value(), ref);
    ASSERT_TRUE(url.ok()) << url.error();
    EXPECT_EQ(url->str(), want);
  }
}

TEST(ResolveUrl, KeepsUserOnlyForRelativeReferences) {
  auto base = parseUrl("http://u:p@a/b");
  ASSERT_TRUE(base.ok());
  auto same = resolveUrl(base.value(), "/c");
  ASSERT_TRUE(same.ok());
  EXPECT_TRUE(same->hasUser);
  EXPECT_EQ(same->password, "p");
  auto other = resolveUrl(base.value(), "http://b/c");
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(other->hasUser);
  auto bad = resolveUrl(base.value(), "http://b:x/");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "invalid port \":x\" after host");
}

}  // namespace
}  // namespace nodeagent
