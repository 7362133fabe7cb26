/*
 * Checks how CPU and memory usage are worked out from the text of "stat", "meminfo" and "zoneinfo"
 * under a proc root that HOST_PROC can move. Most tests plant those files in a temporary directory
 * and call the variants that take the root, with the wait or the page size passed in, so the
 * expected figures don't depend on the machine. The variants that take an environment lookup are
 * checked for finding the root, for the real one-second wait and for plausible figures from the
 * host's own /proc. A table of special files is shared by the reader, CPU and memory tests, which
 * run such reads on a second thread so that a blocked read becomes a test failure instead of a
 * hang.
 */
#include "metrics/cpu_memory.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "metrics/proc_fs.hpp"
#include "net/fake_env.hpp"
#include "support/temp_dir.hpp"

namespace nodeagent {
namespace {

using test::TempDir;

// Values in meminfo are multiplied by this to give bytes, whether or not the line carries the "kB"
// unit.
constexpr std::uint64_t KiB = 1024;
// Result expected when a value in kB no longer fits 64 bits once turned into bytes: it stops here
// instead of wrapping.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Used is total minus free, buffers, cached and reclaimable slab: 1000 - 200 - 100 - 200 - 100 =
// 400 kB, or 40 percent. There is no MemAvailable here, so cases append their own line or expect
// the fallback of 200 free + 200 cached + 100 reclaimable = 500 kB.
const std::string kForty =
    "MemTotal:        1000 kB\n"
    "MemFree:          200 kB\n"
    "Buffers:          100 kB\n"
    "Cached:           200 kB\n"
    "SReclaimable:     100 kB\n";

const std::string kFixtures = std::string(NODE_AGENT_SOURCE_DIR) + "/tests/metrics/fixtures";

// An environment with HOST_PROC set to VALUE, or without it.
EnvLookup hostProc(const char* value) {
  // Null means the variable is absent, which callers keep apart from a variable set to an empty
  // string.
  if (value == nullptr) return test::fakeEnv({});
  return test::fakeEnv({{"HOST_PROC", value}});
}

// Paths are resolved as text, so none of these roots has to exist and ".." drops the name before
// it without following links. At the top of an absolute path ".." has no effect, while a relative
// path keeps the ".." that climbs above its start.
TEST(ProcRoot, JoinsTheRootAndTheNameLexically) {
  struct Case {
    const char* root;
    const char* expected;
  } cases[] = {
      {"/proc", "/proc/stat"},
      {"/host/proc/", "/host/proc/stat"},
      {"//host//proc//", "/host/proc/stat"},
      {"/host/./proc/../proc2", "/host/proc2/stat"},
      {"/..", "/stat"},
      {"relative/dir", "relative/dir/stat"},
      {"./x/..", "stat"},
      {"a/../..", "../stat"},
  };
  for (const Case& c : cases) EXPECT_EQ(joinPath(c.root, "stat"), c.expected) << c.root;
  // An empty path cleans to the current directory, not to an empty string.
  EXPECT_EQ(cleanPath(""), ".");
  EXPECT_EQ(cleanPath("/"), "/");
}

TEST(ProcRoot, ComesFromHostProcUnlessUnsetOrEmpty) {
  {
    const EnvLookup env = hostProc("/host/proc");
    EXPECT_EQ(procRoot(env), "/host/proc");
  }
  {
    // An empty value counts as unset; taken literally it would make the root the current
    // directory.
    const EnvLookup env = hostProc("");
    EXPECT_EQ(procRoot(env), "/proc");
  }
  {
    const EnvLookup env = hostProc(nullptr);
    EXPECT_EQ(procRoot(env), "/proc");
  }
}

// One pair of first lines of "stat": the file before the wait and after it (nothing = absent).
struct CpuCase {
  const char* name;
  std::optional<std::string> before;
  std::optional<std::string> after;
  // Percent from 0 to 100. Zero also stands for a pair of samples that can't be used.
  double expected;
};

// The share is the growth of the busy counters over the growth of the total. In "half busy" the
// total goes from 1000 to 1200 and idle from 800 to 900, so 100 of 200 is busy: 50 percent. When
// busy grows but the total does not, the result is 100; when busy does not grow, it is 0.
TEST(CpuUsage, ComputesTheBusyShareBetweenTwoSamples) {
  // A usable line needs a name starting with "cpu" and at least seven counters; steal, guest and
  // guest_nice may be absent but must parse when present. The line without its padding has 23
  // characters, so 4073 blanks bring it to exactly 4096 and 4074 push it one over.
  const std::vector<CpuCase> cases = {
      {"half busy", "cpu  100 0 100 800 0 0 0 0 0 0\n", "cpu  150 0 150 900 0 0 0 0 0 0\n", 50},
      {"identical lines", "cpu 100 0 100 800 0 0 0 0 0 0", "cpu 100 0 100 800 0 0 0 0 0 0", 0},
      {"guest time is already in user and nice", "cpu 100 0 100 800 0 0 0 0 0 0",
       "cpu 100 0 100 800 0 0 0 0 100 100", 0},
      {"exactly 8 fields", "cpu 100 0 100 800 0 0 0", "cpu 150 0 150 900 0 0 0", 50},
      {"busy up, total the same", "cpu 100 0 100 800 0 0 0 0", "cpu 101 0 100 799 0 0 0 0", 100},
      {"counters decrease", "cpu 150 0 150 900 0 0 0 0", "cpu 100 0 100 800 0 0 0 0", 0},
      {"iowait counts as idle", "cpu 100 0 100 800 0 0 0 0", "cpu 200 0 100 800 100 0 0 0", 50},
      {"nice, irq, softirq and steal count as busy", "cpu 100 0 100 800 0 0 0 0",
       "cpu 100 25 100 900 0 25 25 25", 50},
      {"fields past guest_nice are ignored", "cpu 100 0 100 800 0 0 0 0 0 0 junk",
       "cpu 150 0 150 900 0 0 0 0 0 0 junk", 50},
      {"only the first line is read", "cpu 100 0 100 800 0 0 0\ncpu0 garbage\nintr 1 2 3\n",
       "cpu 150 0 150 900 0 0 0\nnot a number in sight", 50},
      {"a per-CPU name still begins with cpu", "cpu0 100 0 100 800 0 0 0",
       "cpu0 150 0 150 900 0 0 0", 50},
      {"file missing at both samples", std::nullopt, std::nullopt, 0},
      {"file vanished during the wait", "cpu 100 0 100 800 0 0 0", std::nullopt, 0},
      {"file appeared during the wait", std::nullopt, "cpu 150 0 150 900 0 0 0", 0},
      {"empty file", "", "", 0},
      {"first line empty", "\ncpu 100 0 100 800 0 0 0", "\ncpu 150 0 150 900 0 0 0", 0},
      {"7 fields", "cpu 100 0 100 800 0 0", "cpu 150 0 150 900 0 0", 0},
      {"name not cpu", "intr 100 0 100 800 0 0 0", "intr 150 0 150 900 0 0 0", 0},
      {"name too short", "cp 100 0 100 800 0 0 0", "cp 150 0 150 900 0 0 0", 0},
      {"counter that doesn't parse", "cpu 100 0 100 800 0 0 0", "cpu 150 0 150 900 0 x 0", 0},
      {"optional counter that doesn't parse", "cpu 100 0 100 800 0 0 0 0 0 0",
       "cpu 150 0 150 900 0 0 0 0 0 nan", 0},
      {"counter out of range", "cpu 100 0 100 800 0 0 0", "cpu 1e999 0 150 900 0 0 0", 0},
      // The first line is read up to 4096 bytes before its line feed.
      {"first line of 4096 bytes", "cpu 100 0 100 800 0 0 0" + std::string(4073, ' ') + "\n",
       "cpu 150 0 150 900 0 0 0" + std::string(4073, ' ') + "\n", 50},
      {"first line longer than 4096 bytes",
       "cpu 100 0 100 800 0 0 0" + std::string(4074, ' ') + "\n",
       "cpu 150 0 150 900 0 0 0" + std::string(4074, ' ') + "\n", 0},
  };
  for (const CpuCase& c : cases) {
    // A new directory for each case keeps a "stat" left by the previous one from passing as the
    // first sample.
    TempDir root;
    if (c.before) root.write("stat", *c.before);
    std::vector<std::chrono::nanoseconds> waits;
    // The callback stands in for the sleep and runs between the two reads, so swapping the file
    // here gives the second sample its own content without a real second passing.
    double result = getCPUUsageFrom(root.str(), [&](std::chrono::nanoseconds wait) {
      waits.push_back(wait);
      if (c.after)
        root.write("stat", *c.after);
      else
        root.remove("stat");
    });
    EXPECT_DOUBLE_EQ(result, c.expected) << c.name;
    // The wait runs whatever the first sample gave.
    EXPECT_EQ(waits, std::vector<std::chrono::nanoseconds>{std::chrono::seconds(1)}) << c.name;
  }
}

// What HOST_PROC may hold in place of a kernel file. None of them may block a probe, grow its
// memory or be read as figures.
struct HostileFile {
  const char* name;
  // Creates the object under root with the given name. A failed ASSERT inside leaves just this
  // function, so the calling test carries on and reports its own mismatch as well.
  std::function<void(const TempDir& root, const std::string& file)> plant;
};

// Figures that would read well, then unrecognised lines past the 1 MiB cap.
std::string oversize(std::string figures) {
  while (figures.size() <= 1024 * 1024) figures += "Padding: 1\n";
  // The loop stops at the first size above 1 MiB, so the result is 1 to 11 bytes over the cap, as
  // the padding line has 11 bytes.
  return figures;
}

// Each entry defeats a plain open and read differently: the FIFO blocks in open, /dev/zero has no
// end, and a directory opens but can't be read.
const std::vector<HostileFile> kNotRegular = {
    {"FIFO without a writer",
     [](const TempDir& root, const std::string& file) {
       ASSERT_EQ(::mkfifo((root.path() / file).c_str(), 0600), 0);
     }},
    {"link to /dev/zero",
     [](const TempDir& root, const std::string& file) {
       // The link's target is a device, so what counts is the type of the file reached, not of the
       // name in the directory.
       ASSERT_EQ(::symlink("/dev/zero", (root.path() / file).c_str()), 0);
     }},
    {"directory",
     [](const TempDir& root, const std::string& file) {
       ASSERT_EQ(::mkdir((root.path() / file).c_str(), 0700), 0);
     }},
};

// Runs READ on another thread. A FIFO opened for reading waits for a writer: should the read
// still wait after 10 s, a writer comes and goes until it ends, and the test fails.
template <class T>
T readsWithoutWaiting(const std::string& fifo, std::function<T()> read) {
  // The future of std::async waits for its thread when destroyed, so a stuck reader can't simply
  // be abandoned; it has to be released below before this function can return.
  std::future<T> result = std::async(std::launch::async, std::move(read));
  if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the read waits for a writer of " << fifo;
    // This repeats because one call may open the FIFO more than once, as a CPU measurement does
    // with its two samples.
    while (result.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      // With O_NONBLOCK, opening a FIFO for writing fails at once when no reader is waiting, so
      // this thread can't block in turn.
      int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      // Closing without writing gives the released reader an end of file.
      if (fd >= 0) ::close(fd);
    }
  }
  return result.get();
}

TEST(ProcFiles, OnlyRegularFilesAreReadAndEveryReadIsCapped) {
  for (const HostileFile& h : kNotRegular) {
    TempDir root;
    h.plant(root, "file");
    const std::string path = (root.path() / "file").string();
    EXPECT_EQ(
        readsWithoutWaiting<std::optional<std::string>>(path, [&] { return readWholeFile(path); }),
        std::nullopt)
        << h.name;
    EXPECT_EQ(
        readsWithoutWaiting<std::optional<std::string>>(path, [&] { return readFirstLine(path); }),
        std::nullopt)
        << h.name;
  }
  // A whole file is read up to 1 MiB; the first line up to 4096 bytes before its line feed.
  TempDir root;
  // Exactly the cap, so this must still come back whole; the "over" file adds a single byte and
  // must give nothing rather than a shortened text.
  const std::string full(1024 * 1024, 'x');
  root.write("full", full);
  EXPECT_EQ(readWholeFile((root.path() / "full").string()), full);
  // There is no line feed within the first 4096 bytes, so the line counts as too long even though
  // the whole file is acceptable.
  EXPECT_EQ(readFirstLine((root.path() / "full").string()), std::nullopt);
  root.write("over", full + "\n");
  EXPECT_EQ(readWholeFile((root.path() / "over").string()), std::nullopt);
  // The file is larger than 1 MiB, yet its first line is returned: the line reader's limit applies
  // to the line, not to the file size.
  root.write("line", std::string(4096, 'y') + "\n" + full);
  EXPECT_EQ(readFirstLine((root.path() / "line").string()), std::string(4096, 'y'));
  // End of file closes a line as well as a line feed does.
  root.write("unterminated", std::string(4096, 'z'));
  EXPECT_EQ(readFirstLine((root.path() / "unterminated").string()), std::string(4096, 'z'));
  root.write("long", std::string(4097, 'z') + "\n");
  EXPECT_EQ(readFirstLine((root.path() / "long").string()), std::nullopt);
}

// The wait does nothing here, so both samples meet the same special file, and the time limit of
// the helper covers both reads.
TEST(CpuUsage, AStatThatIsNoRegularFileReadsAsZero) {
  for (const HostileFile& h : kNotRegular) {
    TempDir root;
    h.plant(root, "stat");
    const double result = readsWithoutWaiting<double>((root.path() / "stat").string(), [&] {
      return getCPUUsageFrom(root.str(), [](std::chrono::nanoseconds) {});
    });
    EXPECT_EQ(result, 0) << h.name;
  }
}

// An unusable meminfo zeroes the whole result, while an unusable zoneinfo costs just the
// watermarks and leaves the other figures in use.
TEST(MemoryInfo, FilesThatAreNoRegularFilesOrTooLargeReadAsMissing) {
  const std::string estimateBase =
      "MemTotal: 2000 kB\nMemFree: 500 kB\nActive(file): 400 kB\nInactive(file): 200 kB\n"
      "SReclaimable: 100 kB\n";
  std::vector<HostileFile> cases = kNotRegular;
  // The figures at the start are valid so that a truncated read would show. Reading "low 10" would
  // subtract 40 KiB from each of the three terms and give 460 + 560 + 60 = 1080 KiB instead of the
  // expected 600.
  cases.push_back({"regular file over 1 MiB", [](const TempDir& root, const std::string& file) {
                     root.write(file, oversize(file == "meminfo" ? kForty : "low 10\n"));
                   }});
  for (const HostileFile& h : cases) {
    {
      TempDir root;
      h.plant(root, "meminfo");
      MemoryInfo got = readsWithoutWaiting<MemoryInfo>(
          (root.path() / "meminfo").string(), [&] { return getMemoryInfoFrom(root.str(), 4096); });
      EXPECT_EQ(got.total, 0u) << h.name;
      EXPECT_EQ(got.available, 0u) << h.name;
      EXPECT_EQ(got.usedPercent, 0) << h.name;
    }
    {
      // Without zoneinfo the estimate falls back to cached plus free.
      TempDir root;
      root.write("meminfo", estimateBase);
      h.plant(root, "zoneinfo");
      MemoryInfo got = readsWithoutWaiting<MemoryInfo>(
          (root.path() / "zoneinfo").string(), [&] { return getMemoryInfoFrom(root.str(), 4096); });
      // 500 kB free plus 100 kB reclaimable slab; the input has no Cached line, and the page-cache
      // figures don't enter the fallback.
      EXPECT_EQ(got.available, 600 * KiB) << h.name;
    }
  }
}

// An empty root makes both samples fail, and the call must still take its second, so a caller's
// pace doesn't change when the files are missing.
TEST(CpuUsage, ReadsHostProcAndWaitsTheFullSecondEvenWithoutFiles) {
  TempDir empty;
  const EnvLookup env = hostProc(empty.str().c_str());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(getCPUUsage(env), 0);
  // Just a lower bound, since a loaded machine may take longer; the steady clock is unaffected by
  // changes to the system time.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

// Reads the real /proc, where the load is unknown, so the range is all that can be checked.
TEST(CpuUsage, MeasuresThisHost) {
  const EnvLookup env = hostProc(nullptr);
  double usage = getCPUUsage(env);
  EXPECT_GE(usage, 0);
  EXPECT_LE(usage, 100);
}

struct MemCase {
  const char* name;
  std::optional<std::string> meminfo;
  std::optional<std::string> zoneinfo;
  // In the order percent used, total bytes, available bytes.
  MemoryInfo expected;
};

// Available memory is MemAvailable if given, else an estimate from the zone watermarks, else
// cached plus free. The percentage comes from free, buffers and cache alone, so it stays the same
// whichever way available was found.
TEST(MemoryInfo, ReadsMeminfoAndEstimatesAvailableMemory) {
  // Used is 2000 - 500 - 100 = 1400 kB, or 70 percent. The two file figures add up to 600 kB of
  // page cache for the estimate.
  const std::string estimateBase =
      "MemTotal: 2000 kB\nMemFree: 500 kB\nActive(file): 400 kB\nInactive(file): 200 kB\n"
      "SReclaimable: 100 kB\n";
  // 30 pages together, which is 120 KiB at the page size of 4096 used below.
  const std::string lowWatermarks = "        low      10\n        low      20\n";
  // For "zone estimate", free gives 500 - 120 = 380, page cache 600 - min(300, 120) = 480 and slab
  // 100 - min(50, 120) = 50, in total 910 KiB. The free term may go negative and eat into the
  // others, but the sum stops at zero. A bad value under a recognised key voids the whole file,
  // even if that key isn't used in the result; unrecognised keys and lines with two colons are
  // skipped.
  const std::vector<MemCase> cases = {
      {"MemAvailable present",
       kForty + "MemAvailable:     700 kB\n",
       std::nullopt,
       {40, 1000 * KiB, 700 * KiB}},
      {"no MemAvailable and no page-cache figures: cached plus free",
       kForty,
       std::nullopt,
       {40, 1000 * KiB, 500 * KiB}},
      {"one page-cache figure missing: cached plus free",
       kForty + "Active(file): 50 kB\n",
       lowWatermarks,
       {40, 1000 * KiB, 500 * KiB}},
      {"zone estimate", estimateBase, lowWatermarks, {70, 2000 * KiB, 910 * KiB}},
      {"zone estimate without zoneinfo: cached plus free",
       estimateBase,
       std::nullopt,
       {70, 2000 * KiB, 600 * KiB}},
      {"blanks around keys and values, no unit",
       "  MemTotal \t:\t1000 kB  \r\nMemFree:200\nBuffers: 100 kB\nCached: 200 kB\n"
       "SReclaimable: 100\nMemAvailable: 700 kB\n",
       std::nullopt,
       {40, 1000 * KiB, 700 * KiB}},
      {"a recognised key in pages", kForty + "Dirty:   12 pages\n", std::nullopt, {0, 0, 0}},
      {"a recognised key with a sign", kForty + "SwapFree: +12 kB\n", std::nullopt, {0, 0, 0}},
      {"a recognised key beyond 64 bits",
       kForty + "Slab: 18446744073709551616 kB\n",
       std::nullopt,
       {0, 0, 0}},
      {"a recognised key without a value", kForty + "Shmem:\n", std::nullopt, {0, 0, 0}},
      {"unrecognised key with a bad value",
       kForty + "Percpu:   12 pages\nmemtotal: x\n",
       std::nullopt,
       {40, 1000 * KiB, 500 * KiB}},
      {"two colons",
       kForty + "MemTotal: 12:34 kB\nDirty:: 1\n",
       std::nullopt,
       {40, 1000 * KiB, 500 * KiB}},
      {"last occurrence wins",
       "MemTotal: 4000 kB\n" + kForty + "MemAvailable: 1 kB\n" + "MemAvailable: 700 kB\n",
       std::nullopt,
       {40, 1000 * KiB, 700 * KiB}},
      {"no MemTotal", "MemFree: 200 kB\nCached: 100 kB\n", std::nullopt, {0, 0, 300 * KiB}},
      {"empty file", "", std::nullopt, {0, 0, 0}},
      {"meminfo missing", std::nullopt, lowWatermarks, {0, 0, 0}},
      // Figures no kernel gives: none of them may come out wrapped around.
      {"free, buffers and cache above the total: nothing used",
       "MemTotal: 100 kB\nMemFree: 80 kB\nBuffers: 30 kB\nCached: 10 kB\n",
       std::nullopt,
       {0, 100 * KiB, 90 * KiB}},
      {"a value too large in bytes saturates",
       "MemTotal: 18446744073709551615 kB\nMemFree: 18446744073709551615 kB\n",
       std::nullopt,
       {0, kMax, kMax}},
      {"estimate below zero",
       "MemTotal: 2000 kB\nMemFree: 100 kB\nActive(file): 10 kB\nInactive(file): 0 kB\n"
       "SReclaimable: 0 kB\n",
       "low 1000\n",
       {95, 2000 * KiB, 0}},
      {"free below the watermark eats into the cache terms",
       "MemTotal: 2000 kB\nMemFree: 100 kB\nActive(file): 1000 kB\nInactive(file): 0 kB\n"
       "SReclaimable: 0 kB\n",
       "low 50\n",
       {95, 2000 * KiB, 700 * KiB}},
  };
  for (const MemCase& c : cases) {
    TempDir root;
    if (c.meminfo) root.write("meminfo", *c.meminfo);
    if (c.zoneinfo) root.write("zoneinfo", *c.zoneinfo);
    // A fixed page size keeps the watermark sums the same on hosts with larger pages.
    MemoryInfo got = getMemoryInfoFrom(root.str(), 4096);
    EXPECT_DOUBLE_EQ(got.usedPercent, c.expected.usedPercent) << c.name;
    EXPECT_EQ(got.total, c.expected.total) << c.name;
    EXPECT_EQ(got.available, c.expected.available) << c.name;
  }
}

// Same figures as the "zone estimate" case, but read from files laid out like the kernel's, so the
// watermark lines have to be picked out among others.
TEST(MemoryInfo, ZoneEstimateFromKernelShapedFiles) {
  // Low watermarks 10 and 20 pages among the other zone lines; a bare "low" and "low x" add 0.
  MemoryInfo got = getMemoryInfoFrom(kFixtures + "/proc-zone-estimate", 4096);
  EXPECT_DOUBLE_EQ(got.usedPercent, 70);
  EXPECT_EQ(got.total, 2000 * KiB);
  EXPECT_EQ(got.available, 910 * KiB);
  // The page size scales the watermarks: 30 pages of 16 KiB is 480 KiB, which caps both halves.
  got = getMemoryInfoFrom(kFixtures + "/proc-zone-estimate", 16384);
  // Free is 500 - 480 = 20, page cache gives up at most half of its 600 and slab at most half of
  // its 100.
  EXPECT_EQ(got.available, (20 + 300 + 50) * KiB);
}

TEST(MemoryInfo, ReadsTheFilesUnderHostProc) {
  {
    // The detour and the trailing slash must be cleaned away before the file names are added.
    const EnvLookup env = hostProc((kFixtures + "/./proc-full/../proc-full/").c_str());
    MemoryInfo got = getMemoryInfo(env);
    EXPECT_EQ(got.total, 16303360 * KiB);
    EXPECT_EQ(got.available, 11587220 * KiB);  // MemAvailable, not MemFree
    // Used is 4354000 kB, about 26.7 percent. Total minus available would be 4716140 kB, so this
    // also catches a percentage derived from MemAvailable.
    EXPECT_DOUBLE_EQ(got.usedPercent, 4354000.0 / 16303360.0 * 100);
  }
  {
    TempDir empty;
    const EnvLookup env = hostProc(empty.str().c_str());
    MemoryInfo got = getMemoryInfo(env);
    EXPECT_EQ(got.usedPercent, 0);
    EXPECT_EQ(got.total, 0u);
    EXPECT_EQ(got.available, 0u);
  }
  {
    // Falls back to the real /proc, so this part needs a host that provides one; on a running
    // system some memory is in use and some is not, hence the strict bounds.
    const EnvLookup env = hostProc(nullptr);
    MemoryInfo got = getMemoryInfo(env);
    EXPECT_GT(got.total, 0u);
    EXPECT_GT(got.usedPercent, 0);
    EXPECT_LT(got.usedPercent, 100);
  }
}

}  // namespace
}  // namespace nodeagent
