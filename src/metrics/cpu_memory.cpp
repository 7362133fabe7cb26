#include "metrics/cpu_memory.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <thread>
#include <vector>

#include "metrics/proc_fs.hpp"
#include "metrics/saturating.hpp"
#include "types/text.hpp"

namespace nodeagent {

namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isBlank(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !isBlank(line[i])) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal number: optional sign, digits with an optional fraction, optional exponent; finite.
// Words such as "inf" or "nan" are refused: they would make the percentage meaningless.
std::optional<double> parseDecimal(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const std::size_t numberStart = i;
  std::size_t digits = 0;
  while (i < text.size() && isDigit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && isDigit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t expDigits = 0;
    while (i < text.size() && isDigit(text[i])) ++i, ++expDigits;
    if (expDigits == 0) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data() + numberStart, text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return text.front() == '-' ? -value : value;
}

// Digits only, no sign, no blanks, at most 18446744073709551615.
std::optional<std::uint64_t> parseUnsigned(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (!isDigit(c)) return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<CpuSample> takeSample(const std::string& statPath) {
  std::optional<std::string> line = readFirstLine(statPath);
  if (!line) return std::nullopt;
  return parseCpuLine(*line);
}

struct Totals {
  double total;
  double busy;
};

Totals totalsOf(const CpuSample& s) {
  // Guest time is already counted in user and nice; the order of the additions is kept fixed so
  // that equal inputs always round alike.
  double total = s.user + s.system + s.idle + s.nice + s.iowait + s.irq + s.softirq + s.steal +
                 s.guest + s.guestNice;
  total -= s.guest;
  total -= s.guestNice;
  double busy = total - s.idle;
  busy -= s.iowait;
  return {total, busy};
}

// "meminfo" keys checked for a well-formed value. The first eight feed the results.
enum MemKey {
  kMemTotal,
  kMemFree,
  kMemAvailable,
  kBuffers,
  kCached,
  kSReclaimable,
  kActiveFile,
  kInactiveFile,
  kUsedKeyCount
};

constexpr std::array<std::string_view, kUsedKeyCount> kUsedKeys = {
    "MemTotal", "MemFree",      "MemAvailable", "Buffers",
    "Cached",   "SReclaimable", "Active(file)", "Inactive(file)"};

constexpr std::array<std::string_view, 31> kCheckedKeys = {
    "Slab",          "Dirty",        "Shmem",           "Active",         "Inactive",
    "Mapped",        "LowFree",      "LowTotal",        "HighFree",       "HighTotal",
    "SwapFree",      "SwapTotal",    "SwapCached",      "Writeback",      "WritebackTmp",
    "PageTables",    "SUnreclaim",   "CommitLimit",     "Committed_AS",   "Unevictable",
    "VmallocUsed",   "VmallocChunk", "VmallocTotal",    "Active(anon)",   "Inactive(anon)",
    "AnonHugePages", "Hugepagesize", "HugePages_Total", "HugePages_Free", "HugePages_Rsvd",
    "HugePages_Surp"};

struct MemFigures {
  std::array<std::uint64_t, kUsedKeyCount> bytes{};
  std::array<bool, kUsedKeyCount> present{};
};

std::string removeAll(std::string_view text, std::string_view what) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    std::size_t hit = text.find(what, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    pos = hit + what.size();
  }
  out.append(text.substr(pos));
  return out;
}

// Nothing when a recognised key carries a value that isn't an unsigned decimal integer.
std::optional<MemFigures> parseMeminfo(std::string_view content) {
  MemFigures figures;
  std::size_t pos = 0;
  while (pos < content.size()) {
    std::size_t end = content.find('\n', pos);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(pos, end - pos);
    pos = end + 1;

    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || line.find(':', colon + 1) != std::string_view::npos) {
      continue;  // not exactly two parts
    }
    std::string_view key = trimSpace(line.substr(0, colon));
    int used = -1;
    for (int i = 0; i < kUsedKeyCount; ++i) {
      if (key == kUsedKeys[i]) used = i;
    }
    bool checked = used >= 0;
    for (std::string_view k : kCheckedKeys) {
      if (key == k) checked = true;
    }
    if (!checked) continue;

    std::string valueText = removeAll(trimSpace(line.substr(colon + 1)), " kB");
    std::optional<std::uint64_t> kib = parseUnsigned(valueText);
    if (!kib) return std::nullopt;
    if (used >= 0) {
      figures.bytes[used] = mulSat(*kib, 1024);
      figures.present[used] = true;
    }
  }
  return figures;
}

// Sum of the zones' low watermarks in pages; nothing when "zoneinfo" can't be read.
std::optional<std::uint64_t> lowWatermarkPages(const std::string& root) {
  std::optional<std::string> content = readWholeFile(joinPath(root, "zoneinfo"));
  if (!content) return std::nullopt;
  std::uint64_t pages = 0;
  std::size_t pos = 0;
  std::string_view text = *content;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::vector<std::string_view> fields = splitFields(text.substr(pos, end - pos));
    pos = end + 1;
    if (fields.empty() || fields[0].size() < 3 || fields[0].substr(0, 3) != "low") continue;
    if (fields.size() < 2) continue;
    pages = addSat(pages, parseUnsigned(fields[1]).value_or(0));
  }
  return pages;
}

