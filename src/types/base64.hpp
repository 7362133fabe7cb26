#pragma once
// Base64 (RFC 4648, standard alphabet, with padding), as Basic authorization carries credentials.

#include <string>
#include <string_view>

namespace nodeagent {

std::string encodeBase64(std::string_view data);

}  // namespace nodeagent
