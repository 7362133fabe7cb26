#include "net/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>

#include "net/bounded_lookup.hpp"
#include "net/curl_handles.hpp"
#include "net/proxy.hpp"
#include "net/trust_store.hpp"
#include "net/url.hpp"
#include "types/base64.hpp"
#include "types/duration.hpp"
#include "types/text.hpp"

namespace nodeagent {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kRedirectDrainLimit = 2048;
constexpr int kMaxRequests = 10;
constexpr long kKeepAliveIdleSeconds = 30;
constexpr long kKeepAliveIntervalSeconds = 15;
constexpr int kKeepAliveProbes = 9;
constexpr long kMaxPooledConnections = 100;
constexpr long kIdleConnectionSeconds = 90;
constexpr long kContinueWaitMs = 1000;

// "Post", "Get": how failure texts name the exchange's method.
std::string methodWord(std::string_view method) {
  std::string word = asciiLower(method);
  if (!word.empty()) word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
  return word;
}

// Bytes the transfer library refuses in a URL are sent percent-escaped.
std::string wireTarget(std::string_view target) {
  static constexpr std::string_view kEscaped = "\"<>\\^`{|}";
  std::string out;
  out.reserve(target.size());
  for (char c : target) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || kEscaped.find(c) != std::string_view::npos) {
      appendPercentEscaped(out, u);
    } else {
      out += c;
    }
  }
  return out;
}

std::string standardReason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Request Entity Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

bool isFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What happens to the bytes of a response body as they arrive.
enum class BodyMode { Keep, Drain, Close };

// The state of one request of an exchange, filled by the transfer callbacks.
struct Transfer {
  std::size_t maxBody = 0;
  bool headRequest = false;

  int status = 0;
  std::string reason;
  bool headersDone = false;
  std::optional<std::string> location;
  std::optional<std::uint64_t> contentLength;

  BodyMode mode = BodyMode::Keep;
  bool stopped = false;  // the transfer was ended on purpose, not by a failure
  std::string body;
  std::size_t drained = 0;
  bool truncated = false;
  std::optional<std::string> failure;  // why the transfer ended early

  bool hasBody = false;
  int attempts = 0;             // requests the library started on this transfer
  bool resendRefused = false;

  bool redirects() const { return isFollowedRedirect(status) && location && !location->empty(); }
  bool hasNoBody() const {
    return headRequest || status == 204 || status == 304 || (status >= 100 && status < 200) ||
           (contentLength && *contentLength == 0);
  }

  // Decides the body's fate once the header block is complete. False ends the transfer now.
  bool headersComplete() {
    headersDone = true;
    if (redirects()) {
      // A redirect body is read (at most 2048 bytes) only when it is known to be that small.
      if (contentLength && *contentLength > kRedirectDrainLimit) return stop();
      mode = BodyMode::Drain;
      return true;
    }
    if (maxBody == 0) {
      // Closing a body unread ends its connection; an answer without body keeps it pooled.
      if (!hasNoBody()) return stop();
      mode = BodyMode::Close;
      return true;
    }
    mode = BodyMode::Keep;
    return true;
  }

  bool stop() {
    stopped = true;
    return false;
  }

