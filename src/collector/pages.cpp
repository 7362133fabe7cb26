/*
 * Answers a page request from the embedded assets, with the type and caching each asset names, or
 * with 404.
 */
#include "collector/pages.hpp"

#include "web/assets.hpp"

namespace nodeagent::collector {

void page(Services&, HttpRequest request, const Target&, Respond respond) {
  const std::string_view target = request.target;
  // The query is cut off before the lookup; without a '?' the whole target is used.
  const web::Asset* asset = web::findAsset(target.substr(0, target.find('?')));
  if (asset == nullptr) return respond(text(404, "not found\n"));  // the table matched none
  HttpResponse r;
  r.contentType = asset->contentType;
  r.body = asset->body;
  r.headers.emplace_back("Cache-Control", asset->cacheControl);
  web::addSafetyHeaders(r);
  respond(std::move(r));
}

}  // namespace nodeagent::collector
