#pragma once
// Base64 (RFC 4648, standard alphabet, with padding), as Basic authorization carries credentials.

#include <optional>
#include <string>
#include <string_view>

namespace nodeagent {

std::string encodeBase64(std::string_view data);

// TEXT decoded; nullopt unless it is exactly that form (length a multiple of 4, padding only at
// the end, nothing outside the alphabet).
std::optional<std::string> decodeBase64(std::string_view text);

}  // namespace nodeagent
