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
#include "net/curl_names.hpp"
#include "net/http_status.hpp"
#include "net/proxy.hpp"
#include "net/redirect_policy.hpp"
#include "net/trust_store.hpp"
#include "net/url.hpp"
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
  int attempts = 0;  // requests the library started on this transfer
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

  // The status line of each answer; its fields are read from the library once the block ends.
  void statusLine(std::string_view line) {
    if (line.substr(0, 5) != "HTTP/") return;
    // A new answer: an interim 1xx answer's fields are forgotten.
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
  }
};

// What the requests of one exchange may spend.
struct Budget {
  Clock::time_point deadline;
  std::chrono::milliseconds total{0};
  std::size_t maxBody = 0;

  std::chrono::milliseconds remaining() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  }
  std::string limitText() const {
    return "no final answer within the exchange time limit of " + durationText(total);
  }
};

// The header block of one request in wire order; empty "Name:" entries keep the library's own
// fields out. Null when out of memory.
CurlSlistPtr headerBlock(const ExchangeStep& step, const std::vector<HttpHeader>& fields,
                         bool askGzip) {
  auto has = [&](std::string_view name) {
    return std::any_of(fields.begin(), fields.end(),
                       [&](const HttpHeader& h) { return equalsIgnoringAsciiCase(h.name, name); });
  };
  std::vector<std::string> lines;
  lines.push_back("Host: " + step.url.hostPort());
  lines.push_back(std::string("User-Agent: ") + kHttpUserAgent);
  if (step.body) lines.push_back("Content-Length: " + std::to_string(step.body->size()));
  for (const auto& h : fields) lines.push_back(h.name + ": " + h.value);
  if (askGzip) lines.push_back("Accept-Encoding: gzip");
  if (!has("Accept")) lines.push_back("Accept:");
  if (!has("Content-Type")) lines.push_back("Content-Type:");
  lines.push_back("Expect:");
  lines.push_back("Proxy-Connection:");
  CurlSlistPtr list;
  for (const auto& line : lines) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) return nullptr;
    list.release();
    list.reset(grown);
  }
  return list;
}

int sslContextIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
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
  std::vector<NameToResolve> names;       // the request's, see namesToResolve
  bool socketSinceRequest = false;        // a connection is being made: past the first name
  std::optional<std::size_t> wantedName;  // the library asked for this one, which it lacked

  const ProxyChoice& proxies() {
    std::call_once(proxiesRead, [this] { proxyChoice.emplace(options.env); });
    return *proxyChoice;
  }

  void setUp();
  Transfer perform(const ExchangeStep& step, const std::vector<HttpHeader>& fields,
                   const std::string& proxy, const Budget& budget);
  CURLcode configure(const ExchangeStep& step, const std::string& wireUrl, const std::string& proxy,
                     curl_slist* headerBlock, bool askGzip);
  std::optional<std::string> runWithLookups(Transfer& t, CURLcode& rc, const Url& url,
                                            const std::string& wireUrl, const std::string& proxy,
                                            const Budget& budget);
  std::string failureText(CURLcode rc, const Transfer& t, const Budget& budget) const;
  void letGo();

  // The fields the client acts on, as the library read them from the answer's header block.
  void readFields(Transfer& t) {
    curl_header* field = nullptr;
    t.location.reset();
    t.contentLength.reset();
    if (curl_easy_header(curl.get(), "Location", 0, CURLH_HEADER, -1, &field) == CURLHE_OK)
      t.location = field->value;
    if (curl_easy_header(curl.get(), "Content-Length", 0, CURLH_HEADER, -1, &field) == CURLHE_OK) {
      const std::string_view value = field->value;
      std::uint64_t length = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
      if (ec == std::errc() && end == value.data() + value.size()) t.contentLength = length;
    }
  }

  static size_t onHeader(char* data, size_t size, size_t count, void* self) {
    auto* impl = static_cast<Impl*>(self);
    std::string_view line(data, size * count);
    Transfer& t = *impl->transfer;
    if (t.headersDone) return size * count;  // trailers
    if (line == "\r\n" || line == "\n") {
      if (t.status >= 100 && t.status < 200 && t.status != 101) return size * count;
      impl->readFields(t);
      return t.headersComplete() ? size * count : 0;
    }
    t.statusLine(line);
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
      case BodyMode::Close: t.stop(); return 0;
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
  proxyHeaders.reset(
      curl_slist_append(nullptr, (std::string("User-Agent: ") + kHttpUserAgent).c_str()));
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

Transfer HttpClient::Impl::perform(const ExchangeStep& step, const std::vector<HttpHeader>& fields,
                                   const std::string& proxy, const Budget& budget) {
  Transfer t;
  t.maxBody = budget.maxBody;
  t.headRequest = step.method == "HEAD";
  t.hasBody = step.body.has_value();
  if (budget.remaining().count() <= 0) {
    t.failure = budget.limitText();
    return t;
  }
  const bool askGzip = std::none_of(fields.begin(), fields.end(), [](const HttpHeader& h) {
    return equalsIgnoringAsciiCase(h.name, "Accept-Encoding") ||
           equalsIgnoringAsciiCase(h.name, "Range");
  });
  const CurlSlistPtr block = headerBlock(step, fields, askGzip);
  if (!block) {
    t.failure = "out of memory";
    return t;
  }
  const Url& url = step.url;
  const std::string wireUrl = url.scheme + "://" + url.hostPort() + wireTarget(url.requestTarget());
  CURLcode rc = configure(step, wireUrl, proxy, block.get(), askGzip);
  std::optional<std::string> failedBefore;
  if (rc != CURLE_OK)
    failedBefore = curl_easy_strerror(rc);
  else
    failedBefore = runWithLookups(t, rc, url, wireUrl, proxy, budget);
  letGo();
  if (failedBefore)
    t.failure = std::move(failedBefore);
  else if (rc != CURLE_OK && !t.stopped)
    t.failure = failureText(rc, t, budget);
  return t;
}

CURLcode HttpClient::Impl::configure(const ExchangeStep& step, const std::string& wireUrl,
                                     const std::string& proxy, curl_slist* headerBlock,
                                     bool askGzip) {
  CURL* h = curl.get();
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, option, value);
  };
  const std::string& method = step.method;
  set(CURLOPT_URL, wireUrl.c_str());
  set(CURLOPT_PROXY, proxy.c_str());
  set(CURLOPT_HTTPHEADER, headerBlock);
  set(CURLOPT_ACCEPT_ENCODING, askGzip ? "gzip" : static_cast<const char*>(nullptr));
  if (step.body) {
    // Handed over whole, a small body leaves in the same write as the header block.
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(step.body->size()));
    set(CURLOPT_POSTFIELDS, step.body->data());
    set(CURLOPT_CUSTOMREQUEST, method == "POST" ? nullptr : method.c_str());
  } else {
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_CUSTOMREQUEST, method == "GET" ? nullptr : method.c_str());
  }
  return rc;
}

// The handle keeps pointers to the header block, the body and the cache entries; none may
// outlive the request. Should letting go fail, the handle is not trusted again.
void HttpClient::Impl::letGo() {
  CURL* h = curl.get();
  if (curl_easy_setopt(h, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr)) != CURLE_OK ||
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, static_cast<char*>(nullptr)) != CURLE_OK ||
      curl_easy_setopt(h, CURLOPT_RESOLVE, static_cast<curl_slist*>(nullptr)) != CURLE_OK)
    setupError = "HTTP client: the transfer handle could not be reset";
}

// Performed again each time the library asks for a name it has no addresses for, once the
// client has looked the name up: at most once per name, and never once the request may have
// gone out with a body. A text when the request can't go on before any answer.
std::optional<std::string> HttpClient::Impl::runWithLookups(Transfer& t, CURLcode& rc,
                                                            const Url& url,
                                                            const std::string& wireUrl,
                                                            const std::string& proxy,
                                                            const Budget& budget) {
  CURL* h = curl.get();
  names = namesToResolve(url, wireUrl, proxy);
  CurlSlistPtr entries;
  for (;;) {
    const auto remaining = budget.remaining();
    if (remaining.count() <= 0) return budget.limitText();
    // The entries are read into the library's DNS cache as the transfer starts.
    if (curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count())) != CURLE_OK ||
        curl_easy_setopt(h, CURLOPT_RESOLVE, entries.get()) != CURLE_OK)
      return "out of memory";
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
    if (rc == CURLE_OK || !wantedName) return std::nullopt;

    // Nothing went out for the refused lookup; a request that had gone out before on a kept
    // connection that then closed would be sent again.
    if (t.attempts > 0 && t.hasBody) {
      t.resendRefused = true;
      return std::nullopt;
    }
    NameToResolve& name = names[*wantedName];
    // Asked again for a name just handed over: the library cannot take it from its cache.
    if (name.handedOver) return unresolvedText(name);
    auto answer = lookUpName(name.name, budget.deadline);
    if (!answer) return budget.limitText();
    auto entry = cacheEntry(name, *answer);
    if (!entry) return unresolvedText(name);
    entries.reset(curl_slist_append(nullptr, entry->c_str()));
    if (!entries) return "out of memory";
    name.handedOver = true;
  }
}