// The kernel's own way of estimating what new work can get without swapping, for kernels that
// don't report "MemAvailable": free pages above the low watermark, plus the page cache and the
// reclaimable slab that can be dropped. Like the kernel, the sum is taken exactly and a negative
// result becomes 0; free memory below the watermark therefore also eats into the cache terms.
std::uint64_t zoneEstimate(const MemFigures& m, std::uint64_t watermarkBytes) {
  using Wide = __int128;
  const std::uint64_t pageCache = addSat(m.bytes[kActiveFile], m.bytes[kInactiveFile]);
  const std::uint64_t slab = m.bytes[kSReclaimable];
  Wide estimate = Wide(m.bytes[kMemFree]) - Wide(watermarkBytes);
  estimate += Wide(pageCache) - Wide(std::min(pageCache / 2, watermarkBytes));
  estimate += Wide(slab) - Wide(std::min(slab / 2, watermarkBytes));
  if (estimate < 0) return 0;
  if (estimate > Wide(kSaturated)) return kSaturated;
  return static_cast<std::uint64_t>(estimate);
}

}  // namespace

std::optional<CpuSample> parseCpuLine(std::string_view line) {
  std::vector<std::string_view> fields = splitFields(line);
  if (fields.size() < 8 || fields[0].size() < 3 || fields[0].substr(0, 3) != "cpu") {
    return std::nullopt;
  }
  std::array<double, 10> counters{};
  const std::size_t count = std::min<std::size_t>(fields.size() - 1, counters.size());
  for (std::size_t i = 0; i < count; ++i) {
    std::optional<double> value = parseDecimal(fields[i + 1]);
    if (!value) return std::nullopt;
    counters[i] = *value / 100;  // ticks at a fixed 100 per second
  }
  CpuSample s;
  s.user = counters[0];
  s.nice = counters[1];
  s.system = counters[2];
  s.idle = counters[3];
  s.iowait = counters[4];
  s.irq = counters[5];
  s.softirq = counters[6];
  s.steal = counters[7];
  s.guest = counters[8];
  s.guestNice = counters[9];
  return s;
}

double cpuBusyPercent(const CpuSample& a, const CpuSample& b) {
  const Totals before = totalsOf(a);
  const Totals after = totalsOf(b);
  if (after.busy <= before.busy) return 0;
  if (after.total <= before.total) return 100;
  double percent = (after.busy - before.busy) / (after.total - before.total) * 100;
  if (percent < 0) return 0;
  if (percent > 100) return 100;
  return percent;
}

double getCPUUsageFrom(const std::string& root, const Sleeper& sleep) {
  const std::string statPath = joinPath(root, "stat");
  std::optional<CpuSample> first = takeSample(statPath);
  sleep(std::chrono::seconds(1));
  std::optional<CpuSample> second = takeSample(statPath);
  if (!first || !second) return 0;
  return cpuBusyPercent(*first, *second);
}

MemoryInfo getMemoryInfoFrom(const std::string& root, std::uint64_t pageSize) {
  // A missing "meminfo" reads as a file without lines: every figure 0.
  std::optional<std::string> content = readWholeFile(joinPath(root, "meminfo"));
  std::optional<MemFigures> parsed = parseMeminfo(content.value_or(std::string()));
  if (!parsed) return {};
  const MemFigures& m = *parsed;

  const std::uint64_t cached = addSat(m.bytes[kCached], m.bytes[kSReclaimable]);
  const std::uint64_t total = m.bytes[kMemTotal];

  std::uint64_t available;
  if (m.present[kMemAvailable]) {
    available = m.bytes[kMemAvailable];
  } else if (m.present[kActiveFile] && m.present[kInactiveFile] && m.present[kSReclaimable]) {
    std::optional<std::uint64_t> pages = lowWatermarkPages(root);
    available =
        pages ? zoneEstimate(m, mulSat(*pages, pageSize)) : addSat(cached, m.bytes[kMemFree]);
  } else {
    available = addSat(cached, m.bytes[kMemFree]);
  }

  // When free, buffers and cache together exceed the total (figures the kernel never gives),
  // nothing is counted as used rather than reporting a wrapped-around figure.
  const std::uint64_t used =
      subSat(total, addSat(addSat(m.bytes[kMemFree], m.bytes[kBuffers]), cached));

  MemoryInfo info;
  info.total = total;
  info.available = available;
  info.usedPercent = total == 0 ? 0 : static_cast<double>(used) / static_cast<double>(total) * 100;
  return info;
}

double getCPUUsage(const EnvLookup& env) {
  return getCPUUsageFrom(procRoot(env), [](std::chrono::nanoseconds wait) {
    std::this_thread::sleep_for(wait);  // resumes after signals, so it always runs to its end
  });
}

MemoryInfo getMemoryInfo(const EnvLookup& env) {
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  return getMemoryInfoFrom(procRoot(env), pageSize > 0 ? static_cast<std::uint64_t>(pageSize) : 0);
}

}  // namespace nodeagent
