// Name resolution within the exchange's bound: a name server that never answers costs an
// exchange no more than its limit, and the lookup left running harms nothing after it. Each case
// runs in a child with a network namespace of its own whose name server is scripted; nothing
// leaves the machine.

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_env.hpp"
#include "net/bounded_lookup.hpp"
#include "net/http_client.hpp"
#include "silent_resolver.hpp"
#include "support/fake_http_server.hpp"
#include "support/netns_child.hpp"

namespace nodeagent {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The child reports by text, because its assertions would not reach the parent: an empty string is
// success, a "skip: " prefix becomes a skip, and anything else is a list of problems that the
// parent's last check prints.
TEST(NameResolution, SilentNameServerCostsNoMoreThanTheExchangeLimit) {
  test::NetnsOutcome outcome = test::runInEmptyNetns(
      []() -> std::string {
        // This comes before the client exists, since enterSilentResolver wants a process that is
        // still single-threaded and has to replace /etc/resolv.conf before the first lookup reads
        // it.
        test::SilentResolver resolver = test::enterSilentResolver();
        if (resolver.socket < 0) return "skip: " + resolver.failure;

        HttpClient client{HttpClientOptions{test::fakeEnv({})}};
        std::string problems;
        const std::string url = "http://collector.invalid:8080/api/report";
        // The system resolver waits a minute and more; each exchange ends at its own limit and
        // leaves the lookup behind, the second while the first one's lookup still runs.
        for (int round = 1; round <= 2; ++round) {
          const auto start = Clock::now();
          auto response = client.exchange(HttpRequest{"POST", url, {}, std::string("{}")},
                                          HttpLimits{std::chrono::seconds(2), 0});
          const auto took = std::chrono::duration<double>(Clock::now() - start).count();
          // The error spells the method "Post" although the request says "POST", and the limit
          // appears as "2s". The whole text is compared, so a failure for another reason, such as
          // a refused connection, is reported as a problem.
          const std::string want =
              "Post \"" + url + "\": no final answer within the exchange time limit of 2s";
          if (response.ok()) return "a name that never resolves got an answer";
          if (response.error() != want)
            problems += "round " + std::to_string(round) + ": " + response.error() + "\n";
          // The 1.5 s of slack allow for a slow machine: 3.4 s passes, 3.6 s does not. Waiting for
          // the resolver itself would take far longer, as its options set a 30 s time-out and two
          // attempts.
          if (took > 2 + 1.5)
            problems += "round " + std::to_string(round) + " took " + std::to_string(took) + " s\n";
        }
        char query[512];
        // Nothing reads this socket during the test, so queries from the two rounds are still
        // queued. Finding one shows that the exchanges really waited on the name server;
        // MSG_DONTWAIT keeps an empty queue from blocking the child.
        if (::recv(resolver.socket, query, sizeof query, MSG_DONTWAIT) <= 0)
          problems += "no query reached the name server\n";
        // The same client goes on working where no lookup is needed.
        test::FakeHttpServer server;
        // The resolver's first 30 s time-out has not run out after two rounds of about 2 s, so
        // this exchange runs while a lookup is still stuck.
        auto response = client.exchange(
            HttpRequest{"POST", server.url() + "/api/report", {}, std::string("{}")},
            HttpLimits{std::chrono::seconds(2), 0});
        if (!response.ok()) problems += "after the lookups: " + response.error() + "\n";
        return problems;
      },
      std::chrono::seconds(30));
  if (outcome.unsupported) GTEST_SKIP() << "no network namespace can be made here";
  // rfind with position 0 matches only at the start of the text, so a problem that merely contains
  // "skip: " further on still fails the test. substr(6) then drops the six characters of the
  // prefix.
  if (outcome.output.rfind("skip: ", 0) == 0)
    GTEST_SKIP() << "no silent name server here: " << outcome.output.substr(6);
  EXPECT_FALSE(outcome.timedOut) << "the exchanges did not end within 30 s";
  EXPECT_EQ(outcome.output, "");
}

// Runs BODY in a child with a network namespace of its own, whose name server gives the
// addresses of ANSWERS, says the names of MISSING do not exist and never answers any other name.
void withNameServer(const std::map<std::string, std::string>& answers,
                    const std::set<std::string>& missing,
                    const std::function<std::string(test::ScriptedNameServer&)>& body) {
  // GTEST_SKIP returns from the function it stands in, which is why this helper returns void. It
  // leaves only the helper: a caller that loops over cases goes on with its next one.
  test::NetnsOutcome outcome = test::runInEmptyNetns(
      [&]() -> std::string {
        test::SilentResolver resolver = test::enterSilentResolver();
        if (resolver.socket < 0) return "skip: " + resolver.failure;
        // The name server starts its thread here, after the single-threaded set-up. It outlives
        // the call of BODY, which holds a reference to it, and its destructor joins the thread
        // once the result has been built.
        test::ScriptedNameServer names(resolver.socket, answers, missing);
        return body(names);
      },
      std::chrono::seconds(30));
  if (outcome.unsupported) GTEST_SKIP() << "no network namespace can be made here";
  if (outcome.output.rfind("skip: ", 0) == 0)
    GTEST_SKIP() << "no name server here: " << outcome.output.substr(6);
  EXPECT_FALSE(outcome.timedOut) << "the child did not end within 30 s";
  EXPECT_EQ(outcome.output, "");
}

// Counts the threads of this process, the caller included: /proc/self/task has one directory per
// thread, and the check for a dot leaves out "." and "..". The result is 0 if the directory cannot
// be opened.
std::size_t threadCount() {
  std::size_t count = 0;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(tasks))
      if (entry->d_name[0] != '.') ++count;
    ::closedir(tasks);
  }
  return count;
}

