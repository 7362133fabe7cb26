#include "net/trust_store.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>

#include "types/unique_fd.hpp"

namespace nodeagent {
namespace {

// The largest bundle file read; a system bundle holds a few hundred KiB. A larger file is skipped
// whole, like an unreadable one, rather than trusted in part.
constexpr std::size_t kMaxBundleBytes = 4 << 20;

constexpr const char* kBundleFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/tls/cacert.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",
};
constexpr const char* kCertDirectories[] = {"/etc/ssl/certs", "/etc/pki/tls/certs"};

// The contents of PATH when it is a regular file of at most kMaxBundleBytes. The names come from
// the environment: opened without blocking, a FIFO or a device (a link to /dev/zero) fails the
// type check at once instead of hanging or feeding bytes forever; so does a file that would block.
std::optional<std::string> readBundle(const std::string& path) {
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!file) return std::nullopt;
  const int fd = file.get();
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  std::string data;
  // Grown once for a file of its stated size, not by doubling; /proc's files state none.
  data.reserve(std::min<std::size_t>(static_cast<std::size_t>(std::max<off_t>(info.st_size, 0)),
                                     kMaxBundleBytes));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return data;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (data.size() + static_cast<std::size_t>(n) > kMaxBundleBytes) return std::nullopt;
    data.append(buffer, static_cast<std::size_t>(n));
  }
}

// Adds every PEM certificate of PATH; other PEM blocks are skipped.
void addPemFile(X509_STORE* store, const std::string& path) {
  std::optional<std::string> data = readBundle(path);
  if (!data) return;
  BioPtr bio(BIO_new_mem_buf(data->data(), static_cast<int>(data->size())));
  if (!bio) {
    ERR_clear_error();
    return;
  }
  for (;;) {
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    // A certificate seen before (the directories repeat the bundle) is no error.
    X509_STORE_add_cert(store, cert.get());
  }
  ERR_clear_error();
}

std::vector<std::string> filesIn(const std::string& directory) {
  std::vector<std::string> files;
  std::error_code ec;
  std::filesystem::directory_iterator it(directory, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    if (it->is_regular_file(typeError)) files.push_back(it->path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

TrustSources trustSources(const EnvLookup& env) {
  TrustSources sources;
  std::string file = envValue(env, "SSL_CERT_FILE");
  if (!file.empty()) {
    sources.files.push_back(file);
  } else {
    for (const char* candidate : kBundleFiles) {
      if (::access(candidate, R_OK) == 0) {
        sources.files.push_back(candidate);
        break;
      }
    }
  }
  std::string dirs = envValue(env, "SSL_CERT_DIR");
  if (!dirs.empty()) {
    std::size_t start = 0;
    for (;;) {
      std::size_t colon = dirs.find(':', start);
      std::string dir =
          dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      if (!dir.empty()) sources.directories.push_back(dir);
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  } else {
    sources.directories.assign(std::begin(kCertDirectories), std::end(kCertDirectories));
  }
  return sources;
}

TrustStore::TrustStore(EnvLookup env) : env_(std::move(env)) {}

X509_STORE* TrustStore::store() {
  std::lock_guard lock(mutex_);
  if (store_) return store_.get();
  store_.reset(X509_STORE_new());
  if (!store_) return nullptr;
  ++loads_;
  TrustSources sources = trustSources(env_);
  for (const auto& file : sources.files) addPemFile(store_.get(), file);
  for (const auto& dir : sources.directories)
    for (const auto& file : filesIn(dir)) addPemFile(store_.get(), file);
  return store_.get();
}

int TrustStore::loads() const {
  std::lock_guard lock(mutex_);
  return loads_;
}

int TrustStore::certificates() const {
  std::lock_guard lock(mutex_);
  return store_ ? sk_X509_OBJECT_num(X509_STORE_get0_objects(store_.get())) : 0;
}

}  // namespace nodeagent
