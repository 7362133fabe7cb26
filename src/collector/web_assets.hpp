#pragma once
// The collector's web pages: the fleet page (/), the node page (/node?id=...), their scripts and
// styles and uPlot, all embedded into the binary at build time (cmake/embed_files.cmake), and
// the one data call only the pages use: a node's latest report as the agent sent it.
//
// Scripts and styles are served under names that carry a digest of their bytes, so a browser may
// keep them for good; the pages themselves are asked for again every time. Every answer forbids
// inline script and other origins, so a hostile report's text can't run in an operator's
// browser even if a page were to show it wrongly.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "collector/counters.hpp"
#include "fleet/fleet.hpp"
#include "collector/work_queue.hpp"
#include "http/message.hpp"
#include "store/report_store.hpp"
#include "store/store_clock.hpp"

namespace nodeagent::collector::web {

// One file as the build embedded it.
struct EmbeddedFile {
  std::string_view name;  // "fleet.js", "uPlot.iife.min.js"
  const unsigned char* data;
  std::size_t size;
  std::string_view sha256;  // lower-case hex
};
std::span<const EmbeddedFile> embeddedFiles();  // generated at build time

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; "
    "frame-ancestors 'none'";

struct Asset {
  std::string contentType;
  std::string cacheControl;
  std::string body;
};

// The page or file at PATH (the target without its query), or nullptr.
const Asset* findAsset(std::string_view path);

// "/assets/<digest>/NAME": where a page finds the embedded file NAME; empty when there is none.
std::string assetPath(std::string_view name);

struct Context {
  Fleet& fleet;
  store::ReportStore& store;
  WorkQueue& work;
  Counters& counters;
  const store::StoreClock& clock;
};

// Whether a browser sent REQUEST on behalf of another site (Sec-Fetch-Site, else an Origin
// other than the Host it was sent to). Agents send neither header. A browser that holds an
// operator's Basic credentials attaches them to another site's form posts too, so requests
// that change state refuse these.
bool fromAnotherSite(const HttpRequest& request);

// Answers REQUEST when its path is one of the pages, their files or the pages' own data calls
// (GET /api/nodes/{node_id}: one node of the fleet view; GET /api/nodes/{node_id}/latest: its
// latest report as stored); false when the path is none of these.
bool serve(const HttpRequest& request, const Respond& respond, const Context& context);

}  // namespace nodeagent::collector::web
