#pragma once
// What both PostgreSQL stores (reports, alerts) share: the owners of libpq's handles, the type
// OIDs they use, statement parameters in binary form and the reader of binary result rows.

#include <libpq-fe.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nodeagent::store::detail {

struct ConnCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using ConnHandle = std::unique_ptr<PGconn, ConnCloser>;

struct ResultClearer {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultHandle = std::unique_ptr<PGresult, ResultClearer>;

// Type OIDs of the built-in types used here (pg_type.h is a server header).
inline constexpr Oid kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25,
                     kFloat4 = 700, kFloat8 = 701, kByteaArray = 1001, kInt8Array = 1016,
                     kFloat8Array = 1022;

// Parameters in binary form: numbers big-endian, texts and bytes as they are (no escaping, so
// no report byte can change what a statement does). Values are copied, so temporaries may be
// given; each records its type for statements that are not prepared with theirs.
class Params {
 public:
  Params() = default;
  Params(const Params&) = delete;
  Params& operator=(const Params&) = delete;

  Params& i64(std::int64_t v) {
    std::string out;
    putInt64(out, static_cast<std::uint64_t>(v));
    return add(kInt8, std::move(out));
  }
  Params& optI64(std::optional<std::int64_t> v) { return v ? i64(*v) : null(kInt8); }
  // NaN is NULL.
  Params& f64(double v) {
    if (std::isnan(v)) return null(kFloat8);
    std::string out;
    putInt64(out, std::bit_cast<std::uint64_t>(v));
    return add(kFloat8, std::move(out));
  }
  // Nothing, NaN or an infinity is NULL.
  Params& optF64(std::optional<double> v) {
    return v && std::isfinite(*v) ? f64(*v) : null(kFloat8);
  }
  Params& bytes(std::string_view v) { return add(kBytea, std::string(v)); }
  Params& text(std::string_view v) { return add(kText, std::string(v)); }
  Params& null(Oid type) { return add(type, std::string(), true); }

  // A one-dimensional array of ELEMENT in the binary array format: dimensions, null flag,
  // element type, length and lower bound, then each element's length (-1: NULL) and bytes.
  // EACH(i, out) appends element i with element() below and returns false for NULL.
  template <class Each>
  Params& array(Oid element, std::size_t n, Each&& each) {
    std::string out;
    putInt32(out, n == 0 ? 0 : 1);
    const std::size_t flagsAt = out.size();
    putInt32(out, 0);
    putInt32(out, static_cast<std::int32_t>(element));
    if (n > 0) {
      putInt32(out, static_cast<std::int32_t>(n));
      putInt32(out, 1);
    }
    bool nulls = false;
    for (std::size_t i = 0; i < n; ++i) nulls |= !each(i, out);
    if (nulls) out[flagsAt + 3] = 1;
    return add(0, std::move(out));  // typed by the prepared statement
  }
  static bool element(std::string& out, std::string_view bytes) {
    putInt32(out, static_cast<std::int32_t>(bytes.size()));
    out += bytes;
    return true;
  }
  static bool element(std::string& out, std::int64_t v) {
    putInt32(out, 8);
    putInt64(out, static_cast<std::uint64_t>(v));
    return true;
  }
  static bool element(std::string& out, std::optional<std::int64_t> v) {
    if (!v) {
      putInt32(out, -1);
      return false;
    }
    return element(out, *v);
  }
  static bool element(std::string& out, double v) {
    if (std::isnan(v)) {
      putInt32(out, -1);
      return false;
    }
    putInt32(out, 8);
    putInt64(out, std::bit_cast<std::uint64_t>(v));
    return true;
  }

  int count() const { return static_cast<int>(values_.size()); }
  const Oid* types() const { return types_.data(); }
  const char* const* values() const { return pointers_.data(); }
  const int* lengths() const { return lengths_.data(); }
  const int* formats() const { return formats_.data(); }

 private:
  static void putInt32(std::string& out, std::int32_t v) {
    const auto u = static_cast<std::uint32_t>(v);
    const char b[4] = {static_cast<char>(u >> 24), static_cast<char>(u >> 16),
                       static_cast<char>(u >> 8), static_cast<char>(u)};
    out.append(b, 4);
  }
  static void putInt64(std::string& out, std::uint64_t v) {
    putInt32(out, static_cast<std::int32_t>(static_cast<std::uint32_t>(v >> 32)));
    putInt32(out, static_cast<std::int32_t>(static_cast<std::uint32_t>(v)));
  }
  Params& add(Oid type, std::string value, bool null = false) {
    types_.push_back(type);
    // A deque keeps its elements in place as more are added, so the pointers stay valid.
    values_.push_back(std::move(value));
    pointers_.push_back(null ? nullptr : values_.back().data());
    lengths_.push_back(static_cast<int>(values_.back().size()));
    formats_.push_back(1);
    return *this;
  }
  std::vector<Oid> types_;
  std::deque<std::string> values_;
  std::vector<const char*> pointers_;
  std::vector<int> lengths_;
  std::vector<int> formats_;
};

// One row of a binary result.
class Row {
 public:
  Row(const PGresult* r, int row) : r_(r), row_(row) {}
  bool isNull(int c) const { return PQgetisnull(r_, row_, c) != 0; }
  // 0 for NULL.
  std::int64_t i64(int c) const {
    if (isNull(c)) return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(PQgetvalue(r_, row_, c));
    switch (PQftype(r_, c)) {
      case kInt8: return static_cast<std::int64_t>(be(p, 8));
      case kInt4: return static_cast<std::int32_t>(be(p, 4));
      case kInt2: return static_cast<std::int16_t>(be(p, 2));
      case kBool: return p[0];
      default: return 0;
    }
  }
  // NaN for NULL.
  double f64(int c) const {
    if (isNull(c)) return std::numeric_limits<double>::quiet_NaN();
    const auto* p = reinterpret_cast<const unsigned char*>(PQgetvalue(r_, row_, c));
    switch (PQftype(r_, c)) {
      case kFloat8: return std::bit_cast<double>(be(p, 8));
      case kFloat4: return std::bit_cast<float>(static_cast<std::uint32_t>(be(p, 4)));
      default: return static_cast<double>(i64(c));
    }
  }
  std::string_view bytes(int c) const {
    return std::string_view(PQgetvalue(r_, row_, c),
                            static_cast<std::size_t>(PQgetlength(r_, row_, c)));
  }

 private:
  static std::uint64_t be(const unsigned char* p, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
  }
  const PGresult* r_;
  int row_;
};

// The password of a postgres:// URL (user information or a password= parameter), as written and
// percent-decoded, to be kept out of every text shown.
std::vector<std::string> passwordsOf(std::string_view url);

template <class Each>
void forEachRow(const PGresult* r, Each&& each) {
  const int rows = PQntuples(r);
  for (int i = 0; i < rows; ++i) each(Row(r, i));
}

}  // namespace nodeagent::store::detail
