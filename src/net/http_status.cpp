/*
 * Turns a status code into the text shown for it and picks out the redirects to follow, with the
 * server's own phrase winning over the built-in table, which answers only when that phrase is
 * empty.
 */
#include "net/http_status.hpp"

#include "types/text.hpp"

namespace nodeagent {

std::string_view standardReason(int status) {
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
  // 304 has a phrase in the table but is left out here: it says a cached copy still holds and
  // gives no new place to go.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string statusText(int status, std::string_view reason) {
  const std::string phrase =
      reason.empty() ? std::string(standardReason(status)) : shortened(reason, kShownPeerText);
  // Without any phrase the code stands alone, with no trailing space: 299 and an empty reason give
  // "299".
  return phrase.empty() ? std::to_string(status) : std::to_string(status) + " " + phrase;
}

}  // namespace nodeagent
