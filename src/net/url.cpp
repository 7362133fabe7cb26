// Stand-in until the real implementation lands.
#include "net/url.hpp"
namespace nodeagent {
std::string Url::hostPort() const { return host; }
std::string Url::hostname() const { return host; }
int Url::effectivePort() const { return 0; }
std::string Url::requestTarget() const { return path; }
std::string Url::str() const { return path; }
std::string Url::strWithoutUserinfo() const { return path; }
Result<Url> parseUrl(std::string_view) { return Error{"not implemented"}; }
std::string parseErrorText(std::string_view text, std::string_view reason) { return "parse \"" + std::string(text) + "\": " + std::string(reason); }
std::string redactUrl(std::string_view text) { return std::string(text); }
Result<Url> resolveUrl(const Url&, std::string_view) { return Error{"not implemented"}; }
}  // namespace nodeagent
