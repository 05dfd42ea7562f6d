/*
 * Measures each audio source on a separate thread, sending a peak and level per tick and keeping
 * running statistics in a shared table. AudioMeter::push_sample queues samples, audio_meter_loop
 * stores them in the source's SourceLevelState, and a level tick takes out the frames due for the
 * elapsed time, mixes them to mono and updates the statistics and the A-weighted signal-to-noise
 * meter. The states belong to the loop alone and need no lock; only the snapshot table is shared,
 * behind an async mutex.
 */
#include "service/services/local_capture/level_meter.hpp"

#include <fmt/format.h>

#include <cmath>
#include <complex>
#include <limits>

#include "ostrel/async/select.hpp"
#include "ostrel/log/log.hpp"
#include "service/types/send.hpp"

namespace ostrel::service::local_capture {

namespace {

constexpr std::string_view kLevelMeterTarget = "ostrel::service::services::local_capture::audio_meter";
constexpr int kLowestBin = -140;
constexpr int kHighestBin = 20;

// Casting a double outside the target's range is undefined, so the ends are handled first:
// negative values and NaN give 0, and 2^64 or more, which is what the literal rounds to, gives the
// maximum.
uint64_t saturating_u64(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return uint64_t(v);
}

// Gain of one second-order section, with z1 standing for z to the power of minus one on the unit
// circle.
double section_magnitude(const audio_stats::AWeightingFilter::Section& s, std::complex<double> z1) {
  const std::complex<double> z2 = z1 * z1;
  return std::abs(s.b[0] + s.b[1] * z1 + s.b[2] * z2) / std::abs(s.a[0] + s.a[1] * z1 + s.a[2] * z2);
}

}  // namespace

std::expected<AWeightedSnrMeter, std::string> AWeightedSnrMeter::create(uint32_t sample_rate) {
  // Half the sample rate must lie above the 1 kHz normalization point, so exactly 2000 is refused
  // as well.
  if (sample_rate <= 2000) {
    return std::unexpected(
        fmt::format("AWeightingFilter: Fs={} too low to normalize at 1 kHz (needs Fs > 2000).", sample_rate));
  }
  auto filter = audio_stats::AWeightingFilter::design(sample_rate);
  if (!filter) return std::unexpected(filter.error().chain());
  AWeightedSnrMeter m;
  m.sample_rate_ = sample_rate;
  m.filter_.emplace(std::move(*filter));
  // A block is 33 ms: 1584 samples at 48000 Hz, 1455 at 44100 Hz.
  m.block_length_ = std::max<uint64_t>(1, saturating_u64(std::round(0.033 * double(sample_rate))));
  return m;
}

double AWeightedSnrMeter::magnitude_at(double hz) const {
  const std::complex<double> z1 = std::polar(1.0, -2.0 * M_PI * hz / double(sample_rate_));
  double p = 1;
  // The sections run one after another, so their gains multiply.
  for (const auto& s : filter_->sections()) p *= section_magnitude(s, z1);
  return p;
}

void AWeightedSnrMeter::push(float x) {
  // The filter carries state from sample to sample, so samples must arrive in order and without
  // omissions.
  const float y = filter_->process(x);
  block_energy_ += double(y) * double(y);
  // A block enters the histogram only when full; an unfinished one does not influence the
  // estimate.
  if (++block_count_ >= block_length_) {
    add_block(block_energy_, block_count_);
    block_energy_ = 0;
    block_count_ = 0;
  }
}

void AWeightedSnrMeter::add_block(double energy, uint64_t samples) {
  const double mean = energy / double(std::max<uint64_t>(samples, 1));
  // A mean square of 0.01 is -20 dB and lands at position 120, counted in 1 dB steps from -140.
  // The floor of 1e-30 keeps log10 finite for silence, which then clamps to the lowest bin.
  float level = float(10.0 * std::log10(std::max(mean, 1e-30)));
  level = std::clamp(level, float(kLowestBin), float(kHighestBin));
  const float position = std::floor((level - float(kLowestBin)) / 1.0f);
  int index = std::isnan(position) ? 0 : int(position);
  index = std::clamp(index, 0, int(bins_.size()) - 1);
  bins_[size_t(index)].blocks += 1;
  // The bin keeps the true energy, not its rounded level, so binning only sorts the blocks and
  // costs the estimate little precision.
  bins_[size_t(index)].energy += energy;
  bins_[size_t(index)].samples += samples;
  total_blocks_ += 1;
}

// Compares the mean energy of the loudest k blocks with that of the quietest k. For a fraction of
// 0.1 and 50 blocks, k is 5. Since k is at least 1 and at most half the blocks, the two groups
// take separate blocks, which is why fewer than two blocks give no estimate.
std::optional<float> AWeightedSnrMeter::estimate_snr_db(float fraction) const {
  const uint64_t n = total_blocks_;
  if (n < 2) return std::nullopt;
  const float f = std::clamp(fraction, 0.0f, 0.49f);
  uint64_t k = saturating_u64(std::round(double(f * float(n))));
  k = k == 0 ? 1 : std::min(k, n / 2);
  auto walk = [&](bool upward) {
    double energy = 0;
    uint64_t samples = 0;
    uint64_t left = k;
    for (size_t step = 0; step < bins_.size() && left > 0; ++step) {
      const Bin& bin = bins_[upward ? step : bins_.size() - 1 - step];
      if (bin.blocks == 0) continue;
      // Single blocks are not stored, so a bin that is only partly needed gives a proportional
      // share: one block out of four takes a quarter of its energy and samples.
      const uint64_t take = std::min(bin.blocks, left);
      const double share = double(take) / double(bin.blocks);
      energy += bin.energy * share;
      samples += saturating_u64(std::round(double(bin.samples) * share));
      left -= take;
    }
    // The floor keeps the ratio below finite when the quiet blocks are pure silence.
    return std::max(energy / double(std::max<uint64_t>(samples, 1)), 1e-30);
  };
  const double quiet = walk(true);
  const double loud = walk(false);
  return float(10.0 * std::log10(loud / quiet));
}

SourceLevelState::SourceLevelState(std::string source, uint32_t sample_rate, uint32_t channels)
    : source_(std::move(source)), sample_rate_(sample_rate), channels_(channels) {
  auto meter = AWeightedSnrMeter::create(sample_rate);
  if (meter) {
    weighted_.emplace(std::move(*meter));
  } else {
    // The source is still metered for peak and level; only its snr_db stays empty.
    log::warn(kLevelMeterTarget, "Disabling A-weighted SNR for source due to init error: {}", meter.error());
  }
}

// The ring and the started flag are left alone, so level updates go on without a gap and samples
// still waiting in the ring count towards the new statistics.
void SourceLevelState::restart_statistics() {
  stats_ = AudioStats{};
  gated_sum_ = 0;
  gated_frames_ = 0;
  if (weighted_) {
    if (auto meter = AWeightedSnrMeter::create(sample_rate_)) weighted_.emplace(std::move(*meter));
  }
}

void SourceLevelState::push(std::span<const float> values) {
  // The limit is a whole number of frames, so dropping the oldest values keeps the front on a
  // frame boundary as long as whole frames are pushed.
  const size_t limit = size_t(channels_) * kMeterRingFrames;
  for (float v : values) {
    ring_.push_back(v);
    if (ring_.size() > limit) ring_.pop_front();
  }
}

std::optional<SourceLevelState::Level> SourceLevelState::tick(float elapsed_secs) {
  // The first tick only throws away what piled up before it, so that measuring starts from that
  // moment.
  if (!started_) {
    started_ = true;
    ring_.clear();
    return std::nullopt;
  }
  if (channels_ == 0) return std::nullopt;
  const float wanted_frames = float(sample_rate_) * elapsed_secs;
  // Half a second at 48000 Hz asks for 24000 frames, or 48000 values in stereo. The product
  // saturates instead of wrapping, and the ring's content then limits it.
  uint64_t wanted = saturating_u64(double(wanted_frames));
  wanted = wanted > std::numeric_limits<uint64_t>::max() / channels_ ? std::numeric_limits<uint64_t>::max()
                                                                      : wanted * channels_;
  const uint64_t take = std::min<uint64_t>(wanted, ring_.size());
  // Less than one frame gives no level, and the values stay in the ring for the next tick.
  if (take < channels_) return std::nullopt;
  const uint64_t frames = take / channels_;
  // The mono mix is the one the clips' decoder makes for the audio filters (libswresample's
  // default: each channel of a stereo pair at 1/sqrt(2)), so that the level stored for a take is
  // the level of the signal its voice enhancement's gain is applied to. Two identical channels
  // mix 3 dB above either, as loudness meters measure a stereo file.
  const float mix_gain = 1.0f / std::sqrt(float(channels_));
  float peak = 0, sum_sq = 0;
  for (uint64_t i = 0; i < frames; ++i) {
    float frame_peak = 0, sum = 0;
    for (uint32_t c = 0; c < channels_; ++c) {
      const float v = ring_.front();
      ring_.pop_front();
      // The peak is taken per channel before mixing: 0.8 and -0.8 cancel in the mono mix but still
      // peak at 0.8.
      frame_peak = std::max(frame_peak, std::fabs(v));
      sum += v;
    }
    const float mono = sum * mix_gain;
    if (weighted_) weighted_->push(mono);
    peak = std::max(peak, frame_peak);
    sum_sq += mono * mono;
  }
  // Mean square of the mix in decibels, so a steady mono 0.1 reads -20. The floor makes silence
  // -200 instead of minus infinity.
  const float level = 10.0f * std::log10(std::max(sum_sq / float(frames), 1e-20f));
  if (peak > stats_.max_peak) stats_.max_peak = peak;
  if (level > stats_.max_lufs_db) stats_.max_lufs_db = level;
  // Ticks more than 10 dB below the overall level so far, or not above -70, are kept out of the
  // average so that pauses do not pull it down. At an overall level of -20, a tick at -35 is
  // ignored. Ticks already counted are not judged again.
  const float threshold = std::max(stats_.overall_lufs_db - 10.0f, -70.0f);
  if (level > threshold) {
    gated_sum_ += sum_sq;
    gated_frames_ += frames;
  }
  if (gated_frames_ > 0) {
    stats_.overall_lufs_db = float(10.0 * std::log10(std::max(gated_sum_ / double(gated_frames_), 1e-20)));
  }
  return Level{peak, level};
}

AudioStats SourceLevelState::stats() const {
  AudioStats out = stats_;
  // Worked out on request, because it walks the whole histogram.
  out.snr_db = weighted_ ? weighted_->estimate_snr_db(kSnrFraction) : std::nullopt;
  return out;
}

namespace {

float seconds_of(async::Duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return float(ns / 1000000000) + float(ns % 1000000000) / 1e9f;
}

std::string optional_text(const std::optional<float>& v) { return v ? fmt::format("Some({})", *v) : "None"; }

asio::awaitable<void> audio_meter_loop(std::shared_ptr<ipc::IpcClient> outgoing, async::Clock clock,
                                       async::Receiver<MeterRequest> requests,
                                       std::shared_ptr<MeterHandle::Levels> levels) {
  async::Interval level_tick(clock, kLevelTick, async::MissedTicks::Burst);
  async::Interval publish_tick(clock, std::chrono::seconds(1), async::MissedTicks::Delay);
  async::Interval log_tick(clock, std::chrono::seconds(3), async::MissedTicks::Delay);
  // Entries are added by the first sample and never removed, so a source that falls silent keeps
  // its statistics.
  std::map<std::string, SourceLevelState> sources;
  std::map<std::string, std::optional<async::TimePoint>> last_ticks;
  for (;;) {
    // The index follows the argument order: 0 level tick, 1 publish tick, 2 log tick, 3 a request
    // or the closed queue.
    auto event = co_await async::select_random(level_tick, publish_tick, log_tick, requests);
    switch (event.index()) {
      case 0: {
        const auto now = clock.now();
        for (auto& [id, state] : sources) {
          auto& last = last_ticks[id];
          const bool was_started = state.started();
          const float elapsed = last && was_started ? seconds_of(now - *last) : 0.033f;
          auto level = state.tick(elapsed);
          if (!was_started || !level) continue;
          LocalCaptureServiceMessage update{
              LocalCaptureServiceMessage::AudioLevelUpdate{id, level->peak, level->lufs_db}};
          (void)service_try_send_local_capture(*outgoing, std::move(update));
          // Moves only when a level was measured, so the time of a tick that found too little
          // audio is added to the next one.
          last = now;
        }
        break;
      }
      case 1: {
        std::map<std::string, AudioStats> snapshot;
        // Built before the lock is taken, so readers wait only while the table is replaced.
        for (const auto& [id, state] : sources) snapshot[id] = state.stats();
        auto guard = co_await levels->lock();
        *guard = std::move(snapshot);
        break;
      }
      case 2:
        if (log::enabled(log::Level::Info)) {
          for (const auto& [id, state] : sources) {
            const AudioStats s = state.stats();
            log::info(
                kLevelMeterTarget,
                "Audio meter stats: source={}, overall_lufs_db={:.2f}, max_peak={:.2f}, max_lufs_db={:.2f}, snr_db={}",
                id, s.overall_lufs_db, s.max_peak, s.max_lufs_db, optional_text(s.snr_db));
          }
        }
        break;
      default: {
        auto& request = std::get<3>(event);
        if (!request) {
          log::debug(kLevelMeterTarget, "Audio meter request channel closed");
          co_return;
        }
        // The shared table is replaced at once, so readers need not wait for the next publish tick
        // to see the reset.
        if (request->restart_statistics) {
          std::map<std::string, AudioStats> snapshot;
          for (auto& [id, state] : sources) {
            state.restart_statistics();
            snapshot[id] = state.stats();
          }
          auto guard = co_await levels->lock();
          *guard = std::move(snapshot);
          break;
        }
        if (!request->sample) break;
        auto it = sources.find(request->source);
        if (it == sources.end()) {
          // The first sample fixes the rate and channel count by which all later samples of this
          // source are read.
          const uint32_t channels = request->sample->channels().count();
          it = sources.emplace(request->source, SourceLevelState(request->source, request->sample->sample_rate(), channels))
                   .first;
        }
        it->second.push(request->sample->data());
        break;
      }
    }
  }
}

}  // namespace

std::expected<AudioMeter, app::ContextError> AudioMeter::spawn(std::shared_ptr<ipc::IpcClient> outgoing,
                                                              async::Clock clock) {
  AudioMeterLoop<MeterRequest, AudioStats> loop =
      [outgoing = std::move(outgoing), clock](async::Receiver<MeterRequest> requests,
                                              std::shared_ptr<MeterHandle::Levels> levels) {
        return audio_meter_loop(outgoing, clock, std::move(requests), std::move(levels));
      };
  auto handle = spawn_audio_meter<MeterRequest, AudioStats>(std::move(loop));
  if (!handle) return std::unexpected(std::move(handle.error()));
  return AudioMeter(std::move(*handle));
}

AudioMeter& AudioMeter::operator=(AudioMeter&& other) noexcept {
  if (this != &other) {
    // The old thread must be joined first: assigning over a joinable std::thread terminates the
    // process.
    stop();
    handle_ = std::move(other.handle_);
  }
  return *this;
}

AudioMeter::~AudioMeter() { stop(); }

// Harmless on a meter that was moved from or already stopped, whose thread is no longer joinable.
void AudioMeter::stop() {
  // Dropping the only sender closes the queue; the loop then ends and the thread with it.
  { auto gone = std::move(handle_.requests); }
  if (handle_.thread.joinable()) handle_.thread.join();
  handle_.runtime.reset();
}

void AudioMeter::push_sample(const std::string& source, sample::AudioSamplePtr sample) const {
  // Never waits: when the queue is full the sample is dropped and logged, so the caller is not
  // held up by a slow meter.
  auto sent = handle_.requests.try_send(MeterRequest{source, std::move(sample)});
  if (sent) return;
  if (sent.error().is_full()) {
    log::error(kLevelMeterTarget, "Audio meter request channel is full, skipping push sample request");
  } else {
    log::error(kLevelMeterTarget, "Audio meter request channel closed, skipping push sample request");
  }
}

asio::awaitable<void> AudioMeter::restart_statistics() const {
  MeterRequest restart{{}, nullptr, true};
  // Waits for room, unlike push_sample, so a full queue cannot lose the restart. Returning means
  // it is queued, not yet carried out; samples queued earlier are handled before it.
  if (auto sent = co_await handle_.requests.send(std::move(restart)); !sent) {
    log::error(kLevelMeterTarget, "Audio meter request channel closed, skipping the restart of its statistics");
  }
}

asio::awaitable<std::map<std::string, AudioStats>> AudioMeter::stats() const {
  auto guard = co_await handle_.levels->lock();
  // Copies the table while the lock is held. It is as fresh as the last publish tick or restart.
  co_return *guard;
}

}  // namespace ostrel::service::local_capture
