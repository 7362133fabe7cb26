#pragma once
// Helpers shared by the fuzz targets: a failed check aborts with a message (libFuzzer then keeps
// the input), and a reader that turns the fuzzer's bytes into typed values.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

[[noreturn]] inline void fail(const char* file, int line, const char* condition,
                              const std::string& detail) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n%s\n", file, line, condition, detail.c_str());
  std::abort();
}

// Shows bytes with C escapes, so a failure message can be read whatever the input holds.
inline std::string show(std::string_view bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
      out += buffer;
    }
  }
  return out + "\"";
}

// The input split at every SEPARATOR byte; N separators give N+1 pieces.
inline std::vector<std::string> splitAt(std::string_view data, char separator) {
  std::vector<std::string> pieces;
  for (;;) {
    const std::size_t at = data.find(separator);
    pieces.emplace_back(data.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    data.remove_prefix(at + 1);
  }
}

// Takes typed values from the front of the input; once it runs dry every value is zero or empty,
// so a target never has to check how much is left.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size)
      : rest_(reinterpret_cast<const char*>(data), size) {}

  bool empty() const { return rest_.empty(); }
  std::size_t remaining() const { return rest_.size(); }

  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }

  template <class T>
  T raw() {
    unsigned char bytes[sizeof(T)] = {};
    const std::size_t n = rest_.size() < sizeof(T) ? rest_.size() : sizeof(T);
    std::memcpy(bytes, rest_.data(), n);
    rest_.remove_prefix(n);
    T value;
    std::memcpy(&value, bytes, sizeof(T));
    return value;
  }

  // A text of up to 255 bytes, its length given by one byte.
  std::string text() {
    std::size_t length = byte();
    if (length > rest_.size()) length = rest_.size();
    std::string out(rest_.substr(0, length));
    rest_.remove_prefix(length);
    return out;
  }

  std::string_view rest() {
    std::string_view out = rest_;
    rest_ = {};
    return out;
  }

 private:
  std::string_view rest_;
};

}  // namespace fuzz

#define FUZZ_CHECK(condition, detail)                                       \
  do {                                                                      \
    if (!(condition)) ::fuzz::fail(__FILE__, __LINE__, #condition, detail); \
  } while (false)
