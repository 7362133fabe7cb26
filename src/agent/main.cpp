#include "agent/driver.hpp"

// The distribution's libcurl links librtmp, which links GnuTLS, and GnuTLS sets itself up as it
// loads (some 0.9 MiB resident, a million instructions at start-up) although the agent never
// speaks RTMP and uses OpenSSL for TLS. GnuTLS asks this hook, which an application may define,
// whether to skip that; the executable exports it (CMakeLists.txt) so that it takes the library's
// place. Should anything ever need GnuTLS, gnutls_global_init still sets it up on demand.
extern "C" int _gnutls_global_init_skip() { return 1; }

int main(int argc, char** argv) { nodeagent::runAgent(argc, argv); }
