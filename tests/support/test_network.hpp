#pragma once
// A network context for tests that need nothing from the environment: no proxy, the well-known
// trusted roots, no probe settings. Tests that need variables make their own context.

#include "net/fake_env.hpp"
#include "net/network_context.hpp"

namespace nodeagent::test {

// Never destroyed: a transport made with it may still be closing on the stream I/O thread when
// the test program ends.
inline NetworkContext& plainNetwork() {
  static NetworkContext* const net = new NetworkContext(fakeEnv({}));
  return *net;
}

}  // namespace nodeagent::test
