/*
 * Answers path lookups from a table of embedded files that is built on first use and not changed
 * afterwards. Files other than HTML are stored under a path holding part of their hash, so new
 * contents get a new path and the old one can be cached for long. Placeholders in pages are
 * replaced by those paths while the table is built, which is why pages themselves are checked
 * again on each use.
 */
#include "web/assets.hpp"

#include <map>

namespace nodeagent::collector::web {
namespace {

// Versioned names never change their bytes: a year, and only in this user's cache (the pages
// sit behind credentials).
constexpr std::string_view kForever = "private, max-age=31536000, immutable";
// Pages name the current versions of their files, so they are checked every time.
constexpr std::string_view kAlwaysCheck = "no-cache";

// Takes what follows the last dot: "app.min.js" gives "js", and a name without a dot gives an
// empty view.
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
    // An opening without its closing braces ends the search, and the rest of the page is copied as
    // it stands.
    if (close == std::string::npos) break;
    out.append(page, at, open - at);
    const std::string name = page.substr(open + 2, close - open - 2);
    const std::string path = assetPath(name);
    // An unknown name yields a path that the catalogue doesn't contain, so findAsset returns null
    // for it.
    out += path.empty() ? "/missing/" + name : path;
    // Continues after the placeholder in the source page, so inserted paths are not searched for
    // braces.
    at = close + 2;
  }
  out.append(page, at, std::string::npos);
  return out;
}

struct Catalogue {
  // The transparent comparison lets findAsset search with a string_view without making a string.
  std::map<std::string, Asset, std::less<>> byPath;
};

const Catalogue& catalogue() {
  // A local static is initialised once, even when several threads arrive together. Nothing called
  // in here may call catalogue() again, as re-entering the initialisation is undefined.
  static const Catalogue c = [] {
    Catalogue built;
    for (const EmbeddedFile& file : embeddedFiles()) {
      Asset asset;
      asset.contentType = contentTypeOf(file.name);
      asset.body.assign(reinterpret_cast<const char*>(file.data), file.size);
      if (extensionOf(file.name) == "html") {
        asset.body = withVersionedPaths(std::move(asset.body));
        asset.cacheControl = kAlwaysCheck;
        // Pages get fixed paths, named one by one; another HTML file would need its own line here
        // to be found.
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

}  // namespace

// The path must match exactly. The pointer stays valid after the call because the table is static
// and constant.
const Asset* findAsset(std::string_view path) {
  const auto& byPath = catalogue().byPath;
  const auto it = byPath.find(path);
  return it == byPath.end() ? nullptr : &it->second;
}

// Searches the embedded files directly and not the catalogue, since it runs while the catalogue is
// being built.
std::string assetPath(std::string_view name) {
  for (const EmbeddedFile& file : embeddedFiles())
    if (file.name == name) return versionedPath(file);
  return {};
}

// Appends without looking for existing headers, so a second call on the same response would repeat
// them.
void addSafetyHeaders(HttpResponse& r) {
  r.headers.emplace_back("Content-Security-Policy", std::string(kContentSecurityPolicy));
  // Browsers then keep to the declared type, so contentTypeOf must know the extension of each
  // script and style sheet.
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.headers.emplace_back("Referrer-Policy", "no-referrer");
  r.headers.emplace_back("X-Frame-Options", "DENY");
}

}  // namespace nodeagent::collector::web
