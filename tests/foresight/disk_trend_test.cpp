#include "foresight/disk_trend.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace nodeagent::foresight {
namespace {

constexpr Nanos kSecond = store::kNanosPerSecond;
constexpr Nanos kMinute = 60 * kSecond;
constexpr Nanos kHour = 60 * kMinute;
constexpr Nanos kWindow = 6 * kHour;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
constexpr std::uint64_t kTotal = 1000 * kGiB;
// A time well into the epoch, a slice boundary of the 6 h window.
constexpr Nanos kT0 = 1'700'006'400 * kSecond;

// Noise that is the same on every run: uniform in [-1, 1).
struct Noise {
  std::uint64_t state = 0x9e3779b97f4a7c15;
  double next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) / static_cast<double>(1ULL << 52) - 1.0;
  }
};

struct Sample {
  Nanos at;
  std::uint64_t free;
  std::uint64_t total = kTotal;
};

// Samples every STEP over [FROM, TO) of FREE(t), t in hours since kT0.
std::vector<Sample> series(Nanos from, Nanos to, Nanos step,
                           const std::function<double(double hours)>& free) {
  std::vector<Sample> out;
  for (Nanos t = from; t < to; t += step) {
    const double hours = static_cast<double>(t - kT0) / static_cast<double>(kHour);
    out.push_back(Sample{t, static_cast<std::uint64_t>(std::max(0.0, free(hours)))});
  }
  return out;
}

