#include "net/url.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

#include "types/text.hpp"

namespace nodeagent {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Where a password lies in a text: [begin, end), which is empty for "user:@host".
struct Span {
  bool found = false;
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The length of the scheme and its ":" at the start of TEXT, or 0.
std::size_t schemeLength(std::string_view text) {
  if (text.empty() || !isAlpha(text[0])) return 0;
  std::size_t i = 1;
  while (i < text.size() && (isAlpha(text[i]) || isDigit(text[i]) || text[i] == '+' ||
                             text[i] == '-' || text[i] == '.'))
    ++i;
  return i < text.size() && text[i] == ':' ? i + 1 : 0;
}

// Where the password of a text that does not read as a URL with user information may lie. Where
// the authority ends is unknown (a "/", "?" or "#" may belong to the password), so it runs from
// the first ":" after "//" (or after the start when "//" does not follow the scheme) up to the
// last "@" of the text. Showing too little of a broken URL is better than showing a password.
Span looseSecret(std::string_view text) {
  const std::size_t at = text.rfind('@');
  if (at == std::string_view::npos) return {};
  const std::size_t scheme = schemeLength(text);
  const std::size_t start = text.substr(scheme, 2) == "//" ? scheme + 2 : 0;
  if (start > at) return {};
  const std::size_t colon = text.substr(0, at).find(':', start);
  if (colon == std::string_view::npos) return {};
  return {true, colon + 1, at};
}

// The password of a URL with user information, read as the parser reads the authority.
Span exactSecret(std::string_view text) {
  const std::size_t scheme = schemeLength(text);
  if (text.substr(scheme, 2) != "//") return {};
  const std::size_t start = scheme + 2;
  std::size_t end = text.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = text.size();
  const std::string_view authority = text.substr(start, end - start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return {};
  const std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return {};
  return {true, start + colon + 1, start + at};
}

// The text being parsed, for reasons that quote a piece of it: the part of a piece that may be
// a password is shown as "***".
struct Source {
  std::string_view text;
  Span secret;

  // PIECE is a view into TEXT.
  std::string show(std::string_view piece) const {
    const std::size_t begin = static_cast<std::size_t>(piece.data() - text.data());
    const std::size_t end = begin + piece.size();
    if (secret.begin >= secret.end || end <= secret.begin || begin >= secret.end)
      return quote(shortened(piece, kShownPeerText));
    std::string shown(text.substr(begin, std::max(begin, secret.begin) - begin));
    shown += "***";
    if (end > secret.end) shown += text.substr(secret.end, end - secret.end);
    return quote(shortened(shown, kShownPeerText));
  }
};

std::string escapeError(const Source& source, std::string_view rest) {
  return "invalid URL escape " + source.show(rest.substr(0, 3));
}

// Checks every "%" of TEXT starts a two-digit hex escape.
std::optional<std::string> checkEscapes(const Source& source, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2]))
      return escapeError(source, text.substr(i));
    i += 2;
  }
  return std::nullopt;
}

Result<std::string> unescape(const Source& source, std::string_view text) {
  if (auto bad = checkEscapes(source, text)) return Error{*bad};
  return *percentDecode(text);  // every escape is whole, as checked
}

// Characters RFC 3986 allows in user information (unreserved, sub-delims, ":" and escapes), and
// "@" because only the last "@" ends the user information.
bool validUserinfo(std::string_view text) {
  static constexpr std::string_view kAllowed = "-._:~!$&'()*+,;=%@";
  return std::all_of(text.begin(), text.end(), [](char c) {
    return isAlpha(c) || isDigit(c) || kAllowed.find(c) != std::string_view::npos;
  });
}

// Empty, or ":" followed by digits only.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), isDigit);
}

