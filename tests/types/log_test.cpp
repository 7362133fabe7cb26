/*
 * Checks the layout of a log line, the clock behind it and the two writers. The layout tests pass
 * fixed readings built by at() to formatLogLine, so their expected text is constant. The others
 * depend on the real clock, the TZ variable or descriptor 2, which the whole process shares, and
 * put back what they change. logLine returns, so its output is caught through a pipe, while
 * logFatal ends the process and runs in a death-test child.
 */
#include "types/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "types/wall_clock.hpp"

namespace nodeagent {
namespace {

// The offset comes before the nanoseconds here, the reverse of the member order in Time, so the
// arguments can't be copied into a braced Time.
Time at(std::int64_t unixSeconds, std::int32_t offsetSeconds, std::int32_t nanos = 0) {
  Time t;
  t.unixSeconds = unixSeconds;
  t.offsetSeconds = offsetSeconds;
  t.nanos = nanos;
  return t;
}

TEST(LogLineTest, HeaderIsTheLocalDateAndTimeOfTheReading) {
  struct Case {
    Time now;
    std::string message;
    std::string line;
  } cases[] = {
      // 2025-03-14T08:26:53.999Z: no rounding of the fraction.
      {at(1741940813, 0, 999999999), "Successfully reported status",
       "2025/03/14 08:26:53 Successfully reported status\n"},
      // The same instant one hour east of UTC, and 5:45 east (a day boundary not crossed).
      {at(1741940813, 3600), "x", "2025/03/14 09:26:53 x\n"},
      {at(1741940813, 20700), "x", "2025/03/14 14:11:53 x\n"},
      // West of UTC across midnight and a month and year end, single-digit fields padded.
      {at(1704067205, -5 * 3600), "x", "2023/12/31 19:00:05 x\n"},
      {at(946684800 + 3 * 86400 + 3600 + 62, 0), "x", "2000/01/04 01:01:02 x\n"},
  };
  // Worked case: 1704067205 is 2024-01-01 00:00:05 UTC, and 18000 seconds less gives 2023/12/31
  // 19:00:05.
  for (const auto& c : cases) EXPECT_EQ(formatLogLine(c.now, c.message), c.line);
}

TEST(LogLineTest, ALineFeedIsAddedOnlyWhenMissing) {
  Time t = at(0, 0);
  EXPECT_EQ(formatLogLine(t, "tag\n"), "1970/01/01 00:00:00 tag\n");
  EXPECT_EQ(formatLogLine(t, "a\nb"), "1970/01/01 00:00:00 a\nb\n");
  EXPECT_EQ(formatLogLine(t, ""), "1970/01/01 00:00:00 \n");
  // Percent signs and the backslash must come out untouched: the message is text, not a format
  // string.
  EXPECT_EQ(formatLogLine(t, "100% %s %v \\"), "1970/01/01 00:00:00 100% %s %v \\\n");
}

// Captures what is written to standard error while it lives.
class StderrCapture {
 public:
  StderrCapture() {
    EXPECT_EQ(pipe2(fds_, O_CLOEXEC), 0);
    saved_ = dup(STDERR_FILENO);
    dup2(fds_[1], STDERR_FILENO);
    // Descriptor 2 is now the pipe's last writer, so restoring it lets the read in finish() reach
    // end of file instead of blocking.
    close(fds_[1]);
  }
  ~StderrCapture() {
    restore();
    close(fds_[0]);
  }
  // Nothing drains the pipe before this call, so the captured text must fit in the pipe's buffer.
  std::string finish() {
    restore();
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  void restore() {
    // finish() and the destructor both come here; -1 marks the restore as already done.
    if (saved_ < 0) return;
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

TEST(LogLineTest, WritesTheLineWithTheCurrentLocalTimeToStandardError) {
  StderrCapture capture;
  time_t before = time(nullptr);
  logLine("Starting agent with node ID: n1\n");
  logLine("Reporting to server: http://127.0.0.1:8080");
  time_t after = time(nullptr);
  std::string out = capture.finish();

  std::regex line(R"((\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) Starting agent with node ID: n1
\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Reporting to server: http://127\.0\.0\.1:8080
)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(out, m, line)) << out;
  // The header is the wall clock in the process's zone.
  Time now = wallClockNow();
  // The first 19 characters are the date and time. Either reading is accepted because the second
  // may tick over between the two calls.
  std::string fromBefore = formatLogLine(at(before, now.offsetSeconds), "").substr(0, 19);
  std::string fromAfter = formatLogLine(at(after, now.offsetSeconds), "").substr(0, 19);
  EXPECT_TRUE(m[1] == fromBefore || m[1] == fromAfter) << m[1] << " " << fromBefore;
}

TEST(LogLineTest, TheWallClockCarriesTheZoneOfTz) {
  const char* old = getenv("TZ");
  // Copied because setenv may invalidate the text getenv returned; afterwards old serves only as a
  // null check.
  std::string saved = old ? old : "";
  setenv("TZ", "Asia/Kathmandu", 1);
  tzset();
  EXPECT_EQ(wallClockNow().offsetSeconds, 5 * 3600 + 45 * 60);
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(wallClockNow().offsetSeconds, 0);
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(LogFatalTest, WritesTheLineThenExitsWithTheStatus) {
  EXPECT_EXIT(logFatal("name-tag is required"), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} name-tag is required\n$");
  EXPECT_EXIT(logFatal("Invalid interval: 0s (must be positive)", 3), ::testing::ExitedWithCode(3),
              "Invalid interval");
}

}  // namespace
}  // namespace nodeagent
