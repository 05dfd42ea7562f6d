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
      // The device's clock runs 100 ppm slow against the monotonic clock: the times drift along
      // with it, never faster than 0.02 % of the audio.
      {"device clock 100 ppm slow", 12000, slow, [&](int, int64_t end) { return read_late(end, uniform(0, 2 * kMs)); },
       0, 5, kSlew},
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

}  // namespace
}  // namespace ostrel::capture