  void header(std::string_view line) {
    if (line.substr(0, 5) == "HTTP/") {
      // A new status line: an interim 1xx answer's fields are forgotten.
      status = 0;
      reason.clear();
      location.reset();
      contentLength.reset();
      headersDone = false;
      std::size_t space = line.find(' ');
      if (space == std::string_view::npos) return;
      std::string_view rest = line.substr(space + 1);
      while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
      std::string_view code = rest.substr(0, rest.find(' '));
      std::from_chars(code.data(), code.data() + code.size(), status);
      if (code.size() < rest.size()) reason = std::string(rest.substr(code.size() + 1));
      return;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view name = line.substr(0, colon);
    std::string value(trimSpace(line.substr(colon + 1)));
    if (equalsIgnoringAsciiCase(name, "Location")) {
      if (!location) location = std::move(value);
    } else if (equalsIgnoringAsciiCase(name, "Content-Length")) {
      std::uint64_t length = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
      if (ec == std::errc() && end == value.data() + value.size()) contentLength = length;
    }
  }

  std::string statusText() const {
    std::string phrase = reason.empty() ? standardReason(status) : shortened(reason, kShownPeerText);
    return phrase.empty() ? std::to_string(status) : std::to_string(status) + " " + phrase;
  }
};

int sslContextIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// A name the transfer library may look up for one request: the host it connects to (the proxy's,
// or the target's when direct), and for a SOCKS5 proxy without "h" the target, which it looks up
// once connected to the proxy. The library itself is never let look a name up (nothing could
// bound that); the client looks it up and hands the addresses over.
struct NameToResolve {
  std::string name;  // as the library looks it up (its DNS cache's key, before lower-casing)
  int port = 0;
  // An address literal or a localhost name: the library turns it into addresses on the spot.
  bool needsNoLookup = false;
  bool proxyWord = false;  // the library's failure text says "proxy" (an HTTP or HTTPS proxy)
  bool handedOver = false;  // looked up and handed to the library during this request
};

bool endsWithIgnoreCase(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && equalsIgnoringAsciiCase(text.substr(text.size() - tail.size()), tail);
}

struct CurlUrlCleanup {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};

// The host and port of TEXT as the transfer library reads them: a request URL, or (AS_PROXY) a
// proxy string. Read with the library's own URL parser and flags, so that the name matches the
// one it would look up (normalised IPv4 forms, international names in their ASCII form, a
// proxy's name unescaped). FALLBACK when the parser finds no host: the library then fails
// before any lookup.
NameToResolve libraryName(const std::string& text, bool asProxy, NameToResolve fallback) {
  std::unique_ptr<CURLU, CurlUrlCleanup> url(curl_url());
  const unsigned setFlags = CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME | (asProxy ? 0 : CURLU_PATH_AS_IS);
  char* host = nullptr;
  char* port = nullptr;
  if (url && curl_url_set(url.get(), CURLUPART_URL, text.c_str(), setFlags) == CURLUE_OK &&
      curl_url_get(url.get(), CURLUPART_HOST, &host, CURLU_PUNYCODE | (asProxy ? CURLU_URLDECODE : 0)) ==
          CURLUE_OK) {
    fallback.name = host;
    curl_free(host);
    if (curl_url_get(url.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      std::from_chars(port, port + std::strlen(port), fallback.port);
      curl_free(port);
    }
  }
  NameToResolve out = std::move(fallback);
  std::string_view name = out.name;
  in6_addr v6{};
  in_addr v4{};
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    // An IPv6 literal (the library takes its brackets off and any zone with them).
    out.name = std::string(name.substr(1, name.size() - 2));
    out.needsNoLookup = true;
  } else {
    out.needsNoLookup = ::inet_pton(AF_INET, out.name.c_str(), &v4) == 1 ||
                        ::inet_pton(AF_INET6, out.name.c_str(), &v6) == 1 ||
                        equalsIgnoringAsciiCase(name, "localhost") || endsWithIgnoreCase(name, ".localhost");
  }
  return out;
}

// The names one request may have looked up, in the order the library looks them up.
std::vector<NameToResolve> namesToResolve(const Url& url, const std::string& wireUrl,
                                          const std::string& proxy) {
  std::vector<NameToResolve> names;
  NameToResolve target;
  target.name = url.hostname();
  target.port = url.effectivePort();
  if (proxy.empty()) {
    names.push_back(libraryName(wireUrl, false, target));
    return names;
  }
  const std::string scheme = asciiLower(proxy.substr(0, proxy.find("://")));
  NameToResolve viaProxy;
  if (auto parsed = parseUrl(proxy)) {
    viaProxy.name = parsed->hostname();
    viaProxy.port = parsed->effectivePort();
  }
  viaProxy.proxyWord = scheme == "http" || scheme == "https";
  names.push_back(libraryName(proxy, true, viaProxy));
  // socks5h: the proxy looks the target's name up; http(s): the proxy is handed the URL.
  if (scheme == "socks5") names.push_back(libraryName(wireUrl, false, target));
  return names;
}

// The library's own text for a name it could not look up.
std::string unresolvedText(const NameToResolve& name) {
  std::string text = std::string("Could not resolve ") + (name.proxyWord ? "proxy" : "host") + ": " + name.name;
  // As the library's error buffer holds it.
  if (text.size() >= CURL_ERROR_SIZE) text.resize(CURL_ERROR_SIZE - 1);
  return text;
}

// The DNS cache entry handing the addresses of ANSWER to the library, or nullopt when there are
// none it can take. "+": the entry ages out of the cache as one of the library's own lookups
// would, after which a new connection asks for the name again.
std::optional<std::string> cacheEntry(const NameToResolve& name, const LookupAnswer& answer) {
  // Names the entry's syntax cannot carry: the library would take "*" for every host, and reads
  // the name up to the first ":" and at most 255 bytes.
  if (!answer.ok() || name.name.empty() || name.name == "*" ||
      name.name.find_first_of(":,") != std::string::npos || name.name.size() > 255)
    return std::nullopt;
  std::string addresses;
  for (const auto& address : answer.addresses) {
    // A zone cannot be written in an entry; link-local addresses are left out.
    if (address.scope() != 0) continue;
    std::string text = address.text();
    if (text.empty()) continue;
    if (!addresses.empty()) addresses += ',';
    addresses += address.family() == AF_INET6 ? "[" + text + "]" : text;
  }
  if (addresses.empty()) return std::nullopt;
  return "+" + name.name + ":" + std::to_string(name.port) + ":" + addresses;
}

}  // namespace

