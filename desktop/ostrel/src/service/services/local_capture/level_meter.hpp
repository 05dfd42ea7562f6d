#pragma once
// What the audio meter measures: per source, about 30 times a second, the peak and the
// mean-square level of the mono mix (channels summed at 1/sqrt(channels), the clips' decoder's
// downmix) of the audio that arrived (sent to the main process as AudioLevelUpdate), a
// gated overall level, the maxima, and an A-weighted signal-to-noise estimate from a histogram
// of 33 ms block levels. The statistics are published to the service once a second.
#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "ostrel/async/clock.hpp"
#include "ostrel/audio_stats/audio_stats.hpp"
#include "ostrel/ipc/client.hpp"
#include "ostrel/sample/audio.hpp"
#include "service/services/local_capture/audio_meter.hpp"

namespace ostrel::service::local_capture {

inline constexpr std::chrono::nanoseconds kLevelTick{33'000'000};
inline constexpr size_t kMeterRingFrames = 24000;
inline constexpr float kSnrFraction = 0.2f;

struct AudioStats {
  float overall_lufs_db = -std::numeric_limits<float>::infinity();
  float max_peak = 0;
  float max_lufs_db = -std::numeric_limits<float>::infinity();
  std::optional<float> snr_db;
  friend bool operator==(const AudioStats&, const AudioStats&) = default;
};

class AWeightedSnrMeter {
 public:
  // "AWeightingFilter: Fs=<fs> too low to normalize at 1 kHz (needs Fs > 2000)." for fs <= 2000.
  static std::expected<AWeightedSnrMeter, std::string> create(uint32_t sample_rate);
  // Filters one mono value; every block_length values become one histogram entry.
  void push(float x);
  void add_block(double energy, uint64_t samples);
  std::optional<float> estimate_snr_db(float fraction) const;

  uint64_t block_length() const { return block_length_; }
  // The filter's magnitude at `hz`.
  double magnitude_at(double hz) const;
  uint64_t total_blocks() const { return total_blocks_; }

 private:
  struct Bin {
    uint64_t blocks = 0;
    double energy = 0;
    uint64_t samples = 0;
  };
  // The A-weighting of the file statistics, so that both measure the same weighted signal.
  std::optional<audio_stats::AWeightingFilter> filter_;
  uint32_t sample_rate_ = 0;
  uint64_t block_length_ = 1;
  double block_energy_ = 0;
  uint64_t block_count_ = 0;
  std::array<Bin, 161> bins_{};
  uint64_t total_blocks_ = 0;
};

// The level state of one source on the meter's thread.
class SourceLevelState {
 public:
  SourceLevelState(std::string source, uint32_t sample_rate, uint32_t channels);
  void push(std::span<const float> values);
  struct Level {
    float peak = 0;
    float lufs_db = 0;
  };
  // One level tick after `elapsed_secs`; nothing when the tick is skipped (first tick, less than
  // one frame buffered).
  std::optional<Level> tick(float elapsed_secs);
  AudioStats stats() const;
  // Forgets the statistics (not the levels' buffer): they cover what is pushed from now on.
  void restart_statistics();
  bool started() const { return started_; }
  size_t buffered() const { return ring_.size(); }
  uint32_t channels() const { return channels_; }

 private:
  std::string source_;
  uint32_t sample_rate_;
  uint32_t channels_;
  std::deque<float> ring_;
  bool started_ = false;
  std::optional<AWeightedSnrMeter> weighted_;
  AudioStats stats_;
  double gated_sum_ = 0;
  uint64_t gated_frames_ = 0;
};

struct MeterRequest {
  std::string source;
  sample::AudioSamplePtr sample;
  // A request without a sample: the statistics of every source start again (a take begins), so
  // a take's figures never include the audio of an earlier take of the same service.
  bool restart_statistics = false;
};

using MeterHandle = AudioMeterHandle<MeterRequest, AudioStats>;

// The service's side of the meter. Dropping it closes the request queue; the thread then ends
// (it is joined).
class AudioMeter {
 public:
  static std::expected<AudioMeter, app::ContextError> spawn(std::shared_ptr<ipc::IpcClient> outgoing,
                                                           async::Clock clock = async::Clock::steady());
  AudioMeter(AudioMeter&&) noexcept = default;
  AudioMeter& operator=(AudioMeter&&) noexcept;
  ~AudioMeter();
  // Never waits: a full or closed queue drops the sample (logged).
  void push_sample(const std::string& source, sample::AudioSamplePtr sample) const;
  // A copy of the statistics published last.
  asio::awaitable<std::map<std::string, AudioStats>> stats() const;
  // Starts every source's statistics again; queued behind the samples pushed before it (waits
  // for room), and the published copy is cleared at once.
  asio::awaitable<void> restart_statistics() const;

 private:
  explicit AudioMeter(MeterHandle handle) : handle_(std::move(handle)) {}
  void stop();
  MeterHandle handle_;
};

}  // namespace ostrel::service::local_capture