// Registered names and IP literals: unreserved, sub-delims, escapes, the brackets and colons of
// IPv6 literals, and bytes beyond ASCII (international names as typed).
std::optional<std::string> checkHostCharacters(const Source& source, std::string_view host) {
  static constexpr std::string_view kAllowed = "-._~!$&'()*+,;=:[]%";
  for (std::size_t i = 0; i < host.size(); ++i) {
    const char c = host[i];
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || isAlpha(c) || isDigit(c) || kAllowed.find(c) != std::string_view::npos)
      continue;
    return "invalid character " + source.show(host.substr(i, 1)) + " in host name";
  }
  return checkEscapes(source, host);
}

// Splits "host[:port]" into its parts.
std::optional<std::string> parseHostPort(const Source& source, std::string_view text, Url& url) {
  std::string_view host = text;
  std::string_view colonPort;
  if (!text.empty() && text[0] == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::string("missing ']' in host");
    colonPort = text.substr(close + 1);
    host = text.substr(0, close + 1);
  } else if (std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    colonPort = text.substr(colon);
    host = text.substr(0, colon);
  }
  if (!validOptionalPort(colonPort))
    return "invalid port " + source.show(colonPort) + " after host";
  if (auto bad = checkHostCharacters(source, host)) return bad;
  url.host = std::string(host);
  url.port = colonPort.empty() ? "" : std::string(colonPort.substr(1));
  return std::nullopt;
}

std::optional<std::string> parseAuthority(const Source& source, std::string_view authority,
                                          Url& url) {
  url.hasAuthority = true;
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return parseHostPort(source, authority, url);
  std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return std::string("net/url: invalid userinfo");
  url.hasUser = true;
  url.rawUserinfo = std::string(userinfo);
  std::size_t colon = userinfo.find(':');
  auto user = unescape(source, userinfo.substr(0, colon));
  if (!user) return user.error();
  url.user = std::move(user.value());
  if (colon != std::string_view::npos) {
    auto password = unescape(source, userinfo.substr(colon + 1));
    if (!password) return password.error();
    url.password = std::move(password.value());
  }
  return parseHostPort(source, authority.substr(at + 1), url);
}

// RFC 3986 section 5.2.4, always giving an absolute path for a non-empty input.
std::string removeDotSegments(std::string_view path) {
  if (path.empty()) return "";
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  if (path[0] == '/') pos = 1;
  bool trailingSlash = false;
  for (;;) {
    std::size_t slash = path.find('/', pos);
    std::string_view segment =
        path.substr(pos, slash == std::string_view::npos ? path.npos : slash - pos);
    bool last = slash == std::string_view::npos;
    if (segment == ".") {
      trailingSlash = last;
    } else if (segment == "..") {
      if (!out.empty()) out.pop_back();
      trailingSlash = last;
    } else {
      out.push_back(segment);
      trailingSlash = false;
    }
    if (last) break;
    pos = slash + 1;
  }
  std::string result;
  for (auto segment : out) {
    result += '/';
    result += segment;
  }
  if (trailingSlash || result.empty()) result += '/';
  return result;
}

std::string resolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = std::string(base);
  } else if (ref[0] != '/') {
    std::size_t slash = base.rfind('/');
    full = std::string(slash == std::string_view::npos ? std::string_view()
                                                       : base.substr(0, slash + 1));
    full += ref;
  } else {
    full = std::string(ref);
  }
  return removeDotSegments(full);
}

std::string render(const Url& url, bool withUserinfo) {
  std::string out;
  if (!url.scheme.empty()) out = url.scheme + ":";
  if (!url.opaque.empty()) {
    out += url.opaque;
  } else {
    if (url.hasAuthority || !url.host.empty() || url.hasUser) {
      out += "//";
      if (url.hasUser && withUserinfo) out += url.rawUserinfo + "@";
      out += url.hostPort();
    }
    if (!url.path.empty() && url.path[0] != '/' && !url.host.empty()) out += '/';
    out += url.path;
  }
  if (url.hasQuery) out += "?" + url.rawQuery;
  if (url.hasFragment) out += "#" + url.fragment;
  return out;
}

}  // namespace