// METHOD and LIMIT are given as the error prints them, "Post" and "1s", not as the request holds
// them.
std::string limitText(const std::string& method, const std::string& url, const std::string& limit) {
  return method + " \"" + url + "\": no final answer within the exchange time limit of " + limit;
}

// silent.test is in neither list, so its queries are counted but get no answer, while
// collector.test resolves to the loopback address where the fake server listens.
TEST(NameResolution, ExchangesToAStuckNameShareOneLookup) {
  withNameServer(
      {{"collector.test", "127.0.0.1"}}, {}, [](test::ScriptedNameServer& names) -> std::string {
        test::FakeHttpServer server;
        HttpClient client{HttpClientOptions{test::fakeEnv({})}};
        const std::string port = std::to_string(server.port());
        const std::string stuck = "http://silent.test:" + port + "/api/report";
        // Taken after the name server, the fake server and the client are set up, so that threads
        // they have already started belong to the baseline and only what the exchanges leave
        // behind counts as new.
        const std::size_t threadsBefore = threadCount();
        std::string problems;
        // Three rounds of 1 s end well within the resolver's 30 s time-out, so the lookup begun in
        // the first round is still running in the third. One lookup per exchange would leave three
        // threads.
        for (int round = 1; round <= 3; ++round) {
          auto response =
              client.exchange(HttpRequest{"POST", stuck, {}, std::string("{}")}, HttpLimits{1s, 0});
          if (response.ok()) return "a name that never resolves got an answer";
          if (response.error() != limitText("Post", stuck, "1s"))
            problems += "round " + std::to_string(round) + ": " + response.error() + "\n";
        }
        // Only zero is wrong here: A and AAAA queries count separately, so a single lookup may
        // well add more than one.
        if (names.asked("silent.test") == 0) problems += "silent.test was never asked for\n";
        // The later exchanges waited for the first one's lookup: one thread stays behind.
        if (threadCount() != threadsBefore + 1)
          problems += std::to_string(threadCount() - threadsBefore) + " threads more than before\n";
        // Checks the same rule from the lookup code's own count, which would also notice a lookup
        // that is registered twice but shares a thread.
        if (lookupsUnderWay() != 1)
          problems += std::to_string(lookupsUnderWay()) + " lookups under way\n";

        // The stuck lookup is still under way, so this fails if one unanswered name holds up the
        // lookups of others.
        const std::string resolving = "http://collector.test:" + port + "/api/report";
        auto response = client.exchange(HttpRequest{"POST", resolving, {}, std::string("{}")},
                                        HttpLimits{2s, 0});
        if (!response.ok())
          problems += "a name that resolves: " + response.error() + "\n";
        else if (response.value().status != 200)
          problems += "status " + std::to_string(response.value().status) + "\n";
        return problems;
      });
}

