/*
 * Reads audio from an upstream source, runs it through one of two noise suppressors and mixes the
 * result with unprocessed input. The read method chooses the route under the state lock: a
 * strength below 0.5, more than one channel or a model that is not ready sends the request
 * straight to the source. Each suppressor is taken from its shared slot on first use and then kept
 * by the filter, together with the previous input block. Frames that went through a suppressor are
 * counted, and warm_up_latency works from that count.
 */
#include "ostrel/audio_filters/noise_cancelling.hpp"

#include <algorithm>
#include <cmath>

#include "ostrel/log/log.hpp"

namespace ostrel::audio_filters {

namespace {

constexpr std::string_view kNoiseTarget = "ostrel_audio_filter_noise_cancelling";

// The slot's model for a filter: at once when it is loaded; otherwise, when the filter waits,
// once its load has ended (said in the log), and nothing while it loads when it does not.
template <class Slot>
auto model_copy(Slot& slot, const std::filesystem::path& path, bool wait) {
  auto model = slot.try_copy();
  // A recorded load error ends the attempt here even when the filter is set to wait.
  if (model || !wait || slot.error()) return model;
  log::debug(kNoiseTarget, "Waiting for the noise cancelling model {} to load", path.string());
  return slot.copy_when_loaded();
}

}  // namespace

NoiseCancellingAudioFilter::NoiseCancellingAudioFilter(const NoiseCancellingModels& models, AudioSourcePtr upstream)
    : source_(std::move(upstream)) {
  auto s = state_.enter();
  s->recurrent.handle = models.recurrent;
  s->deepfilternet.handle = models.deepfilternet;
  // A model whose load failed is tried again for this clip if its file has changed since.
  if (models.recurrent.slot) models.recurrent.slot->retry_if_changed();
  if (models.deepfilternet.slot) models.deepfilternet.slot->retry_if_changed();
}

// Zero selects DeepFilterNet; every other value selects the recurrent network.
void NoiseCancellingAudioFilter::set_model(uint8_t model) {
  state_.enter()->model = model == 0 ? NoiseCancellingModel::DeepFilterNet : NoiseCancellingModel::RecurrentNetwork;
}

void NoiseCancellingAudioFilter::set_wait_for_model(bool wait) { state_.enter()->wait_for_model = wait; }

void NoiseCancellingAudioFilter::set_strength(float strength) {
  auto s = state_.enter();
  if (strength < 0.0f || strength > 1.0f)
    log::warn(kNoiseTarget, "NoiseCancellingAudioFilter strength must be between 0.0 and 1.0, clamping");
  // NaN fails both range comparisons, so it is stored without a warning; the min and max alone
  // would turn it into 0. In read it is neither below 0.5 nor below 0.99, so the suppressed signal
  // is used without mixing.
  s->strength = std::isnan(strength) ? strength : std::min(1.0f, std::max(0.0f, strength));
}

float NoiseCancellingAudioFilter::strength() { return state_.enter()->strength; }

uint64_t NoiseCancellingAudioFilter::processed_frames() { return state_.enter()->processed_frames; }

MediaResult<void> NoiseCancellingAudioFilter::seek(uint64_t position) {
  // Holding the lock keeps the source from moving in the middle of a read.
  auto s = state_.enter();
  return source_.seek(position);
}

ReadResult NoiseCancellingAudioFilter::pass_through(size_t channels, std::span<float> buffer) {
  return source_.read(kNoiseCancellingPassFrames, channels, buffer);
}

// An empty result has two meanings: no model yet, or nothing more from the source. The caller
// tells them apart by whether frame_state exists afterwards.
ReadResult NoiseCancellingAudioFilter::read_recurrent(Recurrent& r, std::span<float> buffer, float strength,
                                                      bool wait) {
  if (!r.frame_state) {
    auto model = model_copy(*r.handle.slot, r.handle.model_path, wait);
    if (!model) {
      // The slot is asked again on each read while there is no model, so the flag limits the error
      // to one log line per filter.
      if (!r.reported) {
        if (auto error = r.handle.slot->error()) {
          log::error(kNoiseTarget, "Noise cancelling model {} is not available, passing audio through: {}",
                     r.handle.model_path.string(), *error);
          r.reported = true;
        }
      }
      return std::nullopt;  // not ready: the caller passes audio through
    }
    r.frame_state = std::make_unique<SuppressorFrameState>(std::move(*model));
  }
  // Checked before the source is read, so a buffer that is too small costs no input.
  if (buffer.size() < kSuppressorFrame)
    return sample::media_fail(fmt::format("Buffer is too small. Requested {} samples, but buffer only has size {}",
                                          kSuppressorFrame, buffer.size()));
  auto got = source_.read(kSuppressorFrame, 1, r.input_block);
  if (!got || !*got) return got;
  const size_t n = (*got)->frames;
  // The suppressor takes whole blocks, so a short read is filled up with silence. The full block
  // is written to the buffer, but the returned frame count stays that of the source.
  std::fill(r.input_block.begin() + long(n), r.input_block.end(), 0.0f);
  // The suppressor gets samples on a 16-bit scale: 0.5 goes in as 16383.5, and the output is
  // divided back down.
  for (size_t i = 0; i < kSuppressorFrame; ++i) r.scaled_block[i] = r.input_block[i] * 32767.0f;
  (void)suppress_frame(*r.frame_state, r.scaled_block, r.output_block);
  for (size_t i = 0; i < kSuppressorFrame; ++i) buffer[i] = r.output_block[i] / 32767.0f;
  // The unprocessed share comes from the block before this one. With strength 0.75, an output of
  // 0.4 and a previous input of 0.2, the result is 0.3 + 0.05 = 0.35. From 0.99 upwards the mix is
  // skipped.
  if (0.99f > strength)
    for (size_t i = 0; i < kSuppressorFrame; ++i)
      buffer[i] = buffer[i] * strength + r.previous_input[i] * (1.0f - strength);
  // Must follow the mix, which would otherwise use the current block.
  r.previous_input = r.input_block;
  return got;
}

ReadResult NoiseCancellingAudioFilter::read_deepfilternet(DeepFilterNet& d, std::span<float> buffer, float strength,
                                                          bool wait) {
  if (!d.runner) {
    auto runner = model_copy(*d.handle.slot, d.handle.model_path, wait);
    if (!runner) {
      if (!d.reported) {
        if (auto error = d.handle.slot->error()) {
          log::error(kNoiseTarget, "Noise cancelling model {} is not available, passing audio through: {}",
                     d.handle.model_path.string(), *error);
          d.reported = true;
        }
      }
      return std::nullopt;  // not ready: the caller passes audio through
    }
    d.runner = std::move(*runner);
  }
  if (buffer.size() < kSuppressorFrame)
    return sample::media_fail(fmt::format("Buffer is too small. Requested {} samples, but buffer only has size {}",
                                          kSuppressorFrame, buffer.size()));
  auto got = source_.read(kSuppressorFrame, 1, std::span(d.input_block));
  if (!got || !*got) return got;
  const size_t n = (*got)->frames;
  std::fill(d.input_block.begin() + long(n), d.input_block.end(), 0.0f);
  auto lsnr = process_frame(*d.runner, std::span(d.input_block).first(kSuppressorFrame), d.enhanced);
  // On failure the buffer and previous_block are left as they were, though the source has already
  // advanced.
  if (!lsnr) return std::unexpected(lsnr.error());
  std::copy(d.enhanced.begin(), d.enhanced.end(), buffer.begin());
  if (strength < 0.99f)
    for (size_t i = 0; i < kSuppressorFrame; ++i)
      buffer[i] = d.previous_block[i] * (1.0f - strength) + buffer[i] * strength;
  d.previous_block = d.input_block;
  return got;
}

ReadResult NoiseCancellingAudioFilter::read(size_t channels, std::span<float> buffer) {
  // The lock is held for the whole read, including the source call and a wait for the model, so
  // setters and seek block until it ends.
  auto guard = state_.enter();
  State& s = *guard;
  if (s.strength < 0.5f) return pass_through(channels, buffer);
  if (channels != 1) {
    log::warn(kNoiseTarget, "NoiseCancellingAudioFilter only supports mono audio, skipping noise cancelling");
    return pass_through(channels, buffer);
  }
  if (s.model == NoiseCancellingModel::DeepFilterNet) {
    const bool ready = s.deepfilternet.runner.has_value();
    auto got = read_deepfilternet(s.deepfilternet, buffer, s.strength, s.wait_for_model);
    // Without a runner the empty result meant not ready, and the source has not been touched, so
    // passing through loses nothing. With a runner, an empty result or an error is returned as it
    // is.
    if (!ready && !s.deepfilternet.runner) return pass_through(channels, buffer);
    if (got && *got) s.processed_frames += (*got)->frames;
    return got;
  }
  const bool ready = s.recurrent.frame_state != nullptr;
  auto got = read_recurrent(s.recurrent, buffer, s.strength, s.wait_for_model);
  if (!ready && !s.recurrent.frame_state) return pass_through(channels, buffer);
  if (got && *got) s.processed_frames += (*got)->frames;
  return got;
}

std::optional<std::chrono::nanoseconds> NoiseCancellingAudioFilter::warm_up_latency() {
  auto s = state_.enter();
  // Returning once the warm-up count is reached also keeps the subtraction below from going under
  // zero.
  if (s->strength < 0.5f || s->processed_frames > kNoiseCancellingWarmUp - 1) return std::nullopt;
  // Converts the remaining frames at 48 kHz and drops the fraction: 500 frames are 10.4 ms,
  // reported as 10 ms.
  const float ms = float(kNoiseCancellingWarmUp - s->processed_frames) / 48000.0f * 1000.0f;
  return std::chrono::milliseconds(int64_t(ms));
}

}  // namespace ostrel::audio_filters