std::string Url::hostPort() const { return port.empty() ? host : host + ":" + port; }

std::string Url::hostname() const {
  std::string_view h = host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return asciiLower(h);
}

int Url::effectivePort() const {
  if (!port.empty()) {
    int value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535) return 0;
    return value;
  }
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return 0;
}

std::string Url::requestTarget() const {
  std::string target = path.empty() ? "/" : path;
  if (hasQuery) target += "?" + rawQuery;
  return target;
}

std::string Url::str() const { return render(*this, true); }
std::string Url::strWithoutUserinfo() const { return render(*this, false); }

Result<Url> parseUrl(std::string_view text) {
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return Error{"net/url: invalid control character in URL"};
  }

  // Only a failure quotes a piece, and a text that fails has no exact user information.
  const Source source{text, looseSecret(text)};
  Url url;
  std::string_view rest = text;
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    std::string_view fragment = rest.substr(hash + 1);
    if (auto bad = checkEscapes(source, fragment)) return Error{*bad};
    url.hasFragment = true;
    url.fragment = std::string(fragment);
    rest = rest.substr(0, hash);
  }

  // The scheme: a letter, then letters, digits, "+", "-" or ".", up to the first ":".
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error{"missing protocol scheme"};
      url.scheme = asciiLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }

  if (std::size_t question = rest.find('?'); question != std::string_view::npos) {
    url.hasQuery = true;
    url.rawQuery = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!url.scheme.empty()) {
      url.opaque = std::string(rest);
      return url;
    }
    std::size_t colon = rest.find(':');
    std::size_t slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash))
      return Error{"first path segment in URL cannot contain colon"};
  }

  if (rest.substr(0, 2) == "//" && (!url.scheme.empty() || rest.substr(0, 3) != "///")) {
    std::string_view authority = rest.substr(2);
    std::size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    if (auto bad = parseAuthority(source, authority, url)) return Error{*bad};
  }

  if (auto bad = checkEscapes(source, rest)) return Error{*bad};
  url.path = std::string(rest);
  return url;
}

std::string redactUrl(std::string_view text) {
  // A URL that reads with an authority masks exactly its password; anything else (a text that
  // does not parse, "user:password@host" read as scheme and opaque part) loosely.
  auto url = parseUrl(text);
  const Span secret = url && url->opaque.empty() ? exactSecret(text) : looseSecret(text);
  if (!secret.found) return std::string(text);
  std::string out(text.substr(0, secret.begin));
  out += "***";
  out += text.substr(secret.end);
  return out;
}

std::string parseErrorText(std::string_view text, std::string_view reason) {
  return "parse " + quote(redactUrl(text)) + ": " + std::string(reason);
}

Result<Url> resolveUrl(const Url& base, std::string_view reference) {
  auto parsed = parseUrl(reference);
  if (!parsed) return parsed;
  const Url& ref = parsed.value();
  Url url = ref;
  if (ref.scheme.empty()) url.scheme = base.scheme;
  if (!ref.scheme.empty() || ref.hasAuthority) {
    if (ref.opaque.empty()) url.path = removeDotSegments(ref.path);
    return url;
  }
  if (ref.path.empty() && !ref.hasQuery) {
    url.hasQuery = base.hasQuery;
    url.rawQuery = base.rawQuery;
    if (!ref.hasFragment) {
      url.hasFragment = base.hasFragment;
      url.fragment = base.fragment;
    }
  }
  url.opaque = base.opaque;
  url.hasAuthority = base.hasAuthority;
  url.hasUser = base.hasUser;
  url.user = base.user;
  url.password = base.password;
  url.rawUserinfo = base.rawUserinfo;
  url.host = base.host;
  url.port = base.port;
  url.path = base.opaque.empty() ? resolvePath(base.path, ref.path) : std::string();
  return url;
}

}  // namespace nodeagent
