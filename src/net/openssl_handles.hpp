#pragma once
// Owners for the OpenSSL objects the trust store handles.

#include <openssl/bio.h>
#include <openssl/x509.h>

#include <memory>

namespace nodeagent {

struct X509StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

}  // namespace nodeagent