// Addresses serve new connections for the cache time; a kept connection needs no lookup even
// after that, and a new connection after it asks for the name again.
TEST(NameResolution, AKeptConnectionNeedsNoLookup) {
  // Three exchanges to one URL: the first looks the name up and connects, the second reuses that
  // connection after the cache time, and the third has to connect anew with expired addresses.
  withNameServer({{"collector.test", "127.0.0.1"}}, {},
                 [](test::ScriptedNameServer& names) -> std::string {
                   // Atomic because exchange() blocks until its reply arrives, so the handler that
                   // counts here must run on another thread.
                   std::atomic<int> served{0};
                   // The second answer closes its connection, so that the third exchange needs a
                   // new one.
                   test::FakeHttpServer server([&](const test::RecordedRequest&) {
                     // The counter is raised first, so it reads 1, 2, 3 over the exchanges and
                     // only the second reply takes the closing path below.
                     if (++served != 2) return test::Reply::status(200);
                     test::Reply reply = test::Reply::status(200, "", {{"Connection", "close"}});
                     reply.closeAfter = true;
                     return reply;
                   });
                   HttpClientOptions options{test::fakeEnv({})};
                   // Shorter than the 1500 ms pause below, so the addresses of the first lookup
                   // are about half a second past their time when the second exchange starts.
                   options.nameCacheTime = 1s;
                   HttpClient client{options};
                   const std::string url =
                       "http://collector.test:" + std::to_string(server.port()) + "/api/report";
                   const HttpRequest request{"POST", url, {}, std::string("{}")};
                   std::string problems;

                   auto first = client.exchange(request, HttpLimits{2s, 0});
                   // Returns at once, as without a first connection there is nothing to keep and
                   // the later checks would mean nothing.
                   if (!first.ok()) return "first exchange: " + first.error();
                   // Later counts are compared with this one instead of a fixed number, because
                   // one lookup may send both an A and an AAAA query.
                   const int asked = names.asked("collector.test");
                   if (asked == 0) problems += "the name was never asked for\n";
                   // From here on no query is answered, so an exchange that depends on a fresh
                   // lookup can only run into its limit. This must follow the first exchange,
                   // which needs its answer.
                   names.silence();
                   std::this_thread::sleep_for(1500ms);  // past the cache time

                   auto second = client.exchange(request, HttpLimits{2s, 0});
                   if (!second.ok())
                     problems += "over the kept connection: " + second.error() + "\n";
                   // An unchanged count shows that no query was sent at all, even one whose result
                   // was not waited for.
                   if (names.asked("collector.test") != asked)
                     problems += "the kept connection asked for the name\n";
                   if (server.connections() != 1)
                     problems += std::to_string(server.connections()) + " connections\n";

                   // The name server is silent, so success here could only come from the expired
                   // addresses. The right outcome is the time limit's error after 1 s.
                   auto third = client.exchange(request, HttpLimits{1s, 0});
                   if (third.ok())
                     problems += "a new connection used addresses past the cache time\n";
                   else if (third.error() != limitText("Post", url, "1s"))
                     problems += "new connection: " + third.error() + "\n";
                   // The name server counts a query before it checks whether it is silenced, so
                   // unanswered queries show up here too.
                   if (names.asked("collector.test") == asked)
                     problems += "the new connection did not ask for the name\n";
                   return problems;
                 });
}