struct HttpClient::Impl {
  explicit Impl(HttpClientOptions opts) : options(std::move(opts)), trust(options.env) {}

  HttpClientOptions options;
  std::mutex mutex;
  CurlEasyPtr curl;
  CurlSlistPtr proxyHeaders;
  std::optional<std::string> setupError;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  std::once_flag proxiesRead;
  std::optional<ProxyChoice> proxyChoice;
  TrustStore trust;

  // State of the running transfer, seen by the callbacks.
  Transfer* transfer = nullptr;
  std::optional<Clock::time_point> handshakeStarted;
  bool handshakeTimedOut = false;
  std::vector<NameToResolve> names;        // the request's, see namesToResolve
  bool socketSinceRequest = false;         // a connection is being made: past the first name
  std::optional<std::size_t> wantedName;   // the library asked for this one, which it lacked

  const ProxyChoice& proxies() {
    std::call_once(proxiesRead, [this] { proxyChoice.emplace(options.env); });
    return *proxyChoice;
  }

  void setUp();
  Transfer perform(const Url& url, const std::string& method,
                           const std::optional<std::string>& body,
                           const std::vector<HttpHeader>& headers, const std::string& proxy,
                           std::size_t maxBody, Clock::time_point deadline,
                           std::chrono::milliseconds total);

  static size_t onHeader(char* data, size_t size, size_t count, void* self) {
    auto* impl = static_cast<Impl*>(self);
    std::string_view line(data, size * count);
    Transfer& t = *impl->transfer;
    if (t.headersDone) return size * count;  // trailers
    if (line == "\r\n" || line == "\n") {
      if (t.status >= 100 && t.status < 200 && t.status != 101) return size * count;
      return t.headersComplete() ? size * count : 0;
    }
    t.header(line);
    return size * count;
  }

  static size_t onBody(char* data, size_t size, size_t count, void* self) {
    auto* impl = static_cast<Impl*>(self);
    Transfer& t = *impl->transfer;
    std::size_t n = size * count;
    switch (t.mode) {
      case BodyMode::Keep: {
        std::size_t room = t.maxBody - t.body.size();
        if (n > room) {
          t.body.append(data, room);
          t.truncated = true;
          t.stop();
          return 0;
        }
        t.body.append(data, n);
        return n;
      }
      case BodyMode::Drain:
        t.drained += n;
        if (t.drained > kRedirectDrainLimit) {
          t.stop();
          return 0;
        }
        return n;
      case BodyMode::Close:
        t.stop();
        return 0;
    }
    return 0;
  }

