/*
 * Checks Basic credentials against an htpasswd file and remembers recent successes, so that the
 * slow crypt(3) hash need not run for each request. A header is parsed into a user and password,
 * recentlyVerified() looks them up by a keyed digest, and verify() does the full hash and fills
 * the cache. Entries and cache have a mutex each; where both are held, the entries' mutex is taken
 * first. A cached success counts only while the user's entry still has the hash it was verified
 * against, so a reload takes effect at once.
 */
#include "collector/auth.hpp"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "types/base64.hpp"
#include "types/text.hpp"

namespace nodeagent::collector {
namespace {

// Largest file and entries taken; an htpasswd file is a few lines.
constexpr std::size_t kMaxFileBytes = 1 << 20;
constexpr std::size_t kMaxUser = 255;
constexpr std::size_t kMaxPassword = 1024;

// crypt(3) of PASSWORD with the setting HASH; empty when it can't be computed.
std::string cryptOf(const std::string& password, const std::string& hash) {
  // crypt_data is some 32 KiB: one per thread, not on the stack.
  thread_local std::unique_ptr<crypt_data> data;
  if (!data) data = std::make_unique<crypt_data>();
  // crypt_rn wants a zeroed work area, and this also clears what the thread's previous call left
  // there.
  std::memset(data.get(), 0, sizeof(crypt_data));
  // The stored hash doubles as the setting: its prefix names the method, cost and salt, so the
  // right password reproduces the whole string.
  const char* out = crypt_rn(password.c_str(), hash.c_str(), data.get(), sizeof(crypt_data));
  if (out == nullptr || out[0] == '*') return {};
  // The result points into the thread's work area, which the next call overwrites, so it is
  // returned as a string of its own.
  return out;
}

}  // namespace

std::optional<Credentials> parseBasicAuthorization(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // Six characters cover "basic ", which keeps value[i] in range in the loop below.
  if (value.size() < 6) return std::nullopt;
  static constexpr std::string_view scheme = "basic ";
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(value[i])));
    if (c != scheme[i]) return std::nullopt;
  }
  value.remove_prefix(scheme.size());
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  // Bounds the work before decoding. User, colon and password come to at most 255 + 1 + 1024 =
  // 1280 bytes, which is 426 * 4 + 4 = 1708 characters of padded base64.
  if (value.size() > (kMaxUser + kMaxPassword + 1) / 3 * 4 + 4) return std::nullopt;
  auto decoded = decodeBase64(value);
  if (!decoded) return std::nullopt;
  // The first colon divides, so a password may contain colons: "ann:a:b" is user "ann" with
  // password "a:b". An empty user is refused, an empty password is not.
  const std::size_t colon = decoded->find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  Credentials c;
  c.user = decoded->substr(0, colon);
  c.password = decoded->substr(colon + 1);
  // crypt(3) reads the password as a C string.
  if (c.password.find('\0') != std::string::npos) return std::nullopt;
  return c;
}

// Any bad line fails the whole read, so callers get either a complete set of entries or an error
// naming the line.
Result<PasswordFile::Entries> PasswordFile::read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return makeError("cannot read the auth file " + quote(path) + ": " + std::strerror(errno));
  std::ostringstream all;
  all << in.rdbuf();
  std::string text = all.str();
  if (text.size() > kMaxFileBytes)
    return makeError("the auth file " + quote(path) + " is larger than 1 MiB");

  Entries entries;
  std::size_t lineNumber = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    ++lineNumber;
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A last line without a newline is still read: end is npos, the line is all that remains, and
    // rest becomes empty.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view trimmed = trimSpace(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    const std::string where =
        "the auth file " + quote(path) + ", line " + std::to_string(lineNumber);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return makeError(where + ": want USER:HASH");
    const std::string user(line.substr(0, colon));
    const std::string hash(line.substr(colon + 1));
    if (user.size() > kMaxUser) return makeError(where + ": the user name is too long");
    // A trial hash of the empty password shows whether crypt(3) accepts the setting, so a bad
    // entry shows up at load and not at a login. It costs one full hash per entry.
    if (cryptOf("", hash).empty())
      return makeError(
          where + ": user " + quote(user) +
          ": a hash that crypt(3) can't check (write bcrypt entries with htpasswd -B)");
    if (!entries.byUser.emplace(user, hash).second)
      return makeError(where + ": user " + quote(user) + " is listed twice");
    // The first entry's hash is kept for verify() to use on unknown users.
    if (entries.someHash.empty()) entries.someHash = hash;
  }
  if (entries.byUser.empty()) return makeError("the auth file " + quote(path) + " has no entries");
  return entries;
}

