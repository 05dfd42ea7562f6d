// The times of captured audio chunks over tables of the sound server's readings, without a
// server or a clock.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

#include "ostrel/capture/audio_clock.hpp"

namespace ostrel::capture {
namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kChunkNs = 10 * kMs;  // 480 frames at 48000 Hz
constexpr int64_t kStart = 5'000'000 * kMs;

struct Reading {
  int64_t now_ns, latency_ns;
};

// The server's reading for chunk k when the device's k-th chunk ended at `captured_end` and the
// reader got it `delay` later (its latency then reports what is still buffered).
Reading read_late(int64_t captured_end, int64_t delay, int64_t server_latency = 15 * kMs) {
  return {captured_end + delay + server_latency, server_latency};
}

TEST(AudioCaptureClock, TimesFollowTheFrameCountAndOnlyRealDriftOrGaps) {
  std::mt19937 rng(7);
  auto uniform = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
  auto steady = [](int k) { return kStart + int64_t(k) * kChunkNs; };
  auto slow = [](int k) { return kStart + int64_t(double(int64_t(k) * kChunkNs) * 1.0001); };
  auto lossy = [](int k) { return kStart + int64_t(k) * kChunkNs + (k >= 1000 ? 3000 * kMs : 0); };
  constexpr int64_t kSlew = kChunkNs * AudioCaptureClock::kMaxSlewPpm / 1'000'000;
  struct Row {
    const char* name;
    int chunks;
    std::function<int64_t(int k)> captured;  // when chunk k's first frame was really captured
    std::function<Reading(int k, int64_t end)> reading;  // the server's reading for it
    uint32_t gaps;
    int64_t final_error_ms;  // |time - capture time| of the last chunk, at most
    int64_t max_step_ns;     // largest change of the spacing of two chunks after the first second
  };
  const Row rows[] = {
      // The estimate of when a chunk was captured jitters by a few ms, with a spike now and
      // then: times stay exactly 10 ms apart.
      {"jittering readings", 3000, steady,
       [&](int k, int64_t end) {
         Reading r = read_late(end, 0);
         r.now_ns += uniform(-4 * kMs, 4 * kMs);
         if (k % 37 == 5) r.now_ns += 120 * kMs;
         return r;
       },
       0, 3, 0},
      // A loaded machine: the reader is late by up to 150 ms for long stretches, and the latency
      // it reads makes up for only part of that.
      {"reader late under load, latency stale", 3000, steady,
       [&](int k, int64_t end) {
         const int64_t late = (k / 50) % 3 == 0 ? uniform(0, 150 * kMs) : uniform(0, 5 * kMs);
         Reading r = read_late(end, late);
         r.latency_ns += late - uniform(0, late / 4 + 1);
         return r;
       },
       0, 5, kSlew},
      // What a loaded machine showed: the estimate ran 0.7 s ahead of the frames for seconds,
      // without a frame missing. The times hardly move.
      {"estimate off by 0.7 s for 5 s", 1500, steady,
       [&](int k, int64_t end) { return read_late(end, k >= 300 && k < 800 ? 700 * kMs : uniform(0, 2 * kMs)); }, 0, 3,
       kSlew},
      // The device's clock runs 100 ppm slow against the monotonic clock: the times run at its
      // rate, their phase corrected by never more than 0.05 % of the audio on top.
      {"device clock 100 ppm slow", 12000, slow, [&](int, int64_t end) { return read_late(end, uniform(0, 2 * kMs)); },
       0, 5, kChunkNs * AudioCaptureClock::kLineSlewPpm / 1'000'000 + kChunkNs / 10'000 + 10},
      // A loaded machine whose readings wander for seconds, each up to 4 ms off: their
      // half-second medians swing 3 ms either way over 8 s (one such take saw them fall 1.5 ms a
      // second for three seconds, then turn). The device runs on the monotonic clock: the first
      // seconds of the swing look like a rate, but the times take none from it and move only by
      // the slow correction.
      {"readings wandering under load", 3000, steady,
       [&](int k, int64_t end) {
         Reading r = read_late(end, 0);
         r.now_ns += int64_t(3e6 * std::sin(2 * M_PI * double(k) / 800.0)) + uniform(-4 * kMs, 4 * kMs);
         return r;
       },
       0, 4, kSlew},
      // The first reading, the anchor, came 30 ms late: the first half second sets it right.
      {"late first reading", 1000, steady,
       [&](int k, int64_t end) { return read_late(end, k == 0 ? 30 * kMs : uniform(0, 2 * kMs)); }, 0, 3, 0},
      // 3 s of frames lost after 10 s (a reader stalled past the server's buffer): one jump,
      // then 10 ms apart again.
      {"frames lost after 10 s", 2000, lossy, [&](int, int64_t end) { return read_late(end, uniform(0, 2 * kMs)); }, 1,
       3, 3001 * kMs},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    AudioCaptureClock clock(48000);
    std::optional<int64_t> previous;
    int64_t largest_step = 0, last = 0;
    for (int k = 0; k < r.chunks; ++k) {
      const Reading reading = r.reading(k, r.captured(k + 1));
      last = clock.chunk_time(480, reading.now_ns, reading.latency_ns);
      if (previous && k > 100) largest_step = std::max(largest_step, std::abs(last - *previous - kChunkNs));
      previous = last;
    }
    EXPECT_EQ(clock.gaps(), r.gaps);
    EXPECT_LE(largest_step, r.max_step_ns);
    EXPECT_EQ(clock.frames(), uint64_t(r.chunks) * 480);
    const int64_t error = last - r.captured(r.chunks - 1);
    EXPECT_LE(std::abs(error), r.final_error_ms * kMs) << double(error) / 1e6 << " ms";
  }
}

TEST(AudioCaptureClock, TheFirstChunkAnchorsAndLaterOnesAreContiguous) {
  AudioCaptureClock clock(44100);
  // 441 frames at 44100 Hz are 10 ms; the first chunk's reading is its anchor.
  EXPECT_EQ(clock.chunk_time(441, 1000 * kMs, 30 * kMs), 960 * kMs);
  // A reading far off for one chunk does not move the next time.
  EXPECT_EQ(clock.chunk_time(441, 1500 * kMs, 0), 970 * kMs);
  // Chunks of other lengths: 220 frames later (4.98866 ms), rounded down to whole nanoseconds.
  EXPECT_EQ(clock.chunk_time(220, 1020 * kMs, 30 * kMs), 980 * kMs);
  EXPECT_EQ(clock.chunk_time(441, 1030 * kMs, 30 * kMs), 980 * kMs + 4'988'662);
  EXPECT_EQ(clock.gaps(), 0u);
  EXPECT_EQ(clock.correction_ns(), 0);
  // A negative latency (the server's estimate went below zero) counts as none.
  AudioCaptureClock other(48000);
  EXPECT_EQ(other.chunk_time(480, 100 * kMs, -5 * kMs), 90 * kMs);
}


// A device whose clock runs apart from the monotonic one, and a first latency report far off
// (as the server's first report after a stream starts was seen), over an hour of audio: the
// caller holds the chunks back until the first half second has set the anchor, then every
// chunk's time lies within a millisecond of when its first frame was captured once the rate
// stands out of the readings' noise (within 10 s; 1.5 ms before), spikes of late readings
// notwithstanding.
TEST(AudioCaptureClock, ADeviceOffByPpmAndAFirstReportOffStayWithinAMillisecond) {
  struct Row {
    const char* name;
    double device_ppm;         // how much faster than the monotonic clock the device runs
    int64_t first_report_off;  // how much later than the truth the first reading places its chunk
  };
  const Row rows[] = {
      {"device 300 ppm fast", 300.0, 0},
      {"device 300 ppm slow", -300.0, 0},
      {"first report 300 ms off", 0.0, -300 * kMs},
      {"first report 300 ms off, device 300 ppm fast", 300.0, -300 * kMs},
  };
  constexpr int kChunks = 360'000;  // an hour of 10 ms chunks
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::mt19937 rng(11);
    auto uniform = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
    // When chunk k's first frame was captured: the device delivers 48000 frames a second of its
    // own clock.
    auto captured = [&](int64_t k) { return kStart + int64_t(double(k * kChunkNs) / (1.0 + r.device_ppm * 1e-6)); };
    AudioCaptureClock clock(48000);
    std::vector<int> held;
    int64_t worst = 0, worst_start = 0;  // after the first 10 s, and within them
    int worst_chunk = -1;
    auto check = [&](int k, int64_t time) {
      const int64_t error = std::abs(time - captured(k));
      if (k < 1000) {
        worst_start = std::max(worst_start, error);
      } else if (error > worst) {
        worst = error, worst_chunk = k;
      }
    };
    for (int k = 0; k < kChunks; ++k) {
      // The reading: the chunk's end, a reader late by up to 3 ms whose latency accounts for
      // that within 2 ms either way, and now and then a reader 120 ms late with a stale latency.
      const int64_t end = captured(k + 1);
      const int64_t late = k % 41 == 7 ? 120 * kMs : uniform(0, 3 * kMs);
      int64_t latency = 15 * kMs + (k % 41 == 7 ? 0 : late + uniform(-2 * kMs, 2 * kMs));
      if (k == 0) latency -= r.first_report_off;
      const int64_t time = clock.chunk_time(480, end + 15 * kMs + late, latency);
      if (!clock.settled() || !held.empty()) {
        held.push_back(k);
        if (clock.settled()) {
          for (int h : held) check(h, clock.time_at(uint64_t(h) * 480));
          held.clear();
        }
        continue;
      }
      check(k, time);
    }
    EXPECT_TRUE(held.empty());
    EXPECT_EQ(clock.gaps(), 0u);
    EXPECT_LE(worst, 1 * kMs) << double(worst) / 1e6 << " ms at chunk " << worst_chunk;
    EXPECT_LE(worst_start, 1500'000) << double(worst_start) / 1e6 << " ms";
    EXPECT_NEAR(double(std::abs(clock.anchor_correction_ns())), double(std::abs(r.first_report_off)), 3.0 * kMs);
    EXPECT_NEAR(clock.rate_ppm(), r.device_ppm, 5.0);
  }
}

}  // namespace
}  // namespace ostrel::capture
