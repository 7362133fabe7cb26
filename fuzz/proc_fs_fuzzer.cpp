// The process file system readers on arbitrary file contents: the first line of "stat" (two
// samples), "meminfo" and "zoneinfo", through the same entry points the probes use, on files in a
// scratch directory. Percentages must stay within 0 to 100 whatever the files hold. Path
// cleaning must be idempotent and leave no "." or ".." behind.

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "metrics/cpu_memory.hpp"
#include "metrics/proc_fs.hpp"

namespace {

// One scratch directory per process, removed at exit.
struct Scratch {
  std::string dir;
  Scratch() {
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = std::string(base) + "/node-agent-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) fuzz::fail(__FILE__, __LINE__, "mkdtemp", pattern);
    dir = pattern;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

void writeFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  FUZZ_CHECK(out.good(), "cannot write " + path);
}

bool inPercentRange(double v) { return v >= 0 && v <= 100; }  // false for NaN

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

void checkCleanPath(const std::string& path) {
  const std::string clean = nodeagent::cleanPath(path);
  FUZZ_CHECK(!clean.empty(), fuzz::show(path));
  FUZZ_CHECK(nodeagent::cleanPath(clean) == clean,
             fuzz::show(path) + " cleans to " + fuzz::show(clean) + " which cleans further");
  FUZZ_CHECK(clean.find("//") == std::string::npos, fuzz::show(clean));
  FUZZ_CHECK(clean == "/" || clean.back() != '/', fuzz::show(clean));
  const std::vector<std::string> segments = fuzz::splitAt(clean, '/');
  const bool rooted = clean[0] == '/';
  FUZZ_CHECK(rooted == (!path.empty() && path[0] == '/'),
             fuzz::show(path) + " -> " + fuzz::show(clean));
  for (std::size_t i = 0; i < segments.size(); ++i) {
    FUZZ_CHECK(segments[i] != "." || clean == ".", fuzz::show(clean));
    // ".." can only lead a relative path; from the root there is nowhere to climb to.
    if (segments[i] == "..")
      FUZZ_CHECK(!rooted && (i == 0 || segments[i - 1] == ".."),
                 fuzz::show(path) + " -> " + fuzz::show(clean));
  }
  FUZZ_CHECK(nodeagent::joinPath("/proc", path) == nodeagent::cleanPath("/proc/" + path),
             fuzz::show(path));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  static constexpr std::uint64_t kPageSizes[] = {4096, 65536, 1, 0,
                                                 std::numeric_limits<std::uint64_t>::max()};
  const std::uint64_t pageSize = kPageSizes[in.byte() % 5];
  // stat (first sample) NUL stat (second sample) NUL meminfo NUL zoneinfo NUL path
  const std::vector<std::string> parts = fuzz::splitAt(in.rest(), '\0');
  auto part = [&](std::size_t i) { return i < parts.size() ? parts[i] : std::string(); };

  const std::string& root = scratch().dir;
  const std::string statPath = root + "/stat";

  // CPU: the sampler reads "stat", waits (here: the second sample replaces the file), reads again.
  const std::string statA = part(0), statB = part(1);
  const auto sampleA = nodeagent::parseCpuLine(firstLine(statA));
  const auto sampleB = nodeagent::parseCpuLine(firstLine(statB));
  for (const auto& sample : {sampleA, sampleB}) {
    if (!sample) continue;
    for (double v : {sample->user, sample->nice, sample->system, sample->idle, sample->iowait,
                     sample->irq, sample->softirq, sample->steal, sample->guest, sample->guestNice})
      FUZZ_CHECK(std::isfinite(v),
                 "counter not finite in " + fuzz::show(statA) + " / " + fuzz::show(statB));
  }
  writeFile(statPath, statA);
  const double cpu = nodeagent::getCPUUsageFrom(
      root, [&](std::chrono::nanoseconds) { writeFile(statPath, statB); });
  FUZZ_CHECK(inPercentRange(cpu), "CPU usage " + std::to_string(cpu) + " from " +
                                      fuzz::show(statA) + " then " + fuzz::show(statB));
  const double direct = sampleA && sampleB ? nodeagent::cpuBusyPercent(*sampleA, *sampleB) : 0;
  FUZZ_CHECK(std::isnan(cpu) || cpu == direct, "file and line readings differ");

  // Memory: "meminfo", and "zoneinfo" only when a fourth part is there.
  writeFile(root + "/meminfo", part(2));
  if (parts.size() > 3) {
    writeFile(root + "/zoneinfo", part(3));
  } else {
    unlink((root + "/zoneinfo").c_str());
  }
  const nodeagent::MemoryInfo memory = nodeagent::getMemoryInfoFrom(root, pageSize);
  FUZZ_CHECK(inPercentRange(memory.usedPercent),
             "memory usage " + std::to_string(memory.usedPercent) + " from " + fuzz::show(part(2)));
  if (memory.total == 0) FUZZ_CHECK(memory.usedPercent == 0, fuzz::show(part(2)));

  checkCleanPath(part(4));
  return 0;
}
