#pragma once
// HTTP Basic credentials for tests of the collector: the Authorization header line, and an
// htpasswd file written by the real tool (apache2-utils), as an operator would write it.

#include <cstdlib>
#include <string>
#include <string_view>

#include "support/temp_dir.hpp"

namespace nodeagent::test {

inline std::string base64(std::string_view in) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += i + 1 < in.size() ? table[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? table[v & 63] : '=';
  }
  return out;
}

// "Authorization: Basic ..." for USER and PASSWORD.
inline std::string basic(const std::string& user, const std::string& password) {
  return "Authorization: Basic " + base64(user + ":" + password);
}

inline bool htpasswdInstalled() { return std::system("command -v htpasswd >/dev/null 2>&1") == 0; }

// Adds USER to DIR/users with htpasswd FLAGS ("-B -c" creates the file; "-B -C 10" a dearer
// bcrypt); false when the tool is missing or fails.
inline bool htpasswd(const TempDir& dir, const std::string& flags, const std::string& user,
                     const std::string& password) {
  if (!htpasswdInstalled()) return false;
  const std::string command = "htpasswd " + flags + " -b '" + (dir.path() / "users").string() +
                              "' '" + user + "' '" + password + "' 2>/dev/null";
  return std::system(command.c_str()) == 0;
}

}  // namespace nodeagent::test
