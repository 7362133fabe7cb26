#include "rpc/bounded_resolver.hpp"

#include <netdb.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <memory>

#include "net/bounded_lookup.hpp"
#include "rpc/asio_runtime.hpp"
#include "rpc/stream_link.hpp"

namespace nodeagent {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The texts the dialer has always given: a name that does not resolve is "no such host".
std::string failureText(const LookupAnswer& answer) {
  if (!answer.failure.empty()) return answer.failure;
  switch (answer.status) {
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
    case EAI_SYSTEM:
      return errorText(
          boost::system::error_code(answer.savedErrno, boost::system::system_category()));
    default: return gai_strerror(answer.status);
  }
}

}  // namespace

asio::awaitable<HostLookup> lookupHost(std::string host, unsigned short port,
                                       std::chrono::steady_clock::time_point deadline) {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, deadline);
  std::weak_ptr<asio::steady_timer> waiting = timer;
  // The wake-up is posted to this thread, so it cannot come between here and the wait; once the
  // I/O thread has gone, nobody waits any more and it is dropped.
  auto lookup = startLookup(host, [waiting] {
    postToStreamIo([waiting] {
      if (auto waiter = waiting.lock()) waiter->cancel();
    });
  });
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));

  HostLookup outcome;
  auto answer = answerOf(*lookup);
  if (!answer) {
    outcome.timedOut = true;
    co_return outcome;
  }
  if (!answer->ok()) {
    outcome.error = failureText(*answer);
    co_return outcome;
  }
  for (const auto& address : answer->addresses) {
    tcp::endpoint endpoint;
    std::memcpy(endpoint.data(), &address.storage, address.length);
    endpoint.resize(address.length);
    endpoint.port(port);
    outcome.endpoints.push_back(endpoint);
  }
  co_return outcome;
}

}  // namespace nodeagent
