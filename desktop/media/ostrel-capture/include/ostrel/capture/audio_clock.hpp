#pragma once
// The times of a captured audio stream. A chunk's time comes from the number of frames the
// stream has delivered since its first chunk, at the stream's rate, anchored to the monotonic
// clock. The sound server's estimate of when each chunk was captured (now minus its latency) is
// only watched: it jitters by milliseconds, and on a loaded machine it was seen off by 0.7 s for
// seconds while not a frame was missing, so stamping chunks with it made an encoder's padder
// insert and crop audio all along a take. The estimate, summarised by its median over each half
// second of audio, still serves three ends:
// - the anchor: the first chunk's reading, set right once by the first half second when that
//   moves it by at most 50 ms (the capture runs for the preview before a take starts, so an
//   encoder normally never sees that step);
// - a slow correction where the device's clock really runs apart from the monotonic one: past a
//   few milliseconds of disagreement the times move towards it by at most 0.02 % of the audio's
//   duration, so that a take's padder never sees it;
// - a jump where frames were really lost (the server drops data behind a reader stalled for
//   seconds): a disagreement beyond 2 s moves the times by it, so the padder fills that gap.
//
//   AudioCaptureClock clock(48000);
//   for each chunk: int64_t first_frame_ns = clock.chunk_time(frames, now_ns, latency_ns);
//
// Pure: no clock is read, so its behaviour is tested over tables of readings.
#include <cstdint>
#include <vector>

namespace ostrel::capture {

class AudioCaptureClock {
 public:
  // Disagreements of one window are summarised once half a second of audio has passed.
  static constexpr uint32_t kWindowMillis = 500;
  // The first window may move the anchor by up to this.
  static constexpr int64_t kAnchorNs = 50'000'000;
  // A disagreement up to this is left alone (the estimate's own noise).
  static constexpr int64_t kDeadBandNs = 3'000'000;
  // A disagreement beyond this is a real gap of the stream: the times follow it at once.
  static constexpr int64_t kGapNs = 2'000'000'000;
  // The fastest slow correction: 200 ns per millisecond of audio (0.02 %).
  static constexpr int64_t kMaxSlewPpm = 200;

  explicit AudioCaptureClock(uint32_t sample_rate) : rate_(sample_rate ? sample_rate : 1) {}

  // The time (monotonic nanoseconds) of the first frame of the chunk of `frames` frames that was
  // just read at `now_ns`, the server reporting that the chunk's last frame was captured
  // `latency_ns` before that.
  int64_t chunk_time(uint64_t frames, int64_t now_ns, int64_t latency_ns);

  // Frames delivered so far.
  uint64_t frames() const { return count_; }
  // How far the times have been moved from the frame count so far, in nanoseconds.
  int64_t correction_ns() const { return offset_; }
  // How many times the stream's times jumped to follow a real gap.
  uint32_t gaps() const { return gaps_; }

 private:
  int64_t nominal(uint64_t count) const;
  void summarise();

  uint32_t rate_;
  bool anchored_ = false;
  int64_t anchor_ = 0;
  uint64_t count_ = 0;
  int64_t offset_ = 0;
  int64_t pending_ = 0;  // what the slow correction still has to move
  uint64_t window_frames_ = 0;
  std::vector<int64_t> window_;
  uint32_t gaps_ = 0;
  bool summarised_ = false;
};

}  // namespace ostrel::capture
