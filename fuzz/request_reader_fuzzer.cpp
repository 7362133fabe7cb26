// The collector's reading of a request on arbitrary bytes: the HTTP parser with the server's caps
// (header block, body), then what the collector makes of the parts (the resource a target
// names, the node_id of a node's path, the query, Basic credentials, history bounds, the Host).
// A node_id read from a path names the same node once encoded again; credentials read from a
// header read the same once encoded again; every history bound is a time that prints and reads
// back; a Host taken for one of the collector's names is taken in upper case too.

#include <boost/beast/http.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "collector/auth.hpp"
#include "collector/host_names.hpp"
#include "collector/route_table.hpp"
#include "fuzz_support.hpp"
#include "types/json_writer.hpp"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using namespace nodeagent::collector;

constexpr std::size_t kMaxHeader = 8 * 1024;
constexpr std::size_t kMaxBody = 1 << 20;

std::string encodeSegment(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string base64(std::string_view in) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += i + 1 < in.size() ? table[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? table[v & 63] : '=';
  }
  return out;
}

void checkTarget(std::string_view target) {
  const Target t = readTarget(target);
  if (!t.problem.empty()) return;
  constexpr std::string_view history = "/api/nodes/{node_id}/reports";
  if (t.route != nullptr && t.route->path == history) {
    const Target again = readTarget("/api/nodes/" + encodeSegment(t.nodeId) + "/reports");
    FUZZ_CHECK(again.route != nullptr && again.route->path == history && again.nodeId == t.nodeId,
               fuzz::show(target));
  }
  for (const auto& [key, value] : t.query) {
    const auto bound = parseTimeBound(value);
    if (!bound) continue;
    // Within the range the store's nanoseconds can hold, and printable as a time.
    std::string shown;
    nodeagent::Time time;
    time.unixSeconds = *bound / 1'000'000'000;
    time.nanos = static_cast<std::int32_t>(*bound % 1'000'000'000);
    if (time.nanos < 0) {
      time.nanos += 1'000'000'000;
      --time.unixSeconds;
    }
    FUZZ_CHECK(nodeagent::appendJsonTime(shown, time).ok(), fuzz::show(value));
    const auto back = parseTimeBound(shown.substr(1, shown.size() - 2));
    FUZZ_CHECK(back && *back == *bound, fuzz::show(value) + " shown as " + shown);
  }
}

// A Host taken for one of the collector's names is taken in upper case too.
void checkHost(std::string_view host) {
  static const HostNames names("collector.example.net", {"metrics.example.org"});
  if (!names.names(host)) return;
  std::string upper(host);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  FUZZ_CHECK(names.names(upper), fuzz::show(host));
}

void checkAuthorization(std::string_view value) {
  const auto c = parseBasicAuthorization(value);
  if (!c) return;
  FUZZ_CHECK(!c->user.empty() && c->user.find(':') == std::string::npos, fuzz::show(value));
  const auto again = parseBasicAuthorization("Basic " + base64(c->user + ":" + c->password));
  FUZZ_CHECK(again && again->user == c->user && again->password == c->password, fuzz::show(value));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // A request's target and Authorization value straight from the input, whatever the parser
  // would say of the rest.
  const std::size_t nl = bytes.find('\n');
  checkTarget(bytes.substr(0, nl));
  if (nl != std::string_view::npos) checkAuthorization(bytes.substr(nl + 1));
  checkHost(bytes.substr(0, nl));

  // The whole input as a stream of requests read as the server reads it.
  std::string_view rest = bytes;
  for (int requests = 0; requests < 16 && !rest.empty(); ++requests) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHeader);
    parser.body_limit(kMaxBody);
    parser.eager(true);
    beast::error_code ec;
    const std::size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
    if (ec || !parser.is_done()) return 0;
    rest.remove_prefix(used);
    const auto& request = parser.get();
    FUZZ_CHECK(request.body().size() <= kMaxBody, "body over its cap");
    checkTarget(request.target());
    checkAuthorization(request[http::field::authorization]);
    checkHost(request[http::field::host]);
  }
  return 0;
}
