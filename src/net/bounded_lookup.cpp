/*
 * Resolves host names on detached threads, so that a caller can stop waiting while getaddrinfo
 * goes on. startLookup() finds or creates the shared lookup for a name in one process-wide
 * registry; its thread goes through run() to finish(), which stores the answer, takes the lookup
 * off the registry, wakes blocked waiters and runs the hooks. Answers are not cached here: a name
 * asked for after its lookup ended is looked up anew.
 */
#include "net/bounded_lookup.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace nodeagent {

class NameLookup {
 public:
  explicit NameLookup(std::string name) : host(std::move(name)) {}

  const std::string host;
  // Guarded by Registry::mutex.
  bool done = false;
  LookupAnswer answer;
  std::vector<std::function<void()>> hooks;  // run once, when the lookup ends
  std::condition_variable ended;             // waited on with Registry::mutex
};

namespace {

// Lookups under way by name. Never destroyed: threads left behind may still use it at exit.
struct Registry {
  std::mutex mutex;
  // Keyed by the exact text, so "Example.com" and "example.com" are two lookups.
  std::map<std::string, std::shared_ptr<NameLookup>> underWay;
  ResolveFunction replacement;  // for tests; empty: getaddrinfo
};

Registry& registry() {
  static auto* instance = new Registry;
  return *instance;
}

LookupAnswer systemResolve(const std::string& host) {
  LookupAnswer answer;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without one socket type, getaddrinfo would list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // Only the families this host has addresses of (as Asio's resolver asks), so that no query
  // is spent on the other.
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  answer.status = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  answer.savedErrno = errno;
  if (answer.status != 0) return answer;
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    // The length check keeps the memcpy below within the storage.
    if ((entry->ai_family != AF_INET && entry->ai_family != AF_INET6) ||
        entry->ai_addrlen > sizeof(sockaddr_storage)) {
      continue;
    }
    LookupAddress address;
    std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
    address.length = entry->ai_addrlen;
    answer.addresses.push_back(address);
  }
  ::freeaddrinfo(list);
  if (answer.addresses.empty()) answer.status = EAI_NONAME;
  return answer;
}

void finish(const std::shared_ptr<NameLookup>& lookup, LookupAnswer answer) {
  if (!answer.ok()) answer.addresses.clear();
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(registry().mutex);
    lookup->done = true;
    lookup->answer = std::move(answer);
    // Hooks are taken out under the lock but run after its release: one that calls answerOf()
    // would otherwise deadlock on this mutex.
    hooks.swap(lookup->hooks);
    auto& underWay = registry().underWay;
    auto it = underWay.find(lookup->host);
    if (it != underWay.end() && it->second == lookup) underWay.erase(it);
  }
  lookup->ended.notify_all();
  for (auto& hook : hooks) hook();
}

void run(const std::shared_ptr<NameLookup>& lookup, const ResolveFunction& replacement) {
  LookupAnswer answer;
  // An exception leaving a thread's function would end the process, so it becomes a failed answer
  // that still reaches finish() and the waiters.
  try {
    answer = replacement ? replacement(lookup->host) : systemResolve(lookup->host);
  } catch (const std::exception&) {
    answer = LookupAnswer{};
    answer.status = EAI_MEMORY;
  }
  finish(lookup, std::move(answer));
}

}  // namespace

std::string LookupAddress::text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  const void* bytes = nullptr;
  if (family() == AF_INET) {
    bytes = &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr;
  } else if (family() == AF_INET6) {
    bytes = &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr;
  }
  if (bytes == nullptr || ::inet_ntop(family(), bytes, buffer, sizeof buffer) == nullptr) return "";
  return buffer;
}

unsigned LookupAddress::scope() const {
  if (family() != AF_INET6) return 0;
  return reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_scope_id;
}

std::shared_ptr<NameLookup> startLookup(const std::string& host, std::function<void()> whenDone) {
  std::shared_ptr<NameLookup> lookup;
  {
    std::lock_guard lock(registry().mutex);
    auto& underWay = registry().underWay;
    auto it = underWay.find(host);
    if (it != underWay.end()) {
      lookup = it->second;
    } else {
      lookup = std::make_shared<NameLookup>(host);
      try {
        // The mutex is held from here until the entry is in the map. finish() needs it too, so
        // even an instant answer can't try to erase the entry before it exists, which would leave
        // a finished lookup there for good. The resolver is copied into the thread, so a later
        // replacement doesn't touch this lookup.
        std::thread([lookup, replacement = registry().replacement] {
          run(lookup, replacement);
        }).detach();
        underWay.emplace(host, lookup);
      } catch (const std::system_error& e) {
        // No thread will call finish(), so the lookup ends here; it never enters the map, and the
        // next call for the name tries again.
        lookup->done = true;
        lookup->answer.failure = std::string("no thread for the lookup: ") + e.what();
      }
    }
    if (!lookup->done) {
      if (whenDone) lookup->hooks.push_back(std::move(whenDone));
      return lookup;
    }
  }
  if (whenDone) whenDone();
  return lookup;
}

std::optional<LookupAnswer> answerOf(const NameLookup& lookup) {
  std::lock_guard lock(registry().mutex);
  if (!lookup.done) return std::nullopt;
  return lookup.answer;
}

std::optional<LookupAnswer> lookUpName(const std::string& host,
                                       std::chrono::steady_clock::time_point deadline) {
  auto lookup = startLookup(host, {});
  std::unique_lock lock(registry().mutex);
  // The wait releases the mutex so that finish() can store the answer. The condition is checked
  // first, so a lookup already ended gives its answer even when the deadline has passed. The
  // shared pointer keeps the lookup alive after finish() erases its entry.
  if (!lookup->ended.wait_until(lock, deadline, [&] { return lookup->done; })) return std::nullopt;
  return lookup->answer;
}

std::size_t lookupsUnderWay() {
  std::lock_guard lock(registry().mutex);
  return registry().underWay.size();
}

void replaceResolverForTesting(ResolveFunction resolve) {
  std::lock_guard lock(registry().mutex);
  registry().replacement = std::move(resolve);
}

}  // namespace nodeagent
