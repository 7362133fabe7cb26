#pragma once
// What an HTTP status means to the client: the standard reason phrase it shows when a server
// sends none, and whether it is a redirect the client follows.

#include <string>
#include <string_view>

namespace nodeagent {

// "Not Found" for 404; empty for a status without a phrase here.
std::string_view standardReason(int status);

// 301, 302, 303, 307 and 308: followed when they name a Location.
bool isFollowedRedirect(int status);

// "404 Not Found": the code and the server's own phrase (cut after 4096 bytes), or the standard
// one when the server sent none, or the code alone.
std::string statusText(int status, std::string_view reason);

}  // namespace nodeagent
