/*
 * Turns a media file into one sample vector in a fixed order: measure, decode, scale, enhance. The
 * loudness pass reads the file on its own before the decoder opens, so the gain factor is known by
 * the time the samples are collected. Gain comes before enhancement, so the processor works on the
 * levelled signal. The whole recording is held in memory, and a stage that reports an error ends
 * the load with a TranscribeError and no partial result.
 */
#include "ostrel/transcribe/load_samples.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <variant>

#include "ostrel/decode/decoder.hpp"
#include "ostrel/log/log.hpp"

namespace ostrel::transcribe {

namespace {

constexpr std::string_view kLoadTarget = "ostrel_transcribe::shared::load";

// A float as its shortest text, with ".0" on whole numbers ("-10.0", "0.5", "-inf", "NaN").
std::string load_float_text(float value) {
  // NaN and the infinities are settled first: their text has neither '.' nor 'e', so they would
  // pick up ".0" below. An exponent form such as 1e-05 is left as it is.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string text = fmt::format("{}", value);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

// Builds the chain from the inside out, because context() wraps what is already there: for "outer"
// with causes "middle" and "inner" it starts with "inner", adds "middle", then "outer". With a
// single cause the loop body does not run.
TranscribeError transcribe_error_from(const sample::MediaError& error) {
  if (error.causes.empty()) return TranscribeError(error.message);
  TranscribeError out(error.causes.back());
  for (size_t i = error.causes.size() - 1; i-- > 0;) out = std::move(out).context(error.causes[i]);
  return std::move(out).context(error.message);
}

float loudness_gain(const std::optional<audio_stats::AudioStats>& stats) {
  // Without this test, silence at -inf would ask for an endless lift and get the full +30 dB, and
  // a NaN would pass through std::min and turn every sample into NaN.
  if (!stats || !std::isfinite(stats->overall_lufs_db)) return 1.0f;
  // Only the lift is limited. A loud file is brought down by as much as it needs: -10 LUFS gives
  // -6 dB, a factor of about 0.501.
  const float gain_db = std::min(kTargetLoudnessDb - stats->overall_lufs_db, kMaxGainDb);
  return std::pow(10.0f, gain_db / 20.0f);
}

std::string audio_stats_debug_text(const audio_stats::AudioStats& stats) {
  return fmt::format("AudioStats {{ overall_lufs_db: {}, max_peak: {}, max_lufs_db: {}, snr_db: {} }}",
                     load_float_text(stats.overall_lufs_db), load_float_text(stats.max_peak),
                     load_float_text(stats.max_lufs_db),
                     stats.snr_db ? "Some(" + load_float_text(*stats.snr_db) + ")" : std::string("None"));
}

webrtc_audio_processing::AudioProcessorConfig transcription_enhancement_config(uint32_t sample_rate) {
  webrtc_audio_processing::AudioProcessorConfig c;
  c.sample_rate = sample_rate;
  c.pre_amplifier = false;
  c.pre_amplifier_gain_factor = 1.0f;
  c.high_pass_filter = true;
  c.high_pass_full_band = false;
  c.echo_cancellation = true;
  c.echo_mobile_mode = false;
  c.noise_suppression = true;
  c.noise_suppression_level = webrtc_audio_processing::VoiceEnhancementLevel::VeryHigh;
  c.gain_controller1 = false;
  c.target_level_dbfs = -3;
  c.compression_gain_db = 9;
  c.gain_controller2 = true;
  c.input_volume_controller = false;
  c.headroom_db = 6.0f;
  c.max_gain_db = 50.0f;
  c.initial_gain_db = 0.0f;
  c.max_gain_change_db_per_second = 15.0f;
  c.max_output_noise_level_dbfs = -50.0f;
  c.fixed_gain_db = 0.0f;
  return c;
}

LoadResult<std::vector<float>> enhance_samples(webrtc_audio_processing::AudioProcessor& processor,
                                                std::span<const float> samples) {
  // At 16000 Hz a frame is 160 values, so 16001 samples make 100 full frames and a last one with n
  // = 1.
  const size_t frame = processor.sample_rate() / 100;
  std::vector<float> input(frame, 0.0f);
  std::vector<float> output(frame, 0.0f);
  std::vector<float> out;
  out.reserve(samples.size());
  for (size_t at = 0; at < samples.size(); at += frame) {
    const size_t n = std::min(frame, samples.size() - at);
    // Clearing matters for a short last frame, whose tail would otherwise still hold samples of
    // the frame before it.
    std::fill(input.begin(), input.end(), 0.0f);
    std::fill(output.begin(), output.end(), 0.0f);
    std::copy_n(samples.begin() + long(at), n, input.begin());
    auto done = webrtc_audio_processing::audio_processor_process(processor, input, output);
    if (!done) return std::unexpected(TranscribeError(done.error()));
    out.insert(out.end(), output.begin(), output.begin() + long(n));
  }
  return out;
}

LoadResult<std::vector<float>> load_transcription_samples(const LoadSamplesOptions& options) {
  log::info(kLoadTarget, "Loading samples for transcription from: {}", options.media_path.string());

  // Stays empty when no adjustment is asked for, which makes loudness_gain return 1.0.
  std::optional<audio_stats::AudioStats> stats;
  if (options.adjust_gain) {
    log::info(kLoadTarget, "Gathering audio stats for audio gain adjustment...");
    auto measured = audio_stats::compute_media_audio_stats(options.media_path, options.sample_rate);
    if (!measured) return std::unexpected(transcribe_error_from(measured.error()).context("Failed to calculate audio stats"));
    stats = *measured;
    log::info(kLoadTarget, "Audio stats: {}", audio_stats_debug_text(*stats));
  }

  decode::DecoderOptions decoder_options;
  decoder_options.path = options.media_path;
  decoder_options.streams = decode::DecodeStreams::Audio;
  decoder_options.backend = decode::DecoderBackend::Auto;
  decoder_options.audio_sample_rate = options.sample_rate;
  decoder_options.audio_channels = sample::AudioChannelLayout::mono();
  auto decoder = decode::open_decoder(std::move(decoder_options));
  if (!decoder) return std::unexpected(transcribe_error_from(decoder.error()).context("Failed to open decoder"));

  const float gain = loudness_gain(stats);

  log::info(kLoadTarget, "Decoding audio samples...");
  std::vector<float> samples;
  for (;;) {
    // There are two layers to unwrap: the outer one holds a decoding error, and an empty inner one
    // marks the end of the stream.
    auto item = (*decoder)->next_sample();
    if (!item) return std::unexpected(transcribe_error_from(item.error()));
    if (!*item) break;
    const auto* audio = std::get_if<sample::AudioSamplePtr>(&**item);
    if (!audio) break;
    const auto values = (*audio)->data();
    samples.insert(samples.end(), values.begin(), values.end());
  }
  // Lets go of the decoder before gain and enhancement, which need only the collected samples.
  decoder->reset();

  if (options.adjust_gain && gain != 1.0f) {
    log::info(kLoadTarget, "Applying gain ({:.2f}) to audio samples...", gain);
    for (float& s : samples) s *= gain;
  }

  if (options.enhance) {
    if (options.sample_rate != 16000)
      return std::unexpected(TranscribeError("Only 16kHz sample rate is supported when audio enhancement is enabled"));
    log::info(kLoadTarget, "Enhancing audio samples...");
    // Created even when no samples were decoded. It is local to this block, so it is destroyed
    // before the samples are returned.
    auto processor = webrtc_audio_processing::audio_processor_new(transcription_enhancement_config(options.sample_rate));
    if (!processor) return std::unexpected(TranscribeError(processor.error().message()));
    auto enhanced = enhance_samples(*processor, samples);
    if (!enhanced) return std::unexpected(enhanced.error());
    samples = std::move(*enhanced);
  }
  return samples;
}

}  // namespace ostrel::transcribe