// Why a transfer ended without a complete answer: before its header block (no answer at all),
// or with its body broken off.
std::string HttpClient::Impl::failureText(CURLcode rc, const Transfer& t,
                                          const Budget& budget) const {
  if (t.resendRefused) return "Empty reply from server";
  if (handshakeTimedOut)
    return "TLS handshake did not finish within " + durationText(options.tlsHandshakeTimeout);
  if (rc == CURLE_OPERATION_TIMEDOUT &&
      Clock::now() + std::chrono::milliseconds(50) >= budget.deadline)
    return budget.limitText();
  if (errorBuffer[0] != '\0') {
    std::string reason = errorBuffer;
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
    return reason;
  }
  return curl_easy_strerror(rc);
}

HttpClient::HttpClient() : HttpClient(HttpClientOptions{}) {}

HttpClient::HttpClient(HttpClientOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {
  impl_->setUp();
}

HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::exchange(const HttpRequest& request, const HttpLimits& limits) {
  std::lock_guard lock(impl_->mutex);
  const Budget budget{Clock::now() + limits.total, limits.total, limits.maxBody};
  const std::string word = methodWord(request.method);
  // Every failure names the request it happened to; a URL that came from a peer is cut.
  auto failure = [&](std::string_view shownUrl, const std::string& reason) {
    return Error{word + " " + quote(shortened(shownUrl, kShownPeerText)) + ": " + reason};
  };

  auto parsed = parseUrl(request.url);
  if (!parsed) return Error{parseErrorText(request.url, parsed.error())};
  ExchangeStep step{std::move(parsed.value()), request.method, request.body, std::nullopt};
  std::string shown = redactUrl(request.url);

  for (int count = 1;; ++count) {
    const Url& url = step.url;
    if (url.scheme != "http" && url.scheme != "https")
      return failure(shown, "unsupported protocol scheme " + quote(url.scheme));
    if (url.host.empty()) return failure(shown, "http: no Host in request URL");
    if (impl_->setupError) return failure(shown, *impl_->setupError);
    auto proxy = impl_->proxies().proxyFor(url);
    if (!proxy) return failure(shown, proxy.error());

    Transfer t = impl_->perform(step, requestFields(request.headers, step), proxy.value(), budget);
    if (t.failure && !t.headersDone) return failure(shown, *t.failure);
    if (!t.redirects()) {
      HttpResponse response;
      response.status = t.status;
      response.statusText = statusText(t.status, t.reason);
      response.bodyTruncated = t.truncated;
      response.bodyError = t.failure;
      if (!t.failure) response.body = std::move(t.body);
      return response;
    }

    auto next = resolveUrl(url, *t.location);
    const std::string shownLocation = redactUrl(*t.location);
    if (!next)
      return failure(shown, "failed to parse Location header " +
                                quote(shortened(shownLocation, kShownPeerText)) + ": " +
                                next.error());
    if (count >= kMaxRequests)
      return failure(shownLocation, "stopped after " + std::to_string(kMaxRequests) + " redirects");
    step = afterRedirect(step, t.status, std::move(next.value()));
    shown = redactUrl(step.url.str());
  }
}

const ProxyChoice& HttpClient::proxies() { return impl_->proxies(); }
X509_STORE* HttpClient::trustedRoots() { return impl_->trust.store(); }
int HttpClient::trustLoads() const { return impl_->trust.loads(); }

}  // namespace nodeagent
