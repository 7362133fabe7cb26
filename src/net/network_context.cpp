/*
 * Gives the context and its HTTP client the same environment lookup.
 */
#include "net/network_context.hpp"

#include <utility>

namespace nodeagent {
namespace {

HttpClientOptions withEnv(EnvLookup env, HttpClientOptions options) {
  options.env = std::move(env);
  return options;
}

}  // namespace

NetworkContext::NetworkContext(EnvLookup env)
    : NetworkContext(std::move(env), HttpClientOptions{}) {}

// The copy into env_ must come before the move; it does because env_ is declared ahead of client_.
NetworkContext::NetworkContext(EnvLookup env, HttpClientOptions options)
    : env_(env), client_(withEnv(std::move(env), std::move(options))) {}

}  // namespace nodeagent