Result<std::unique_ptr<PasswordFile>> PasswordFile::load(const std::string& path, Options options) {
  auto entries = read(path);
  if (!entries) return makeError(entries.error());
  std::unique_ptr<PasswordFile> file(new PasswordFile());
  file->options_ = options;
  file->entries_ = std::move(*entries);
  // The digest key is drawn anew for each loaded object and lives only in memory; without it the
  // load fails.
  if (RAND_bytes(file->key_, sizeof file->key_) != 1)
    return makeError("cannot draw a random key for the credential cache");
  return file;
}

Result<std::size_t> PasswordFile::reload(const std::string& path) {
  // Reading and trial hashing happen before any lock is taken, so lookups go on meanwhile and a
  // bad file leaves the old entries in force.
  auto entries = read(path);
  if (!entries) return makeError(entries.error());
  std::unique_lock entriesLock(entriesMutex_);
  entries_ = std::move(*entries);
  const std::size_t users = entries_.byUser.size();
  // Lookups check each success against the entry anyway; this only frees their memory.
  std::lock_guard cacheLock(cacheMutex_);
  std::erase_if(cache_, [&](const auto& e) { return !current(e.second); });
  return users;
}

std::size_t PasswordFile::users() const {
  std::shared_lock lock(entriesMutex_);
  return entries_.byUser.size();
}

std::string PasswordFile::digest(const Credentials& credentials) const {
  std::string message = credentials.user;
  // The NUL keeps "ab" + "c" apart from "a" + "bc"; parsed passwords never contain one.
  message += '\0';
  message += credentials.password;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key_, sizeof key_, reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), md, &length);
  OPENSSL_cleanse(message.data(), message.size());
  return std::string(reinterpret_cast<const char*>(md), length);
}

// Reads the entries without locking, so the caller must hold entriesMutex_. A removed user or a
// changed hash makes the remembered success void.
bool PasswordFile::current(const Remembered& remembered) const {
  const auto entry = entries_.byUser.find(remembered.user);
  return entry != entries_.byUser.end() && entry->second == remembered.hash;
}

bool PasswordFile::recentlyVerified(const Credentials& credentials) const {
  const std::string key = digest(credentials);
  std::shared_lock entriesLock(entriesMutex_);
  std::lock_guard lock(cacheMutex_);
  const auto it = cache_.find(key);
  return it != cache_.end() && std::chrono::steady_clock::now() < it->second.until &&
         current(it->second);
}

bool PasswordFile::verify(const Credentials& credentials) {
  // Overlong input is refused before any hashing.
  if (credentials.user.size() > kMaxUser || credentials.password.size() > kMaxPassword)
    return false;
  std::string hash;
  bool known = false;
  {
    std::shared_lock lock(entriesMutex_);
    const auto entry = entries_.byUser.find(credentials.user);
    known = entry != entries_.byUser.end();
    // An unknown user is hashed against another entry's hash, so the name costs a hash too instead
    // of failing at once; known still makes the result false.
    hash = known ? entry->second : entries_.someHash;
  }
  // The hash was copied out under the lock, so this slow step does not hold up a reload.
  const std::string computed = cryptOf(credentials.password, hash);
  // The sizes must match first, because CRYPTO_memcmp reads hash.size() bytes from both. Its time
  // does not depend on where they differ.
  const bool ok = known && !computed.empty() && computed.size() == hash.size() &&
                  CRYPTO_memcmp(computed.data(), hash.data(), hash.size()) == 0;
  if (!ok) return false;

  const std::string key = digest(credentials);
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(cacheMutex_);
  if (cache_.size() >= options_.cacheEntries) {
    std::erase_if(cache_, [&](const auto& e) { return e.second.until <= now; });
    // If dropping expired entries frees no room, the whole cache goes. That costs users one more
    // full check each but keeps the size bounded.
    if (cache_.size() >= options_.cacheEntries) cache_.clear();
  }
  // Stores the hash that was checked, not the current one, so a success that overlaps a reload
  // changing the entry is not honoured later.
  cache_[key] = Remembered{now + options_.cacheFor, credentials.user, std::move(hash)};
  return true;
}

}  // namespace nodeagent::collector
