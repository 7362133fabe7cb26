#pragma once
// HTTP Basic credentials checked against an htpasswd file (bcrypt entries as `htpasswd -B`
// writes them; any hash libcrypt's crypt(3) knows is taken). A bcrypt check costs milliseconds,
// far too much for every report of thousands of agents, so a successful check is remembered for a
// while under a keyed digest of the credentials (HMAC-SHA-256 with a key drawn at start): the
// password itself is never kept, and the digest is useless outside this process.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "types/result.hpp"

namespace nodeagent::collector {

struct Credentials {
  std::string user;
  std::string password;
};

// The user and password of an Authorization header value ("Basic " and base64 of
// "user:password"), or nothing when it is not one.
std::optional<Credentials> parseBasicAuthorization(std::string_view value);

class PasswordFile {
 public:
  struct Options {
    std::chrono::seconds cacheFor{600};
    std::size_t cacheEntries = 10000;
  };

  // Reads the file; every entry's hash must be one crypt(3) can check. Error texts name the
  // line, never a hash.
  static Result<std::unique_ptr<PasswordFile>> load(const std::string& path, Options options);
  static Result<std::unique_ptr<PasswordFile>> load(const std::string& path) {
    return load(path, Options{});
  }

  // A success remembered from a recent full check: cheap, answers without hashing.
  bool recentlyVerified(const Credentials& credentials) const;

  // The full check (bcrypt's cost); a success is remembered. Safe from any thread.
  bool verify(const Credentials& credentials);

  std::size_t users() const { return entries_.size(); }

 private:
  PasswordFile() = default;
  std::string digest(const Credentials& credentials) const;

  Options options_;
  std::unordered_map<std::string, std::string> entries_;  // user -> hash
  std::string someHash_;  // checked for unknown users, so they cost what known ones do
  unsigned char key_[32] = {};

  mutable std::mutex cacheMutex_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> cache_;  // digest -> until
};

}  // namespace nodeagent::collector
