// URLs as operators type them: a URL that parses prints back to a text that parses to the same
// parts; a password never survives masking; resolving a reference gives a URL without dot
// segments in its path. The input is BASE NUL REFERENCE (no NUL: the same text for both).

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "net/url.hpp"

namespace {

using nodeagent::Url;

std::string describe(const Url& u) {
  return "scheme=" + fuzz::show(u.scheme) + " user=" + fuzz::show(u.rawUserinfo) +
         (u.hasUser ? "(set)" : "") + " host=" + fuzz::show(u.host) +
         " port=" + fuzz::show(u.port) + " path=" + fuzz::show(u.path) +
         " query=" + (u.hasQuery ? fuzz::show(u.rawQuery) : "-") +
         " fragment=" + (u.hasFragment ? fuzz::show(u.fragment) : "-") +
         " opaque=" + fuzz::show(u.opaque) + (u.hasAuthority ? " authority" : "");
}

bool sameParts(const Url& a, const Url& b) {
  return a.scheme == b.scheme && a.hasUser == b.hasUser && a.user == b.user &&
         a.password == b.password && a.rawUserinfo == b.rawUserinfo && a.host == b.host &&
         a.port == b.port && a.path == b.path && a.hasQuery == b.hasQuery &&
         a.rawQuery == b.rawQuery && a.hasFragment == b.hasFragment && a.fragment == b.fragment &&
         a.opaque == b.opaque;
}

// Printing normalises two forms, so a URL written with either is not expected to print back to
// the same parts: a colon with no port after it is left out (RFC 3986 section 3.2.3 prefers
// that), and a host with a colon outside brackets ("http://a:b:/") reads as host "a:b" with an
// empty port, which names nothing that could be reached anyway.
bool printsBack(std::string_view text, const Url& url) {
  if (!url.hasAuthority) return true;
  const bool bracketed = !url.host.empty() && url.host.front() == '[';
  if (!bracketed && url.host.find(':') != std::string::npos) return false;
  const std::size_t start = text.find("//") + 2;
  const std::size_t end = std::min(text.find_first_of("/?#", start), text.size());
  return end == start || text[end - 1] != ':';
}

void checkParsed(std::string_view text, const Url& url) {
  const std::string printed = url.str();
  if (printsBack(text, url)) {
    const auto again = nodeagent::parseUrl(printed);
    FUZZ_CHECK(again.ok(), fuzz::show(text) + " prints as " + fuzz::show(printed) +
                               " which does not parse: " + again.error());
    FUZZ_CHECK(sameParts(url, again.value()), fuzz::show(text) + " prints as " +
                                                  fuzz::show(printed) + "\n" + describe(url) +
                                                  "\n" + describe(again.value()));
  }

  // Without user information: the same text less "USERINFO@" after the "//".
  if (url.hasUser && url.opaque.empty()) {
    std::string want = printed;
    want.erase(want.find("//") + 2, url.rawUserinfo.size() + 1);
    FUZZ_CHECK(url.strWithoutUserinfo() == want, fuzz::show(url.strWithoutUserinfo()));
  }

  // Masking: the password's place holds "***" and everything else is kept.
  const std::string masked = nodeagent::redactUrl(text);
  if (url.password) {
    const auto maskedUrl = nodeagent::parseUrl(masked);
    FUZZ_CHECK(maskedUrl.ok(), fuzz::show(text) + " masks to " + fuzz::show(masked) +
                                   " which does not parse: " + maskedUrl.error());
    Url want = url;
    want.password = "***";
    want.rawUserinfo = url.rawUserinfo.substr(0, url.rawUserinfo.find(':')) + ":***";
    FUZZ_CHECK(
        sameParts(want, maskedUrl.value()),
        fuzz::show(text) + " masks to " + fuzz::show(masked) + "\n" + describe(maskedUrl.value()));
  } else if (url.hasAuthority) {
    FUZZ_CHECK(masked == text,
               fuzz::show(text) + " has no password but masks to " + fuzz::show(masked));
  }

  FUZZ_CHECK(url.effectivePort() >= 0 && url.effectivePort() <= 65535, describe(url));
  const std::string target = url.requestTarget();
  FUZZ_CHECK(!target.empty(), describe(url));
}

bool hasDotSegment(const std::string& path) {
  const std::vector<std::string> segments = fuzz::splitAt(path, '/');
  for (const std::string& s : segments)
    if (s == "." || s == "..") return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = bytes.find('\0');
  const std::string_view baseText = bytes.substr(0, nul);
  const std::string_view refText = nul == std::string_view::npos ? bytes : bytes.substr(nul + 1);

  // Masking works on any text, parsed or not; it never adds to a text without "@".
  const std::string masked = nodeagent::redactUrl(bytes);
  if (bytes.find('@') == std::string_view::npos)
    FUZZ_CHECK(masked == bytes, fuzz::show(bytes) + " masks to " + fuzz::show(masked));

  const auto base = nodeagent::parseUrl(baseText);
  if (base) checkParsed(baseText, base.value());
  const auto ref = nodeagent::parseUrl(refText);
  if (ref && refText != baseText) checkParsed(refText, ref.value());

  if (base) {
    const auto resolved = nodeagent::resolveUrl(base.value(), refText);
    FUZZ_CHECK(resolved.ok() == ref.ok(), "resolving " + fuzz::show(refText));
    if (resolved) {
      const Url& r = resolved.value();
      FUZZ_CHECK(!r.scheme.empty() || base->scheme.empty(), describe(r));
      if (r.opaque.empty() && (r.hasAuthority || !r.scheme.empty()))
        FUZZ_CHECK(!hasDotSegment(r.path), "dot segment left: " + fuzz::show(baseText) + " + " +
                                               fuzz::show(refText) + " -> " + describe(r));
    }
  }
  return 0;
}
