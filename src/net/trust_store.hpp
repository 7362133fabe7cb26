#pragma once
// The trusted roots for certificate checks: read once, at the first TLS connection, into one
// certificate store that every later connection shares.

#include <mutex>
#include <string>
#include <vector>

#include "net/environment.hpp"
#include "net/openssl_handles.hpp"

namespace nodeagent {

// Where roots come from: SSL_CERT_FILE, else the first readable well-known bundle; then every
// file of each SSL_CERT_DIR directory (":"-separated), else of the two well-known directories.
// Only regular files of at most 4 MiB are read; anything else counts as unreadable.
struct TrustSources {
  std::vector<std::string> files;
  std::vector<std::string> directories;
};
TrustSources trustSources(const EnvLookup& env);

class TrustStore {
 public:
  explicit TrustStore(EnvLookup env);

  // The shared store, loaded at the first call. Borrowed: callers that hand it on take their own
  // reference.
  X509_STORE* store();

  // How many times the roots were read; stays 1 however many connections follow.
  int loads() const;
  // How many certificates the store holds.
  int certificates() const;

 private:
  EnvLookup env_;
  mutable std::mutex mutex_;
  X509StorePtr store_;
  int loads_ = 0;
};

}  // namespace nodeagent
