/*
 * Turns a media file's audio into fixed-size chunks, with loudness correction and noise
 * suppression on the way when statistics are given. player_audio_decoder_new opens the file and
 * sets up the processor; next_chunk then pulls samples through two queues, input_ for what still
 * has to be processed and output_ for what is ready to hand out. Two are needed because processing
 * takes 480 samples at a time while a chunk holds 1024. When the file decoder is moved to another
 * position, reset has to follow, or samples from the old place would be played before the new
 * ones.
 */
#include "service/services/player/audio_decoder.hpp"

#include <algorithm>

#include "ostrel/log/log.hpp"

namespace ostrel::service::player {
namespace {

namespace wap = webrtc_audio_processing;

std::string pa_optional_text(const std::optional<double>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

std::string pa_layout_text(const sample::AudioChannelLayout& layout) {
  using K = sample::AudioChannelLayout::Kind;
  if (layout.kind == K::Mono) return "Mono";
  if (layout.kind == K::Stereo) return "Stereo";
  return fmt::format("Custom({})", layout.custom_count);
}

}  // namespace

// A medium at -30 LUFS gets 12 dB of gain; with an SNR of 30 its noise ends up at -30 + 12 - 30 =
// -48, which picks High. At -70 LUFS the gain would be 52 and is held at 40. Without an SNR the
// suppression stays off and only the gain applies.
PlayerAudioSettings player_audio_settings(const store::MediaAudioStats& stats) {
  PlayerAudioSettings s;
  const float lufs = float(stats.overall_lufs_db);
  s.gain_db = std::min(std::max(-18.0F - lufs, -40.0F), 40.0F);
  if (stats.snr_db) {
    const double noise = stats.overall_lufs_db + double(s.gain_db) - *stats.snr_db;
    s.noise_level_db = noise;
    s.noise_suppression = true;
    if (noise > -40) {
      s.level = wap::VoiceEnhancementLevel::VeryHigh;
    } else if (noise > -50) {
      s.level = wap::VoiceEnhancementLevel::High;
    } else if (noise > -55) {
      s.level = wap::VoiceEnhancementLevel::Moderate;
    } else if (noise > -60) {
      s.level = wap::VoiceEnhancementLevel::Low;
    } else {
      // The noise level stays set here, so the log still shows why suppression is off.
      s.noise_suppression = false;
    }
  }
  return s;
}

// Just the suppression switch, its level and the fixed gain depend on the medium; the other values
// are the same for every file.
wap::AudioProcessorConfig player_audio_processor_config(const PlayerAudioSettings& settings) {
  wap::AudioProcessorConfig c;
  c.sample_rate = kPlayerSampleRate;
  c.pre_amplifier = false;
  c.pre_amplifier_gain_factor = 1.0F;
  c.high_pass_filter = true;
  c.high_pass_full_band = false;
  c.echo_cancellation = true;
  c.echo_mobile_mode = false;
  c.noise_suppression = settings.noise_suppression;
  c.noise_suppression_level = settings.level;
  c.gain_controller1 = false;
  c.target_level_dbfs = -3;
  c.compression_gain_db = 9;
  c.gain_controller2 = true;
  c.input_volume_controller = false;
  c.headroom_db = 6;
  c.max_gain_db = 50;
  c.initial_gain_db = 0;
  c.max_gain_change_db_per_second = 15;
  c.max_output_noise_level_dbfs = -60;
  c.fixed_gain_db = settings.gain_db;
  return c;
}

PlayerAudioDecoder::PlayerAudioDecoder(decode::DecoderPtr decoder, std::optional<wap::AudioProcessor> processor)
    : decoder_(std::move(decoder)), processor_(std::move(processor)) {}

// Moves neither the file decoder nor the processor: the caller positions the file itself through
// file_decoder().
void PlayerAudioDecoder::reset(int64_t position) {
  input_.clear();
  output_.clear();
  end_of_stream_ = false;
  set_next_position(position);
}

std::shared_ptr<const PlayerAudioChunk> PlayerAudioDecoder::hand_out() {
  std::vector<float> samples(kChunkSamples, 0.0F);
  const size_t n = std::min(kChunkSamples, output_.size());
  std::copy_n(output_.begin(), n, samples.begin());
  output_.erase(output_.begin(), output_.begin() + std::ptrdiff_t(n));
  auto chunk = std::make_shared<const PlayerAudioChunk>(std::move(samples), next_);
  // Adds a sample count, so the timescale must already be 48000: reset or set_next_position has to
  // run before the first chunk. A padded last chunk also advances by the full 1024.
  next_.value += int64_t(kChunkSamples);
  return chunk;
}

sample::MediaResult<std::optional<std::shared_ptr<const PlayerAudioChunk>>> PlayerAudioDecoder::next_chunk() {
  using Out = sample::MediaResult<std::optional<std::shared_ptr<const PlayerAudioChunk>>>;
  for (;;) {
    if (output_.size() >= kChunkSamples) return Out(hand_out());
    // Three frames give 1440 samples, so one chunk goes out and 416 stay in output_ for the next
    // call. A frame shorter than 480 is taken only at the end of the stream, since zeros put in
    // earlier would be heard as a gap.
    while (!input_.empty() && (input_.size() >= kProcessorFrame || end_of_stream_)) {
      std::array<float, kProcessorFrame> frame{};
      const size_t n = std::min(kProcessorFrame, input_.size());
      std::copy_n(input_.begin(), n, frame.begin());
      input_.erase(input_.begin(), input_.begin() + std::ptrdiff_t(n));
      if (processor_) {
        std::array<float, kProcessorFrame> processed{};
        auto done = wap::audio_processor_process(*processor_, frame, processed);
        if (!done) return std::unexpected(sample::MediaError{done.error(), {}, 0});
        frame = processed;
      }
      output_.insert(output_.end(), frame.begin(), frame.end());
      if (output_.size() >= kChunkSamples) return Out(hand_out());
    }
    // Reached with input_ empty, so this is the last remainder. The next call finds both queues
    // empty and gives nothing, without asking the decoder again.
    if (end_of_stream_ && !output_.empty()) return Out(hand_out());
    if (end_of_stream_) return Out(std::nullopt);
    for (;;) {
      auto next = decoder_->next_sample();
      if (!next) return std::unexpected(next.error());
      if (!*next) {
        end_of_stream_ = true;
        break;
      }
      const auto* audio = std::get_if<sample::AudioSamplePtr>(&**next);
      if (!audio) continue;  // a video sample: released
      const auto& a = **audio;
      // Chunk times and the 10 ms processor frame both assume 48 kHz, so another rate is an error
      // rather than played at the wrong speed.
      if (a.sample_rate() != kPlayerSampleRate) {
        return std::unexpected(sample::MediaError{fmt::format("Unsupported sample rate: {}", a.sample_rate()), {}, 0});
      }
      if (a.channels().kind != sample::AudioChannelLayout::Kind::Mono) {
        return std::unexpected(
            sample::MediaError{"Unsupported channel layout: " + pa_layout_text(a.channels()), {}, 0});
      }
      const auto data = a.data();
      input_.insert(input_.end(), data.begin(), data.end());
      break;
    }
  }
}

sample::MediaResult<PlayerAudioDecoder> player_audio_decoder_new(const std::filesystem::path& path,
                                                                 const std::optional<store::MediaAudioStats>& stats) {
  decode::DecoderOptions options;
  options.path = path;
  options.audio_sample_rate = kPlayerSampleRate;
  options.audio_channels = sample::AudioChannelLayout::mono();
  options.backend = decode::DecoderBackend::Auto;
  options.streams = decode::DecodeStreams::Audio;
  auto decoder = decode::open_decoder(std::move(options));
  if (!decoder) return std::unexpected(decoder.error());
  std::optional<wap::AudioProcessor> processor;
  // Without statistics there is no processor and next_chunk passes the samples on unchanged.
  if (stats) {
    const PlayerAudioSettings s = player_audio_settings(*stats);
    log::info(kAudioDecoderTarget,
              "Audio enhancement: original_lufs_db={}, gain_db={}, snr_db={}, noise_level_db={}, "
              "noise_suppression_enabled={}, noise_suppression_level={} for {}",
              stats->overall_lufs_db, s.gain_db, pa_optional_text(stats->snr_db), pa_optional_text(s.noise_level_db),
              s.noise_suppression, wap::voice_enhancement_level_name(s.level), path.string());
    auto made = wap::audio_processor_new(player_audio_processor_config(s));
    if (!made) return std::unexpected(sample::MediaError{made.error().message(), {}, 0});
    processor.emplace(std::move(*made));
  }
  return PlayerAudioDecoder(std::move(*decoder), std::move(processor));
}

}  // namespace ostrel::service::player
