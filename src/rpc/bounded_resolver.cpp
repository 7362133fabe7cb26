#include "rpc/bounded_resolver.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "rpc/asio_runtime.hpp"
#include "rpc/stream_link.hpp"

namespace nodeagent {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// One getaddrinfo call, shared by the thread making it and every caller waiting for it.
struct Lookup {
  std::string host;
  // Guarded by Registry::mutex.
  bool done = false;
  std::vector<tcp::endpoint> endpoints;  // port 0: each caller puts in its own
  std::string error;
  // Touched on the I/O thread only: the timers of the callers waiting, woken when the call returns.
  std::vector<std::weak_ptr<asio::steady_timer>> waiters;
};

// Lookups under way by name. Never destroyed: threads left behind may still use it at exit.
struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Lookup>> underWay;
};

Registry& registry() {
  static auto* instance = new Registry;
  return *instance;
}

// The texts the dialer has always given: a name that does not resolve is "no such host".
std::string failureText(int status, int savedErrno) {
  switch (status) {
    case EAI_NONAME:
    case EAI_AGAIN:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
      return "no such host";
    case EAI_FAIL: return errorText(asio::error::no_recovery);
    case EAI_MEMORY: return errorText(asio::error::no_memory);
    case EAI_SYSTEM: return errorText(boost::system::error_code(savedErrno, boost::system::system_category()));
    default: return gai_strerror(status);
  }
}

void resolve(const std::shared_ptr<Lookup>& lookup) {
  std::vector<tcp::endpoint> endpoints;
  std::string error;
  try {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_ADDRCONFIG;  // as Asio's resolver asks
    addrinfo* list = nullptr;
    const int status = ::getaddrinfo(lookup->host.c_str(), nullptr, &hints, &list);
    const int savedErrno = errno;
    if (status != 0) {
      error = failureText(status, savedErrno);
    } else {
      for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        if ((entry->ai_family != AF_INET && entry->ai_family != AF_INET6) ||
            entry->ai_addrlen > sizeof(sockaddr_storage)) {
          continue;
        }
        tcp::endpoint endpoint;
        std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
        endpoint.resize(entry->ai_addrlen);
        endpoints.push_back(endpoint);
      }
      ::freeaddrinfo(list);
      if (endpoints.empty()) error = "no such host";
    }
  } catch (const std::exception&) {
    endpoints.clear();
    error = "out of memory";
  }
  {
    std::lock_guard lock(registry().mutex);
    lookup->done = true;
    lookup->endpoints = std::move(endpoints);
    lookup->error = std::move(error);
    auto& underWay = registry().underWay;
    auto it = underWay.find(lookup->host);
    if (it != underWay.end() && it->second == lookup) underWay.erase(it);
  }
  // Dropped when the I/O thread has gone: nobody waits any more then.
  postToStreamIo([lookup] {
    for (auto& weak : lookup->waiters) {
      if (auto timer = weak.lock()) timer->cancel();
    }
    lookup->waiters.clear();
  });
}

}  // namespace

asio::awaitable<HostLookup> lookupHost(std::string host, unsigned short port,
                                       std::chrono::steady_clock::time_point deadline) {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, deadline);
  std::shared_ptr<Lookup> lookup;
  {
    std::lock_guard lock(registry().mutex);
    auto& underWay = registry().underWay;
    auto it = underWay.find(host);
    if (it != underWay.end()) {
      lookup = it->second;
    } else {
      lookup = std::make_shared<Lookup>();
      lookup->host = host;
      try {
        std::thread([lookup] { resolve(lookup); }).detach();
      } catch (const std::system_error& e) {
        co_return HostLookup{{}, false, std::string("no thread for the lookup: ") + e.what()};
      }
      underWay.emplace(host, lookup);
    }
  }
  // The wake-up is posted to this thread, so it cannot come between here and the wait.
  lookup->waiters.push_back(timer);
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));

  HostLookup outcome;
  std::lock_guard lock(registry().mutex);
  if (!lookup->done) {
    outcome.timedOut = true;
    co_return outcome;
  }
  outcome.error = lookup->error;
  outcome.endpoints = lookup->endpoints;
  for (auto& endpoint : outcome.endpoints) endpoint.port(port);
  co_return outcome;
}

std::size_t lookupsUnderWay() {
  std::lock_guard lock(registry().mutex);
  return registry().underWay.size();
}

}  // namespace nodeagent