  // When a reused connection closes before any answer, the library would send the request again
  // on a new connection. The server may have acted on the first one already, and a report must
  // not reach the collector twice, so a request with a body is started once; a GET may repeat.
  static size_t onRead(char*, size_t, size_t, void*) { return CURL_READFUNC_ABORT; }

  static int onPrereq(void* self, char*, char*, int, int) {
    auto* impl = static_cast<Impl*>(self);
    impl->socketSinceRequest = false;
    if (impl->transfer == nullptr) return CURL_PREREQFUNC_ABORT;
    Transfer& t = *impl->transfer;
    if (t.attempts++ > 0 && t.hasBody) {
      t.resendRefused = true;
      return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
  }

  static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* impl = static_cast<Impl*>(self);
    if (impl->handshakeStarted &&
        Clock::now() - *impl->handshakeStarted > impl->options.tlsHandshakeTimeout) {
      impl->handshakeTimedOut = true;
      return 1;
    }
    return 0;
  }

  // Keep-alive probe count: the transfer library sets idle time and interval but not this.
  static int onSocket(void* self, curl_socket_t fd, curlsocktype purpose) {
    if (purpose == CURLSOCKTYPE_IPCXN) {
      static_cast<Impl*>(self)->socketSinceRequest = true;
      int probes = kKeepAliveProbes;
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    }
    return CURL_SOCKOPT_OK;
  }

  // The library is about to look a name up, having no fresh addresses for it in its cache: a
  // lookup it would wait for past any limit (its resolver thread is joined on a time-out). Only
  // a name it turns into addresses on the spot may go on; any other is refused, and the client
  // looks it up within the exchange's time and performs the request again with the addresses.
  // The library names no name here; it looks up the host it connects to first, and a SOCKS5
  // proxy's target only once its socket to the proxy is made.
  static int onResolverStart(void*, void*, void* self) {
    auto* impl = static_cast<Impl*>(self);
    if (impl->names.empty()) return 1;
    const std::size_t index = impl->names.size() > 1 && impl->socketSinceRequest ? 1 : 0;
    if (impl->names[index].needsNoLookup) return 0;
    impl->wantedName = index;
    return 1;
  }

  // Every TLS connection verifies against the one store read at the first of them.
  static CURLcode onSslContext(CURL*, void* sslContext, void* self) {
    auto* impl = static_cast<Impl*>(self);
    auto* ctx = static_cast<SSL_CTX*>(sslContext);
    X509_STORE* store = impl->trust.store();
    if (store == nullptr || X509_STORE_up_ref(store) != 1) return CURLE_OUT_OF_MEMORY;
    SSL_CTX_set_cert_store(ctx, store);
    SSL_CTX_set_ex_data(ctx, sslContextIndex(), impl);
    SSL_CTX_set_info_callback(ctx, &Impl::onTlsState);
    return CURLE_OK;
  }

  // Times the handshake for its own limit.
  static void onTlsState(const SSL* ssl, int where, int) {
    auto* impl = static_cast<Impl*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), sslContextIndex()));
    if (impl == nullptr) return;
    if (where & SSL_CB_HANDSHAKE_START) impl->handshakeStarted = Clock::now();
    if (where & SSL_CB_HANDSHAKE_DONE) impl->handshakeStarted.reset();
  }
};