// A SOCKS5 proxy on 127.0.0.1 without authentication that notes each CONNECT's destination, as
// an address ("127.0.0.1:8080") or a name ("collector.test:8080"), and answers the request in the
// tunnel itself: 200, empty body, connection closed.
class FakeSocksProxy {
 public:
  FakeSocksProxy() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port was left at 0, so bind picks a free one and getsockname reads back which it was.
    // Listening starts before the constructor returns, so a client can connect at once.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("socks proxy: bind/listen");
    port_ = ntohs(address.sin_port);
    // Started last and in the constructor's body, when the listener, the port, the mutex and the
    // list that the thread uses all exist.
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~FakeSocksProxy() {
    ::shutdown(listener_, SHUT_RDWR);
    // The shutdown above makes a blocked accept4 fail, which ends acceptLoop. The descriptor is
    // closed only after the join, so its number cannot be reused while the thread may still accept
    // on it.
    acceptor_.join();
    ::close(listener_);
  }

  int port() const { return port_; }
  // Returns a copy made under the lock, since the acceptor thread may append while the caller
  // reads.
  std::vector<std::string> destinations() const {
    std::lock_guard lock(mutex_);
    return destinations_;
  }

 private:
  // recv may deliver fewer bytes than asked for, so this loops until SIZE bytes are in. It returns
  // false on end of stream, on an error and on the receive time-out; a SIZE of 0 succeeds without
  // reading.
  static bool readExactly(int fd, unsigned char* into, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::recv(fd, into, size, 0);
      if (n <= 0) return false;
      into += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  void acceptLoop() {
    for (;;) {
      // Connections are served one after the other on this thread. A failing accept, as after the
      // destructor's shutdown, ends the loop.
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      // A client that stops sending makes each recv give up after 5 s, so it cannot block the
      // destructor's join for good.
      timeval wait{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      serve(fd);
      ::close(fd);
    }
  }

  void serve(int fd) {
    unsigned char buffer[512];
    // The greeting is a version byte, a count and that many method bytes. The count is at most
    // 255, so 2 + 255 bytes fit the buffer.
    if (!readExactly(fd, buffer, 2) || !readExactly(fd, buffer + 2, buffer[1])) return;
    const unsigned char noAuthentication[] = {5, 0};
    // The four bytes read here are version, command, a reserved byte and the address type, which
    // buffer[3] then selects on.
    if (::send(fd, noAuthentication, 2, MSG_NOSIGNAL) != 2 || !readExactly(fd, buffer, 4)) return;
    std::string destination;
    if (buffer[3] == 1 && readExactly(fd, buffer, 6)) {
      char text[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, buffer, text, sizeof text);
      // Four address bytes are followed by the port, high byte first: 31 and 144 give 31 * 256 +
      // 144 = 8080.
      destination = std::string(text) + ":" + std::to_string(buffer[4] * 256 + buffer[5]);
    } else if (buffer[3] == 3 && readExactly(fd, buffer, 1) &&
               readExactly(fd, buffer + 1, buffer[0] + 2u)) {
      // buffer[0] is the name's length. For "collector.test" it is 14, so the name fills bytes 1
      // to 14 and the port bytes 15 and 16. The longest name, 255 bytes, ends with its port at
      // byte 257, still inside the buffer.
      destination = std::string(reinterpret_cast<char*>(buffer + 1), buffer[0]) + ":" +
                    std::to_string(buffer[buffer[0] + 1] * 256 + buffer[buffer[0] + 2]);
    } else {
      destination = "address type " + std::to_string(buffer[3]);
    }
    {
      // Noted before the grant is sent, so a test that has its response in hand is sure to find
      // the destination in the list.
      std::lock_guard lock(mutex_);
      destinations_.push_back(destination);
    }
    // Version 5, status 0 for granted, a reserved byte, then address type 1 with an all-zero
    // address and port. No connection to the destination is made.
    const unsigned char granted[] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    if (::send(fd, granted, sizeof granted, MSG_NOSIGNAL) != sizeof granted) return;
    std::string request;
    // The header's end is taken as the request's end, which suits the GET requests without a body
    // sent here. The size cap stops a client that never sends the blank line.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      request.append(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(n));
    }
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::string> destinations_;
};

// Replaces only the first occurrence and returns the text unchanged if there is none, so both
// placeholders can be applied to every proxy value, the empty one included.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  if (auto at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Which names the client looks up for which route, and the library's texts for a name that does
// not exist or never answers.
TEST(NameResolution, EachRouteLooksUpTheNamesTheLibraryWould) {
  struct Case {
    std::string proxy;  // HTTP_PROXY; {http} and {socks}: the fake proxies' ports
    std::string url;
    std::string error;  // "" for an answer
    // Each name in the first list must have been queried at least once, each in the second not at
    // all.
    std::vector<std::string> asked, notAsked;
    std::string socksDestination;
  };
  // Nothing in the test listens on port 8080; an answer for this URL comes from one of the fake
  // proxies.
  const std::string target = "http://collector.test:8080/x";
  // An HTTP proxy and socks5h receive the target's name, so the client looks up only the proxy.
  // With socks5 the client resolves the target itself and sends an address. A missing SOCKS proxy
  // is reported as a "host", a missing HTTP proxy as a "proxy".
  const std::vector<Case> cases = {
      {"http://proxy.test:{http}", target, "", {"proxy.test"}, {"collector.test"}, ""},
      {"socks5://proxy.test:{socks}",
       target,
       "",
       {"proxy.test", "collector.test"},
       {},
       "127.0.0.1:8080"},
      {"socks5h://proxy.test:{socks}",
       target,
       "",
       {"proxy.test"},
       {"collector.test"},
       "collector.test:8080"},
      {"",
       "http://missing.test:8080/x",
       "Could not resolve host: missing.test",
       {"missing.test"},
       {},
       ""},
      {"http://missing.test:{http}",
       target,
       "Could not resolve proxy: missing.test",
       {"missing.test"},
       {},
       ""},
      {"socks5://missing.test:{socks}",
       target,
       "Could not resolve host: missing.test",
       {"missing.test"},
       {},
       ""},
      {"socks5://proxy.test:{socks}",
       "http://missing.test:8080/x",
       "Could not resolve host: missing.test",
       {"proxy.test", "missing.test"},
       {},
       ""},
      {"http://silent.test:{http}",
       target,
       "no final answer within the exchange time limit of 1s",
       {"silent.test"},
       {"collector.test"},
       ""},
  };
  // Each case gets its own child, name server and proxies, so query counts and destinations start
  // out empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy + " " + c.url);
    withNameServer(
        {{"proxy.test", "127.0.0.1"}, {"collector.test", "127.0.0.1"}}, {"missing.test"},
        [&](test::ScriptedNameServer& names) -> std::string {
          // Both proxies are created inside the child, because a listener made in the parent would
          // be on another namespace's loopback.
          test::FakeHttpServer httpProxy;
          FakeSocksProxy socksProxy;
          std::string proxy = replaced(c.proxy, "{http}", std::to_string(httpProxy.port()));
          proxy = replaced(proxy, "{socks}", std::to_string(socksProxy.port()));
          HttpClient client{HttpClientOptions{test::fakeEnv({{"HTTP_PROXY", proxy}})}};
          // The 1 s limit has to agree with the "1s" in the expected text of the silent.test case.
          auto response = client.exchange(HttpRequest{"GET", c.url, {}, {}}, HttpLimits{1s, 0});
          std::string problems;
          if (c.error.empty() && !response.ok()) problems += response.error() + "\n";
          if (!c.error.empty() &&
              (response.ok() || response.error() != "Get \"" + c.url + "\": " + c.error))
            problems +=
                "not the expected failure: " + (response.ok() ? "an answer" : response.error()) +
                "\n";
          for (const auto& name : c.asked)
            if (names.asked(name) == 0) problems += name + " was not asked for\n";
          for (const auto& name : c.notAsked)
            if (names.asked(name) != 0) problems += name + " was asked for\n";
          // The whole list is compared, so a second CONNECT fails the case as well as a wrong
          // destination. Cases with an empty socksDestination skip the check.
          const auto destinations = socksProxy.destinations();
          if (!c.socksDestination.empty() &&
              destinations != std::vector<std::string>{c.socksDestination})
            problems += "the SOCKS proxy was asked for " + std::to_string(destinations.size()) +
                        " destinations, the first " +
                        (destinations.empty() ? "" : destinations[0]) + "\n";
          return problems;
        });
  }
}

}  // namespace
}  // namespace nodeagent
