#pragma once
// URLs as the agent reads them: RFC 3986 references with the error reasons operators see in
// "parse %q: reason" texts, and the password masking used wherever a URL is shown.

#include <optional>
#include <string>
#include <string_view>

#include "types/result.hpp"

namespace nodeagent {

struct Url {
  std::string scheme;                   // lower-cased; empty when the text has none
  bool hasUser = false;                 // the text names a user (possibly empty) before the host
  std::string user;                     // unescaped
  std::optional<std::string> password;  // unescaped; nullopt when no ":" in the user info
  std::string rawUserinfo;    // user information exactly as written (percent-escaped form)
  bool hasAuthority = false;  // "//" followed
  std::string host;           // as written, IPv6 literals with their brackets, without the port
  std::string port;           // digits as written, empty when none
  std::string path;           // as written (escaped form)
  bool hasQuery = false;
  std::string rawQuery;
  bool hasFragment = false;
  std::string fragment;  // as written (escaped form)
  std::string opaque;    // for "scheme:opaque" forms without "//"

  // Host and port as written: "example.com:8080", "[::1]:80", "example.com".
  std::string hostPort() const;
  // Host without brackets, lower-cased, for proxy matching and name resolution.
  std::string hostname() const;
  // The effective port: the written one, else 80 for http/ws and 443 for https/wss; 0 when the
  // written port is out of range or the scheme has no default.
  int effectivePort() const;
  // Path and query for a request line: "/" when the path is empty.
  std::string requestTarget() const;
  // The URL as text again.
  std::string str() const;
  // The URL as text without its user information.
  std::string strWithoutUserinfo() const;
};

// Parses a URL reference. On failure the error is the reason alone ("missing protocol scheme",
// "first path segment in URL cannot contain colon", "invalid port \":x\" after host", ...). A
// piece of TEXT quoted in a reason shows "***" for what redactUrl masks, and is cut after 4096
// bytes.
Result<Url> parseUrl(std::string_view text);

// "parse \"TEXT\": reason", with a password in TEXT shown as "***".
std::string parseErrorText(std::string_view text, std::string_view reason);

// TEXT with the password of its user information replaced by "***"; unchanged when it has none.
// A URL with an authority masks what the parser reads as the password. Any other text (one that
// does not parse, or "user:pass@host" read as a scheme and an opaque part) is masked from the
// first ":" after "//" (or after the start, when no "//" follows the scheme) up to its last "@",
// as a "/", "?" or "#" in a password ends a parser's authority early.
std::string redactUrl(std::string_view text);

// Resolves REFERENCE against BASE (RFC 3986 section 5); the error is the parser's reason.
Result<Url> resolveUrl(const Url& base, std::string_view reference);

}  // namespace nodeagent