void HttpClient::Impl::setUp() {
  static std::once_flag globalInit;
  static CURLcode globalResult = CURLE_OK;
  std::call_once(globalInit, [] { globalResult = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (globalResult != CURLE_OK) {
    setupError = std::string("HTTP client setup: ") + curl_easy_strerror(globalResult);
    return;
  }
  curl.reset(curl_easy_init());
  if (!curl) {
    setupError = "HTTP client setup: out of memory";
    return;
  }
  proxyHeaders.reset(curl_slist_append(nullptr, (std::string("User-Agent: ") + kHttpUserAgent).c_str()));
  CURL* h = curl.get();
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, option, value);
  };
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, errorBuffer);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectTimeout.count()));
  set(CURLOPT_RESOLVER_START_FUNCTION, &Impl::onResolverStart);
  set(CURLOPT_RESOLVER_START_DATA, this);
  set(CURLOPT_DNS_CACHE_TIMEOUT, static_cast<long>(options.nameCacheTime.count()));
  set(CURLOPT_TCP_NODELAY, 1L);
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_TCP_KEEPIDLE, kKeepAliveIdleSeconds);
  set(CURLOPT_TCP_KEEPINTVL, kKeepAliveIntervalSeconds);
  set(CURLOPT_SOCKOPTFUNCTION, &Impl::onSocket);
  set(CURLOPT_SOCKOPTDATA, this);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  // No bundle of the library's own: the roots come from the shared store, read once.
  set(CURLOPT_CAINFO, static_cast<char*>(nullptr));
  set(CURLOPT_CAPATH, static_cast<char*>(nullptr));
  set(CURLOPT_SSL_CTX_FUNCTION, &Impl::onSslContext);
  set(CURLOPT_SSL_CTX_DATA, this);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  set(CURLOPT_MAXCONNECTS, kMaxPooledConnections);
  set(CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
  set(CURLOPT_EXPECT_100_TIMEOUT_MS, kContinueWaitMs);
  // The proxy is chosen here, never by the library from the environment.
  set(CURLOPT_NOPROXY, "");
  set(CURLOPT_PROXY, "");
  set(CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
  set(CURLOPT_PROXYHEADER, proxyHeaders.get());
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_HEADERFUNCTION, &Impl::onHeader);
  set(CURLOPT_HEADERDATA, this);
  set(CURLOPT_WRITEFUNCTION, &Impl::onBody);
  set(CURLOPT_WRITEDATA, this);
  // Bodies are handed over whole; the library's default reader would read standard input, which
  // may be the node's stream.
  set(CURLOPT_READFUNCTION, &Impl::onRead);
  set(CURLOPT_PREREQFUNCTION, &Impl::onPrereq);
  set(CURLOPT_PREREQDATA, this);
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, &Impl::onProgress);
  set(CURLOPT_XFERINFODATA, this);
  if (rc != CURLE_OK) {
    setupError = std::string("HTTP client setup: ") + curl_easy_strerror(rc);
    curl.reset();
  }
}

