#pragma once
// The collector's web pages as the build embedded them (web.cmake, embed_files.cmake): the
// fleet page (/), the node page (/node), their scripts and styles and uPlot, each with the path
// it is served at, and the headers every page answer carries.
//
// Scripts and styles are served under names that carry a digest of their bytes, so a browser may
// keep them for good; the pages themselves are asked for again every time. Every answer forbids
// inline script and other origins, so a hostile report's text can't run in an operator's
// browser even if a page were to show it wrongly.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "http/message.hpp"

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

// The headers of every answer on a page's path: no inline script, no other origins, no
// framing, no sniffing.
void addSafetyHeaders(HttpResponse& r);

}  // namespace nodeagent::collector::web
