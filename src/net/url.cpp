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
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  return out;
}

std::string escapeError(std::string_view rest) {
  return "invalid URL escape " + quote(rest.substr(0, 3));
}

// Checks every "%" of TEXT starts a two-digit hex escape.
std::optional<std::string> checkEscapes(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2]))
      return escapeError(text.substr(i));
    i += 2;
  }
  return std::nullopt;
}

Result<std::string> unescape(std::string_view text) {
  if (auto bad = checkEscapes(text)) return Error{*bad};
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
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
std::optional<std::string> checkHostCharacters(std::string_view host) {
  static constexpr std::string_view kAllowed = "-._~!$&'()*+,;=:[]%";
  for (char c : host) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || isAlpha(c) || isDigit(c) || kAllowed.find(c) != std::string_view::npos)
      continue;
    return "invalid character " + quote(std::string_view(&c, 1)) + " in host name";
  }
  return checkEscapes(host);
}

// Splits "host[:port]" into its parts.
std::optional<std::string> parseHostPort(std::string_view text, Url& url) {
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
    return "invalid port " + quote(colonPort) + " after host";
  if (auto bad = checkHostCharacters(host)) return bad;
  url.host = std::string(host);
  url.port = colonPort.empty() ? "" : std::string(colonPort.substr(1));
  return std::nullopt;
}

std::optional<std::string> parseAuthority(std::string_view authority, Url& url) {
  url.hasAuthority = true;
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return parseHostPort(authority, url);
  std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return std::string("net/url: invalid userinfo");
  url.hasUser = true;
  url.rawUserinfo = std::string(userinfo);
  std::size_t colon = userinfo.find(':');
  auto user = unescape(userinfo.substr(0, colon));
  if (!user) return user.error();
  url.user = std::move(user.value());
  if (colon != std::string_view::npos) {
    auto password = unescape(userinfo.substr(colon + 1));
    if (!password) return password.error();
    url.password = std::move(password.value());
  }
  return parseHostPort(authority.substr(at + 1), url);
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
    std::string_view segment = path.substr(pos, slash == std::string_view::npos ? path.npos
                                                                                 : slash - pos);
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
    full = std::string(slash == std::string_view::npos ? std::string_view() : base.substr(0, slash + 1));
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
  return lower(h);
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

  Url url;
  std::string_view rest = text;
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    std::string_view fragment = rest.substr(hash + 1);
    if (auto bad = checkEscapes(fragment)) return Error{*bad};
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
      url.scheme = lower(rest.substr(0, i));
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
    if (auto bad = parseAuthority(authority, url)) return Error{*bad};
  }

  if (auto bad = checkEscapes(rest)) return Error{*bad};
  url.path = std::string(rest);
  return url;
}

std::string redactUrl(std::string_view text) {
  // Skip a scheme, then look for "//authority" and a ":" in its user information.
  std::size_t pos = 0;
  if (!text.empty() && isAlpha(text[0])) {
    std::size_t i = 1;
    while (i < text.size() && (isAlpha(text[i]) || isDigit(text[i]) || text[i] == '+' ||
                               text[i] == '-' || text[i] == '.'))
      ++i;
    if (i < text.size() && text[i] == ':') pos = i + 1;
  }
  if (text.substr(pos, 2) != "//") return std::string(text);
  std::size_t start = pos + 2;
  std::size_t end = text.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = text.size();
  std::string_view authority = text.substr(start, end - start);
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, start + colon + 1));
  out += "***";
  out += text.substr(start + at);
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
