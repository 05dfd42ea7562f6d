#pragma once
// The times of a captured audio stream. A chunk's time comes from the number of frames the
// stream has delivered since its first chunk, at the stream's rate, anchored to the monotonic
// clock. The sound server's estimate of when each chunk was captured (now minus its latency) is
// only watched: it jitters by milliseconds, and on a loaded machine it was seen off by 0.7 s for
// seconds while not a frame was missing, so stamping chunks with it made an encoder's padder
// insert and crop audio all along a take. The estimate, summarised by its median over each half
// second of audio, still serves four ends:
// - the anchor: the first chunk's reading, set right by the first half second whatever the size
//   of that step (the server's first latency report after a stream starts was seen 300 ms off);
//   the caller holds the chunks of that half second back and stamps them with time_at once
//   settled() holds, so a stream's first sample lies where it was captured;
// - the rate: the device's clock can run apart from the monotonic one (300 ppm was measured).
//   A straight line fitted to the half-second medians that agree with the times (within 20 ms)
//   gives that rate once it is known to within 50 ppm and stands out of the estimate's noise;
//   the times then run at it, and their phase follows the line;
// - a slow correction of what remains: past a few milliseconds of disagreement the times move
//   towards it by at most 0.02 % of the audio's duration, so that a take's padder never sees
//   it; once the rate is known, past half a millisecond from the line, by at most 0.05 %;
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
  // A first window that moves the anchor by more than this is worth a log line.
  static constexpr int64_t kAnchorNs = 50'000'000;
  // A disagreement up to this is left alone (the estimate's own noise).
  static constexpr int64_t kDeadBandNs = 3'000'000;
  // A disagreement beyond this is a real gap of the stream: the times follow it at once.
  static constexpr int64_t kGapNs = 2'000'000'000;
  // The fastest slow correction: 200 ns per millisecond of audio (0.02 %).
  static constexpr int64_t kMaxSlewPpm = 200;
  // A window whose median lies further than this from the times is left out of the rate's fit.
  static constexpr int64_t kFitToleranceNs = 20'000'000;
  // The rate is followed once the fit spans this much audio, its standard error is at most
  // kMaxRateErrorPpm, it stands out of that (three standard errors) and is at least kMinRatePpm;
  // the phase then follows the line within kLineDeadBandNs. A later fit replaces the rate only
  // when it is as precise. Readings that jitter by a millisecond give that precision within
  // seconds; those of a loaded machine, whose medians wander by milliseconds, only after tens of
  // seconds, and the slow correction holds the times until then.
  static constexpr int64_t kMinFitSpanNs = 2'000'000'000;
  static constexpr double kMinRatePpm = 20.0;
  static constexpr double kMaxRateErrorPpm = 50.0;
  static constexpr int64_t kLineDeadBandNs = 500'000;
  // The fastest correction of the phase towards the line: what the times lost while the rate
  // was not yet known (a millisecond or so) is made up within seconds.
  static constexpr int64_t kLineSlewPpm = 500;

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
  // Whether the first window has set the anchor; until then the times given may still move.
  bool settled() const { return summarised_; }
  // The step by which the first window moved the anchor (0 before it).
  int64_t anchor_correction_ns() const { return anchor_step_; }
  // The time of frame `frame` (counted from the first) as the clock stands now; for frames
  // already delivered, the time their chunk would get now.
  int64_t time_at(uint64_t frame) const { return nominal(frame) + offset_; }
  // How much faster than the monotonic clock the device's clock runs as the times follow it, in
  // ppm (0 until it stands out of the estimate's noise).
  double rate_ppm() const { return drift_ == 0.0 ? 0.0 : (1.0 / (1.0 + drift_) - 1.0) * 1e6; }

 private:
  int64_t nominal(uint64_t count) const;
  void summarise();
  void fit_reset();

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
  int64_t anchor_step_ = 0;
  bool on_line_ = false;  // the phase follows the rate's line
  // The rate the times run at (fraction: 300 ppm is 3e-4) and what of it is not yet whole
  // nanoseconds.
  double drift_ = 0.0;
  double drift_carry_ = 0.0;
  // Sums of the least-squares line through the windows' (x: audio seconds, y: disagreement with
  // the frame count in seconds) points, x and y taken from the fit's first point.
  double fit_n_ = 0, fit_x_ = 0, fit_y_ = 0, fit_xx_ = 0, fit_xy_ = 0, fit_yy_ = 0;
  double fit_x0_ = 0, fit_y0_ = 0, fit_last_x_ = 0;
};

}  // namespace ostrel::capture