Transfer HttpClient::Impl::perform(const Url& url, const std::string& method,
                                   const std::optional<std::string>& body,
                                   const std::vector<HttpHeader>& headers, const std::string& proxy,
                                   std::size_t maxBody, Clock::time_point deadline,
                                   std::chrono::milliseconds total) {
  const std::string limitText =
      "no final answer within the exchange time limit of " + durationText(total);
  auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  Transfer t;
  t.maxBody = maxBody;
  t.headRequest = method == "HEAD";
  if (remaining.count() <= 0) {
    t.failure = limitText;
    return t;
  }

  bool askGzip = std::none_of(headers.begin(), headers.end(), [](const HttpHeader& h) {
    return equalsIgnoringAsciiCase(h.name, "Accept-Encoding") || equalsIgnoringAsciiCase(h.name, "Range");
  });
  auto has = [&](std::string_view name) {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const HttpHeader& h) { return equalsIgnoringAsciiCase(h.name, name); });
  };

  // The header block in wire order; empty "Name:" entries keep the library's own headers out.
  std::vector<std::string> lines;
  lines.push_back("Host: " + url.hostPort());
  lines.push_back(std::string("User-Agent: ") + kHttpUserAgent);
  if (body) lines.push_back("Content-Length: " + std::to_string(body->size()));
  for (const auto& h : headers) lines.push_back(h.name + ": " + h.value);
  if (askGzip) lines.push_back("Accept-Encoding: gzip");
  if (!has("Accept")) lines.push_back("Accept:");
  if (!has("Content-Type")) lines.push_back("Content-Type:");
  lines.push_back("Expect:");
  lines.push_back("Proxy-Connection:");
  CurlSlistPtr list;
  for (const auto& line : lines) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) {
      t.failure = "out of memory";
      return t;
    }
    list.release();
    list.reset(grown);
  }

  const std::string wireUrl = url.scheme + "://" + url.hostPort() + wireTarget(url.requestTarget());
  CURL* h = curl.get();
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, option, value);
  };
  set(CURLOPT_URL, wireUrl.c_str());
  set(CURLOPT_PROXY, proxy.c_str());
  set(CURLOPT_HTTPHEADER, list.get());
  set(CURLOPT_ACCEPT_ENCODING, askGzip ? "gzip" : static_cast<const char*>(nullptr));
  if (body) {
    // Handed over whole, a small body leaves in the same write as the header block.
    t.hasBody = true;
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    set(CURLOPT_POSTFIELDS, body->data());
    set(CURLOPT_CUSTOMREQUEST, method == "POST" ? nullptr : method.c_str());
  } else {
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_CUSTOMREQUEST, method == "GET" ? nullptr : method.c_str());
  }
  // The handle keeps pointers to the header list, the body and the cache entries; none may
  // outlive this request. Should letting go fail, the handle is not trusted again.
  auto letGo = [&] {
    if (curl_easy_setopt(h, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr)) != CURLE_OK ||
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, static_cast<char*>(nullptr)) != CURLE_OK ||
        curl_easy_setopt(h, CURLOPT_RESOLVE, static_cast<curl_slist*>(nullptr)) != CURLE_OK)
      setupError = "HTTP client: the transfer handle could not be reset";
  };
  if (rc != CURLE_OK) {
    letGo();
    t.failure = curl_easy_strerror(rc);
    return t;
  }

  // Performed again each time the library asks for a name it has no addresses for, once the
  // client has looked the name up: at most once per name, and never once the request may have
  // gone out with a body.
  names = namesToResolve(url, wireUrl, proxy);
  CurlSlistPtr entries;
  auto failBefore = [&](std::string reason) {
    letGo();
    t.failure = std::move(reason);
    return t;
  };
  for (;;) {
    remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (remaining.count() <= 0) return failBefore(limitText);
    // The entries are read into the library's DNS cache as the transfer starts.
    if (curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count())) != CURLE_OK ||
        curl_easy_setopt(h, CURLOPT_RESOLVE, entries.get()) != CURLE_OK)
      return failBefore("out of memory");
    Transfer fresh;
    fresh.maxBody = t.maxBody;
    fresh.headRequest = t.headRequest;
    fresh.hasBody = t.hasBody;
    t = std::move(fresh);
    wantedName.reset();
    socketSinceRequest = false;
    transfer = &t;
    handshakeStarted.reset();
    handshakeTimedOut = false;
    errorBuffer[0] = '\0';
    rc = curl_easy_perform(h);
    transfer = nullptr;
    handshakeStarted.reset();
    if (curl_easy_setopt(h, CURLOPT_RESOLVE, static_cast<curl_slist*>(nullptr)) != CURLE_OK)
      setupError = "HTTP client: the transfer handle could not be reset";
    entries.reset();
    if (rc == CURLE_OK || !wantedName) break;

    // Nothing went out for the refused lookup; a request that had gone out before on a kept
    // connection that then closed would be sent again.
    if (t.attempts > 0 && t.hasBody) {
      t.resendRefused = true;
      break;
    }
    NameToResolve& name = names[*wantedName];
    // Asked again for a name just handed over: the library cannot take it from its cache.
    if (name.handedOver) return failBefore(unresolvedText(name));
    auto answer = lookUpName(name.name, deadline);
    if (!answer) return failBefore(limitText);
    auto entry = cacheEntry(name, *answer);
    if (!entry) return failBefore(unresolvedText(name));
    entries.reset(curl_slist_append(nullptr, entry->c_str()));
    if (!entries) return failBefore("out of memory");
    name.handedOver = true;
  }
  letGo();

  if (rc == CURLE_OK || t.stopped) return t;
  // Without a complete header block there is no answer; with one, its body broke off.
  std::string reason;
  if (t.resendRefused) {
    reason = "Empty reply from server";
  } else if (handshakeTimedOut) {
    reason = "TLS handshake did not finish within " + durationText(options.tlsHandshakeTimeout);
  } else if (rc == CURLE_OPERATION_TIMEDOUT &&
             Clock::now() + std::chrono::milliseconds(50) >= deadline) {
    reason = limitText;
  } else if (errorBuffer[0] != '\0') {
    reason = errorBuffer;
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
  } else {
    reason = curl_easy_strerror(rc);
  }
  t.failure = reason;
  return t;
}

