#include "collector/web_assets.hpp"

#include <chrono>
#include <map>
#include <optional>

#include "collector/routes.hpp"
#include "types/log.hpp"
#include "types/text.hpp"

namespace nodeagent::collector::web {
namespace {

// Versioned names never change their bytes: a year, and only in this user's cache (the pages
// sit behind credentials).
constexpr std::string_view kForever = "private, max-age=31536000, immutable";
// Pages name the current versions of their files, so they are checked every time.
constexpr std::string_view kAlwaysCheck = "no-cache";

// Reports of one node stored with the same arrival nanosecond as its latest: a few at most, the
// last of them the latest.
constexpr std::size_t kLatestCandidates = 4;

std::string_view extensionOf(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

std::string contentTypeOf(std::string_view name) {
  const std::string_view ext = extensionOf(name);
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "js") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  return "application/octet-stream";
}

std::string versionedPath(const EmbeddedFile& file) {
  return "/assets/" + std::string(file.sha256.substr(0, 16)) + "/" + std::string(file.name);
}

// A page refers to an embedded file as {{NAME}}; it is served with the versioned path there.
std::string withVersionedPaths(std::string page) {
  std::string out;
  out.reserve(page.size());
  std::size_t at = 0;
  while (true) {
    const std::size_t open = page.find("{{", at);
    const std::size_t close = open == std::string::npos ? open : page.find("}}", open + 2);
    if (close == std::string::npos) break;
    out.append(page, at, open - at);
    const std::string name = page.substr(open + 2, close - open - 2);
    const std::string path = assetPath(name);
    out += path.empty() ? "/missing/" + name : path;
    at = close + 2;
  }
  out.append(page, at, std::string::npos);
  return out;
}

struct Catalogue {
  std::map<std::string, Asset, std::less<>> byPath;
};

const Catalogue& catalogue() {
  static const Catalogue c = [] {
    Catalogue built;
    for (const EmbeddedFile& file : embeddedFiles()) {
      Asset asset;
      asset.contentType = contentTypeOf(file.name);
      asset.body.assign(reinterpret_cast<const char*>(file.data), file.size);
      if (extensionOf(file.name) == "html") {
        asset.body = withVersionedPaths(std::move(asset.body));
        asset.cacheControl = kAlwaysCheck;
        if (file.name == "fleet.html") built.byPath.emplace("/", asset);
        if (file.name == "node.html") built.byPath.emplace("/node", asset);
      } else {
        asset.cacheControl = kForever;
        built.byPath.emplace(versionedPath(file), std::move(asset));
      }
    }
    return built;
  }();
  return c;
}

void addSafetyHeaders(HttpResponse& r) {
  r.headers.emplace_back("Content-Security-Policy", std::string(kContentSecurityPolicy));
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.headers.emplace_back("Referrer-Policy", "no-referrer");
  r.headers.emplace_back("X-Frame-Options", "DENY");
}

HttpResponse plain(unsigned status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  addSafetyHeaders(r);
  return r;
}

// "/api/nodes/{node_id}SUFFIX": the decoded node_id (nothing when the escapes are bad), or
// nothing at all when PATH is another path.
std::optional<std::optional<std::string>> nodeIdIn(std::string_view path, std::string_view suffix) {
  constexpr std::string_view prefix = "/api/nodes/";
  if (path.size() <= prefix.size() + suffix.size() || !path.starts_with(prefix) ||
      !path.ends_with(suffix))
    return std::nullopt;
  const std::string_view segment =
      path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  if (segment.find('/') != std::string_view::npos) return std::nullopt;
  return percentDecode(segment);
}

// One node of the fleet view: the node page refreshes it every few seconds, and the whole
// fleet would cost megabytes each time.
void serveNode(const std::string& nodeId, const Respond& respond, const Context& context) {
  HttpResponse r;
  r.contentType = "application/json";
  if (!context.fleet.appendNodeJson(r.body, nodeId, context.clock.now()))
    return respond(plain(404, "no such node\n"));
  r.headers.emplace_back("Cache-Control", "no-store");
  addSafetyHeaders(r);
  respond(std::move(r));
}

void serveLatest(const std::string& nodeId, const Respond& respond, const Context& context) {
  const auto arrival = context.fleet.latestArrival(nodeId);
  if (!arrival) return respond(plain(404, "no such node\n"));
  // The store read blocks: on the work threads.
  const bool queued =
      context.work.submit([&store = context.store, nodeId, at = *arrival, respond]() {
        auto reports = store.reports(nodeId, at, at + 1, kLatestCandidates);
        if (!reports) {
          logLine("Store read failed: " + reports.error());
          return respond(plain(503, "the store cannot be read now\n"));
        }
        if (reports->empty()) return respond(plain(404, "no such report\n"));
        HttpResponse r;
        // As the agent sent it: the stored bytes, with no charset claimed for them.
        r.contentType = "application/json";
        r.body = std::move(reports->back().body);
        r.headers.emplace_back("Cache-Control", "no-store");
        addSafetyHeaders(r);
        respond(std::move(r));
      });
  if (!queued) {
    context.counters.refusedRequest(Refusal::QueriesBusy);
    respond(plain(503, "too many store reads waiting\n"));
  }
}

}  // namespace

bool fromAnotherSite(const HttpRequest& request) {
  if (!request.fetchSite.empty())
    return request.fetchSite != "same-origin" && request.fetchSite != "none";
  if (request.origin.empty()) return false;
  // "scheme://host[:port]": the host part must be the Host the request was sent to.
  const std::size_t scheme = request.origin.find("://");
  if (scheme == std::string::npos) return true;  // "null" and the like: an opaque origin
  return request.origin.substr(scheme + 3) != request.host;
}

const Asset* findAsset(std::string_view path) {
  const auto& byPath = catalogue().byPath;
  const auto it = byPath.find(path);
  return it == byPath.end() ? nullptr : &it->second;
}

std::string assetPath(std::string_view name) {
  for (const EmbeddedFile& file : embeddedFiles())
    if (file.name == name) return versionedPath(file);
  return {};
}

bool serve(const HttpRequest& request, const Respond& respond, const Context& context) {
  const std::string_view target = request.target;
  const std::string_view path = target.substr(0, target.find('?'));
  const Asset* asset = findAsset(path);
  const auto latestId = asset ? std::nullopt : nodeIdIn(path, "/latest");
  const auto nodeId = asset || latestId ? std::nullopt : nodeIdIn(path, "");
  if (!asset && !latestId && !nodeId) return false;
  if ((latestId && !*latestId) || (nodeId && !*nodeId)) {
    respond(plain(400, "bad percent escape in the node_id\n"));
    return true;
  }
  if (request.method != "GET" && request.method != "HEAD") {
    HttpResponse r = plain(405, "method not allowed; use GET, HEAD\n");
    r.headers.emplace_back("Allow", "GET, HEAD");
    respond(std::move(r));
    return true;
  }
  if (latestId) {
    serveLatest(**latestId, respond, context);
    return true;
  }
  if (nodeId) {
    serveNode(**nodeId, respond, context);
    return true;
  }
  HttpResponse r;
  r.contentType = asset->contentType;
  r.body = asset->body;
  r.headers.emplace_back("Cache-Control", asset->cacheControl);
  addSafetyHeaders(r);
  respond(std::move(r));
  return true;
}

}  // namespace nodeagent::collector::web
