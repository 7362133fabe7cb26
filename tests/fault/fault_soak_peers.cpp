// Peers for the soak run (scripts/soak.sh): a collector, an echo service and, unless the script
// brings a real node, a fake node, all on 127.0.0.1, misbehaving now and then by the count of
// cycles (one echo request per cycle):
//   collector: 500 every 10th cycle, a 3 s delay every 25th, a reset in mid-answer every 50th;
//   echo service: 800 ms late every 7th cycle, bytes that are no HTTP every 30th;
//   node: invalid JSON (stream) or 503 (HTTP) every 15th cycle; down for one cycle every 40th.
//
//   fault_soak_peers [--node http|ws|unix:PATH|none]
//
// Prints "collector=URL", "echo=URL" and "node=URL" lines, then serves until standard input ends
// (the script holds it open), and prints how many requests each peer saw.

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "support/fake_ws_node.hpp"
#include "support/fault_http_peer.hpp"

using namespace std::chrono_literals;
using nodeagent::test::Act;
using nodeagent::test::FaultHttpPeer;
using nodeagent::test::RecordedRequest;
using nodeagent::test::Reply;

namespace {

std::atomic<long> cycle{0};

std::string idOf(const std::string& body) {
  auto start = body.find("\"id\":");
  if (start == std::string::npos) return "null";
  start += 5;
  return body.substr(start, body.find_first_of(",}", start) - start);
}

std::string answerFor(const std::string& request) {
  return R"({"jsonrpc":"2.0","id":)" + idOf(request) + R"(,"result":"0x10"})";
}

Act collectorAct(long k) {
  if (k % 50 == 0) {
    Act a;
    a.bytes = "HTTP/1.1 20";
    a.reset = true;
    return a;
  }
  if (k % 25 == 0) return Act::ok().after(3000ms);
  if (k % 10 == 0) return Act::status(500, "try later");
  return Act::ok();
}

Act echoAct(long k) {
  if (k % 30 == 0) {
    Act a;
    a.bytes = "no HTTP here\r\n\r\n";
    a.close = true;
    return a;
  }
  Act a = Act::ok("203.0.113.7\n");
  if (k % 7 == 0) a.delay = 800ms;
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  std::string nodeKind = "http";
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--node") nodeKind = argv[i + 1];

  FaultHttpPeer collector([](const RecordedRequest&) { return collectorAct(cycle.load()); });
  FaultHttpPeer echo([](const RecordedRequest&) { return echoAct(++cycle); });

  std::unique_ptr<FaultHttpPeer> httpNode;
  std::unique_ptr<nodeagent::test::FakeWsNode> wsNode;
  std::unique_ptr<nodeagent::test::FakeUnixNode> unixNode;
  nodeagent::test::NodeBase* streamNode = nullptr;
  std::string nodeUrl = "none";

  // Stream nodes: invalid JSON every 15th cycle, otherwise the block 16.
  auto streamHandler = [](nodeagent::test::Connection& conn, const std::string& request) {
    if (cycle.load() % 15 == 0) {
      conn.send("{\"jsonrpc\":\"2.0\",oops}\n");
    } else {
      conn.send(answerFor(request) + "\n");
    }
  };
  if (nodeKind == "http") {
    httpNode = std::make_unique<FaultHttpPeer>([](const RecordedRequest& r) {
      if (cycle.load() % 15 == 0) return Act::status(503, "busy");
      return Act::ok(answerFor(r.body));
    });
    nodeUrl = httpNode->url();
  } else if (nodeKind == "ws") {
    wsNode = std::make_unique<nodeagent::test::FakeWsNode>();
    wsNode->setHandler(streamHandler);
    streamNode = wsNode.get();
    nodeUrl = wsNode->url();
  } else if (nodeKind.rfind("unix:", 0) == 0) {
    unixNode = std::make_unique<nodeagent::test::FakeUnixNode>(nodeKind.substr(5));
    unixNode->setHandler(streamHandler);
    streamNode = unixNode.get();
    nodeUrl = nodeKind.substr(5);
  } else if (nodeKind != "none") {
    std::cerr << "unknown node kind " << nodeKind << "\n";
    return 2;
  }

  std::cout << "collector=" << collector.url() << "\necho=" << echo.url() << "\nnode=" << nodeUrl
            << std::endl;

  // The node goes down for one cycle every 40th, watched from here rather than from a handler
  // (a handler runs on the node's own thread, which stopping waits for).
  std::atomic<bool> done{false};
  std::thread restarter([&] {
    long downAt = -1;
    while (!done.load()) {
      std::this_thread::sleep_for(50ms);
      long k = cycle.load();
      if (downAt < 0 && k > 0 && k % 40 == 0) {
        downAt = k;
        if (httpNode) httpNode->refuse();
        if (wsNode) wsNode->stop();
        if (unixNode) unixNode->stop();
      } else if (downAt >= 0 && k > downAt) {
        if (httpNode) httpNode->listen();
        if (wsNode) wsNode->start();
        if (unixNode) unixNode->start();
        downAt = -1;
      }
    }
  });

  char c;
  while (::read(0, &c, 1) > 0) {
  }
  done = true;
  restarter.join();
  std::cout << "requests: collector " << collector.count() << ", echo " << echo.count();
  if (httpNode) std::cout << ", node " << httpNode->count();
  if (streamNode) std::cout << ", node " << streamNode->received().size();
  std::cout << std::endl;
  return 0;
}