HttpClient::HttpClient() : HttpClient(HttpClientOptions{}) {}

HttpClient::HttpClient(HttpClientOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {
  impl_->setUp();
}

HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::exchange(const HttpRequest& request, const HttpLimits& limits) {
  std::lock_guard lock(impl_->mutex);
  const auto deadline = Clock::now() + limits.total;
  const std::string word = methodWord(request.method);

  auto parsed = parseUrl(request.url);
  if (!parsed) return Error{parseErrorText(request.url, parsed.error())};
  Url url = std::move(parsed.value());
  std::string shown = redactUrl(request.url);
  std::string method = request.method;
  std::optional<std::string> body = request.body;
  std::optional<std::string> referer;

  for (int count = 1;; ++count) {
    auto fail = [&](const std::string& reason) {
      return Error{word + " " + quote(shortened(shown, kShownPeerText)) + ": " + reason};
    };
    if (url.scheme != "http" && url.scheme != "https")
      return fail("unsupported protocol scheme " + quote(url.scheme));
    if (url.host.empty()) return fail("http: no Host in request URL");
    if (impl_->setupError) return fail(*impl_->setupError);
    auto proxy = impl_->proxies().proxyFor(url);
    if (!proxy) return fail(proxy.error());

    std::vector<HttpHeader> headers = request.headers;
    bool hasAuthorization = std::any_of(headers.begin(), headers.end(), [](const HttpHeader& h) {
      return equalsIgnoringAsciiCase(h.name, "Authorization");
    });
    if (url.hasUser && !hasAuthorization)
      headers.push_back({"Authorization", "Basic " + encodeBase64(url.user + ":" + url.password.value_or(""))});
    if (referer) headers.push_back({"Referer", *referer});
    std::stable_sort(headers.begin(), headers.end(), [](const HttpHeader& a, const HttpHeader& b) {
      return asciiLower(a.name) < asciiLower(b.name);
    });

    Transfer t = impl_->perform(url, method, body, headers, proxy.value(), limits.maxBody,
                                deadline, limits.total);
    if (t.failure && !t.headersDone) return fail(*t.failure);
    if (!t.redirects()) {
      HttpResponse response;
      response.status = t.status;
      response.statusText = t.statusText();
      response.bodyTruncated = t.truncated;
      response.bodyError = t.failure;
      if (!t.failure) response.body = std::move(t.body);
      return response;
    }

    auto next = resolveUrl(url, *t.location);
    if (!next)
      return fail("failed to parse Location header " +
                  quote(shortened(redactUrl(*t.location), kShownPeerText)) + ": " + next.error());
    if (count >= kMaxRequests)
      return Error{word + " " + quote(shortened(redactUrl(*t.location), kShownPeerText)) +
                   ": stopped after " + std::to_string(kMaxRequests) + " redirects"};
    bool toGet = ((t.status == 301 || t.status == 302) && method != "GET" && method != "HEAD") ||
                 (t.status == 303 && method != "HEAD");
    if (toGet) {
      method = "GET";
      body.reset();
    }
    referer.reset();
    if (!(url.scheme == "https" && next->scheme == "http")) {
      Url previous = url;
      previous.hasFragment = false;
      previous.fragment.clear();
      referer = previous.strWithoutUserinfo();
    }
    url = std::move(next.value());
    shown = redactUrl(url.str());
  }
}

const ProxyChoice& HttpClient::proxies() { return impl_->proxies(); }
X509_STORE* HttpClient::trustedRoots() { return impl_->trust.store(); }
int HttpClient::trustLoads() const { return impl_->trust.loads(); }

}  // namespace nodeagent