std::vector<Sample> operator+(std::vector<Sample> a, const std::vector<Sample>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

double gib(double n) { return n * static_cast<double>(kGiB); }

struct Case {
  std::string name;
  std::vector<Sample> samples;
  Nanos now;
  std::optional<double> fullInHours;  // none: no forecast
  double tolerance = 0.01;            // of the expected time
};

TEST(DiskTrendTest, ForecastsFromTheSeries) {
  Noise noise;
  const Nanos end = kT0 + kWindow;
  const std::vector<Case> cases = {
      // 100 GiB free, 1 GiB an hour: 94 GiB left after six hours.
      {"steady growth", series(kT0, end, 30 * kSecond, [](double h) { return gib(100 - h); }), end,
       94.0},
      {"flat", series(kT0, end, 30 * kSecond, [](double) { return gib(100); }), end, std::nullopt},
      {"freeing", series(kT0, end, 30 * kSecond, [](double h) { return gib(100 + 0.5 * h); }), end,
       std::nullopt},
      {"noisy growth",
       series(kT0, end, 30 * kSecond,
              [&](double h) { return gib(100 - h) + gib(0.3) * noise.next(); }),
       end, 94.0, 0.03},
      {"noisy and flat",
       series(kT0, end, 30 * kSecond, [&](double) { return gib(100) + gib(0.3) * noise.next(); }),
       end, std::nullopt},
      // Noise alone tilts a line through a nearly full disk by weeks to full either way.
      {"noisy and flat, nearly full",
       series(kT0, end, 30 * kSecond, [&](double) { return gib(2) + gib(0.5) * noise.next(); }),
       end, std::nullopt},
      // Pruning freed 50 GiB three hours in: the fill after it (2 GiB an hour from 150 GiB)
      // is the one that counts, not a line through both that reads as freeing.
      {"a cleanup",
       series(kT0, kT0 + 3 * kHour, 30 * kSecond, [](double h) { return gib(100 - 2 * h); }) +
           series(kT0 + 3 * kHour, end, 30 * kSecond,
                  [](double h) { return gib(150 - 2 * (h - 3)); }),
       end, 144.0 / 2},
      {"a cleanup too recent to fit after",
       series(kT0, kT0 + 5 * kHour, 30 * kSecond, [](double h) { return gib(100 - 2 * h); }) +
           series(kT0 + 5 * kHour, end, 30 * kSecond,
                  [](double h) { return gib(150 - 2 * (h - 5)); }),
       end, std::nullopt},
      {"too little data: an hour of six",
       series(end - kHour, end, 30 * kSecond, [](double h) { return gib(100 - h); }), end,
       std::nullopt},
      {"a quarter of the window is enough",
       series(end - 90 * kMinute, end + kSecond, 30 * kSecond,
              [](double h) { return gib(100 - h); }),
       end, 94.0},
      {"two samples are no line",
       {Sample{kT0, static_cast<std::uint64_t>(gib(10))},
        Sample{end, static_cast<std::uint64_t>(gib(9))}},
       end,
       std::nullopt},
      // The line crossed zero already: the disk filled, something was freed in its last half
      // hour (less than a cleanup), and the line through the six hours lies below it now.
      {"full by the line",
       series(kT0, end, 30 * kSecond,
              [](double h) { return h < 5.5 ? gib(11 - 2 * h) : gib(0.2); }),
       end, 0.0},
      {"beyond a year is flat",
       series(kT0, end, 30 * kSecond, [](double h) { return gib(900) - 1e6 * h; }), end,
       std::nullopt},
      // A fill that ended seven hours ago is outside the window: the disk is flat now.
      {"an old fill leaves the window",
       series(kT0, kT0 + 2 * kHour, 30 * kSecond, [](double h) { return gib(100 - 10 * h); }) +
           series(kT0 + 2 * kHour, kT0 + 12 * kHour, 30 * kSecond, [](double) { return gib(80); }),
       kT0 + 12 * kHour, std::nullopt},
      {"reports every five minutes",
       series(kT0, end, 5 * kMinute, [](double h) { return gib(100 - h); }), end, 94.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiskTrend trend;
    for (const Sample& s : c.samples) trend.add(s.at, s.free, s.total, kWindow);
    const std::optional<Nanos> got = trend.fullIn(c.now, kWindow);
    if (!c.fullInHours) {
      EXPECT_FALSE(got) << static_cast<double>(*got) / kHour << " h";
      continue;
    }
    ASSERT_TRUE(got);
    const double hours = static_cast<double>(*got) / static_cast<double>(kHour);
    EXPECT_NEAR(hours, *c.fullInHours, std::max(1e-6, *c.fullInHours * c.tolerance));
  }
}

// The slices' merged moments are the least-squares line of the samples they hold, to the
// precision of doubles, with epoch seconds and terabytes in the sums.
TEST(DiskTrendTest, TheMergedSlicesFitTheirSamplesExactly) {
  Noise noise;
  DiskTrend trend;
  std::vector<Sample> samples;
  for (Nanos t = kT0 + 17 * kSecond; t < kT0 + 9 * kHour; t += 7 * kSecond + (t % 5) * kSecond)
    samples.push_back(Sample{
        t, static_cast<std::uint64_t>(gib(700) - 3e5 * (t - kT0) / 1e9 + gib(2) * noise.next())});
  for (const Sample& s : samples) trend.add(s.at, s.free, s.total, kWindow);
  const Nanos now = samples.back().at;
  const auto fit = trend.fit(now, kWindow);
  ASSERT_TRUE(fit);

  // Those of the six slices up to NOW's, by a direct two-pass fit.
  const Nanos width = kWindow / kDiskTrendSlices;
  const Nanos since = (now / width - (kDiskTrendSlices - 1)) * width;
  double n = 0, mx = 0, my = 0;
  for (const Sample& s : samples)
    if (s.at >= since) ++n, mx += s.at / 1e9, my += static_cast<double>(s.free);
  mx /= n, my /= n;
  double sxx = 0, sxy = 0;
  Nanos first = 0;
  for (const Sample& s : samples) {
    if (s.at < since) continue;
    if (first == 0) first = s.at;
    const double dx = s.at / 1e9 - mx;
    sxx += dx * dx;
    sxy += dx * (static_cast<double>(s.free) - my);
  }
  EXPECT_EQ(fit->samples, static_cast<std::uint32_t>(n));
  EXPECT_NEAR(fit->slope, sxy / sxx, 1e-9 * std::abs(sxy / sxx));
  EXPECT_NEAR(fit->freeAt(now), my + sxy / sxx * (now / 1e9 - mx), 1e3);
  EXPECT_EQ(fit->from, first);
  EXPECT_EQ(fit->to, now);
  EXPECT_GT(fit->slopeError, 0);
}

TEST(DiskTrendTest, StartsAgainWhenTheDiskOrTheWindowChanges) {
  const auto filled = [](DiskTrend& trend, std::uint64_t total, Nanos window) {
    for (Nanos t = kT0; t < kT0 + 3 * kHour; t += kMinute)
      trend.add(t, total / 2 - static_cast<std::uint64_t>(gib(1) * (t - kT0) / kHour), total,
                window);
  };
  const Nanos now = kT0 + 3 * kHour;
  {
    SCOPED_TRACE("a disk of another size under the path");
    DiskTrend trend;
    filled(trend, kTotal, kWindow);
    ASSERT_TRUE(trend.fullIn(now, kWindow));
    trend.add(now + kMinute, kTotal, 2 * kTotal, kWindow);
    EXPECT_FALSE(trend.fit(now + kMinute, kWindow));
  }
  {
    SCOPED_TRACE("a probe that timed out reads zeros: no sample, no new start");
    DiskTrend trend;
    filled(trend, kTotal, kWindow);
    trend.add(now + kMinute, 0, 0, kWindow);
    EXPECT_TRUE(trend.fullIn(now + kMinute, kWindow));
  }
  {
    SCOPED_TRACE("a new window");
    DiskTrend trend;
    filled(trend, kTotal, kWindow);
    EXPECT_FALSE(trend.fit(now, 2 * kWindow));
    trend.add(now + kMinute, kTotal / 4, kTotal, 2 * kWindow);
    EXPECT_FALSE(trend.fit(now + kMinute, 2 * kWindow));
  }
  {
    SCOPED_TRACE("a sample older than the last is dropped");
    DiskTrend trend;
    filled(trend, kTotal, kWindow);
    const auto before = trend.fit(now, kWindow);
    trend.add(kT0 + kHour, kTotal, kTotal, kWindow);
    const auto after = trend.fit(now, kWindow);
    ASSERT_TRUE(before && after);
    EXPECT_EQ(before->samples, after->samples);
  }
}

}  // namespace
}  // namespace nodeagent::foresight
