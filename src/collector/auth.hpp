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
#include <shared_mutex>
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

  // A success remembered from a recent full check against the user's entry as it is now:
  // cheap, answers without hashing.
  bool recentlyVerified(const Credentials& credentials) const;

  // The full check (bcrypt's cost); a success is remembered. Safe from any thread.
  bool verify(const Credentials& credentials);

  // Reads PATH again and takes its entries when the whole file reads; otherwise keeps the
  // entries it has and says why (the line, never a hash). Successes remembered for a user
  // whose entry changed or went end at once. Returns the number of users now.
  Result<std::size_t> reload(const std::string& path);

  std::size_t users() const;

 private:
  struct Entries {
    std::unordered_map<std::string, std::string> byUser;  // user -> hash
    std::string someHash;  // checked for unknown users, so they cost what known ones do
  };
  struct Remembered {
    std::chrono::steady_clock::time_point until;
    std::string user;
    std::string hash;  // the entry it was checked against: a changed entry no longer matches
  };

  PasswordFile() = default;
  static Result<Entries> read(const std::string& path);
  std::string digest(const Credentials& credentials) const;
  bool current(const Remembered& remembered) const;  // with entriesMutex_ held

  Options options_;
  unsigned char key_[32] = {};

  mutable std::shared_mutex entriesMutex_;
  Entries entries_;

  mutable std::mutex cacheMutex_;
  std::unordered_map<std::string, Remembered> cache_;  // digest -> success
};

}  // namespace nodeagent::collector
