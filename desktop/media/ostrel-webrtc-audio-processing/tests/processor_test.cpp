/*
 * Exercises the audio processor at three levels: the flat config record, the WebRTC settings
 * derived from it, and audio sent through the processor and the gain stage. Helpers synthesise
 * repeatable signals and push them through in 10 ms frames, 480 samples at 48 kHz, and results are
 * compared by RMS or peak rather than sample by sample. Both the processor and the gain stage
 * carry state from frame to frame, so frames must go in order and several checks ignore the start
 * of the output. Log captures are opened before the call whose messages they check.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "../src/gain_stage.hpp"
#include "../src/native.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/webrtc_audio_processing/processor.hpp"

namespace ostrel::webrtc_audio_processing {
namespace {

// Pins the record at 144 bytes, so an added field or padding that changes the size stops the build
// here.
static_assert(sizeof(ApmFlatConfig) == 36 * 4);

// Deterministic white noise in [-amplitude, amplitude].
struct Noise {
  // The fixed seed gives each new Noise the same sequence, so thresholds tuned on it hold from run
  // to run.
  uint32_t state = 12345;
  float next(float amplitude) {
    // Unsigned arithmetic wraps modulo 2^32, which the generator relies on.
    state = state * 1664525u + 1013904223u;
    // The upper 24 bits fit a float exactly. Dividing by 2^23 gives 0 up to just under 2, so 0
    // maps to -amplitude and 2^23 maps to 0.
    return amplitude * (float(state >> 8) / float(1u << 23) - 1.0f);
  }
};

// `from` skips the samples in which a stage is still settling. It must be below v.size(), since
// the mean is taken over v.size() - from samples.
double rms(const std::vector<float>& v, size_t from = 0) {
  double e = 0;
  for (size_t i = from; i < v.size(); ++i) e += double(v[i]) * v[i];
  return std::sqrt(e / double(v.size() - from));
}

// Runs `input` through the processor frame by frame.
std::vector<float> run(AudioProcessor& p, const std::vector<float>& input) {
  // Ten milliseconds of samples: 48000 / 100 = 480. A tail shorter than one frame is not processed
  // and stays zero in the output, so callers pass whole frames.
  const size_t frame = p.sample_rate() / 100;
  std::vector<float> out(input.size());
  for (size_t at = 0; at + frame <= input.size(); at += frame) {
    auto done = audio_processor_process(p, std::span(input).subspan(at, frame), std::span(out).subspan(at, frame));
    EXPECT_TRUE(done) << done.error();
  }
  return out;
}

std::vector<float> tone(double hz, float amplitude, size_t n, uint32_t rate = 48000) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = float(amplitude * std::sin(2 * M_PI * hz * double(i) / rate));
  return v;
}

// The levels' debug names, which the player's decoder logs among its voice-enhancement settings.
TEST(AudioProcessorConfig, VoiceEnhancementLevelsByName) {
  const std::vector<std::pair<VoiceEnhancementLevel, std::string_view>> rows = {
      {VoiceEnhancementLevel::Low, "Low"},
      {VoiceEnhancementLevel::Moderate, "Moderate"},
      {VoiceEnhancementLevel::High, "High"},
      {VoiceEnhancementLevel::VeryHigh, "VeryHigh"},
  };
  for (const auto& [level, name] : rows) EXPECT_EQ(voice_enhancement_level_name(level), name);
}

TEST(AudioProcessorConfig, FlatRecordAndNegativeGains) {
  // The two inputs, then the expected outcome: field36 is compared with the fixed digital gain of
  // the record, field33 with its adaptive initial gain.
  struct Row {
    float fixed_gain_db;
    float initial_gain_db;
    float pre_gain;
    float field36;
    float field33;
    size_t warnings;
  };
  // A fixed gain of -6 dB becomes an input factor of 10^(-6/20) = 0.50118 and leaves 0 in the
  // record. A negative initial gain is clamped to 0 with a warning but does not touch the factor.
  // NaN passes through unchanged and without a warning.
  const Row rows[] = {
      {-6.0f, 0.0f, 0.50118f, 0.0f, 0.0f, 1},
      {6.0f, 0.0f, 1.0f, 6.0f, 0.0f, 0},
      {0.0f, -3.0f, 1.0f, 0.0f, 0.0f, 1},
      {std::nanf(""), 2.0f, 1.0f, std::nanf(""), 2.0f, 0},
  };
  for (const Row& r : rows) {
    log::Capture capture;
    AudioProcessorConfig c;
    c.fixed_gain_db = r.fixed_gain_db;
    c.initial_gain_db = r.initial_gain_db;
    const FlatConfig flat = apm_flat_config(c);
    EXPECT_NEAR(flat.pre_process_gain_factor, r.pre_gain, 1e-4) << r.fixed_gain_db;
    // NaN compares unequal to itself, so EXPECT_EQ could not confirm it.
    if (std::isnan(r.field36))
      EXPECT_TRUE(std::isnan(flat.record.gain_controller2_fixed_digital_gain_db));
    else
      EXPECT_EQ(flat.record.gain_controller2_fixed_digital_gain_db, r.field36);
    EXPECT_EQ(flat.record.gain_controller2_adaptive_digital_initial_gain_db, r.field33);
    EXPECT_EQ(capture.count(log::Level::Warn, "AudioProcessor:"), r.warnings) << r.fixed_gain_db;
  }
  log::Capture capture;
  AudioProcessorConfig c;
  c.fixed_gain_db = -6.0f;
  (void)apm_flat_config(c);
  EXPECT_TRUE(capture.contains(log::Level::Warn,
                               "AudioProcessor: fixed_gain_db is negative (-6), setting pre_process_gain_factor to "
                               "0.5011872 and clamping gain to 0.0"));
  // The remaining checks pin the defaults an untouched config produces; changing a default has to
  // be matched here.
  const ApmFlatConfig& r = apm_flat_config(AudioProcessorConfig{}).record;
  EXPECT_EQ(r.pipeline_maximum_internal_processing_rate, 48000);
  EXPECT_EQ(r.gain_controller1_mode, 1);
  EXPECT_EQ(r.gain_controller1_enable_limiter, 1);
  EXPECT_EQ(r.gain_controller1_analog_startup_min_volume, 12);
  EXPECT_EQ(r.gain_controller1_analog_clipped_level_min, 70);
  EXPECT_EQ(r.gain_controller1_analog_clipped_level_step, 15);
  EXPECT_EQ(r.gain_controller1_analog_clipped_ratio_threshold, 0.9f);
  EXPECT_EQ(r.gain_controller1_analog_clipped_wait_frames, 300);
  EXPECT_EQ(r.gain_controller2_adaptive_digital_enabled, 1);
}

TEST(AudioProcessor, WebRtcSettingsFromTheRecord) {
  using NS = webrtc::NoiseSuppression;
  struct Row {
    int32_t level;
    NS::Level expected;
  };
  // Level 7 names none of the four levels and must fall back to moderate.
  const Row rows[] = {{0, NS::kLow}, {1, NS::kModerate}, {2, NS::kHigh}, {3, NS::kVeryHigh}, {7, NS::kModerate}};
  for (const Row& r : rows) {
    AudioProcessorConfig c;
    c.noise_suppression = true;
    c.high_pass_filter = true;
    // Echo cancellation is on for level 0 alone and gain control for level 2 alone, so the one
    // table sees both switches on and off.
    c.echo_cancellation = r.level == 0;
    c.gain_controller1 = r.level == 2;
    c.noise_suppression_level = VoiceEnhancementLevel(r.level);
    auto p = audio_processor_new(c);
    ASSERT_TRUE(p);
    webrtc::AudioProcessing* apm = apm_webrtc(p->handle());
    ASSERT_NE(apm, nullptr);
    EXPECT_EQ(apm->noise_suppression()->level(), r.expected) << r.level;
    EXPECT_TRUE(apm->noise_suppression()->is_enabled());
    EXPECT_TRUE(apm->high_pass_filter()->is_enabled());
    EXPECT_EQ(apm->echo_cancellation()->is_enabled(), r.level == 0);
    EXPECT_FALSE(apm->echo_control_mobile()->is_enabled());
    EXPECT_EQ(apm->gain_control()->is_enabled(), r.level == 2);
    EXPECT_EQ(apm->gain_control()->mode(), webrtc::GainControl::kAdaptiveDigital);
    // WebRTC takes the target as a positive distance below full scale, so 3 stands for -3 dBFS.
    EXPECT_EQ(apm->gain_control()->target_level_dbfs(), 3) << "-3 dBFS";
    EXPECT_EQ(apm->gain_control()->compression_gain_db(), 9);
  }
  // Null is accepted at both ends: creating from it yields null, and destroying it must do
  // nothing.
  EXPECT_EQ(apm_create(nullptr), nullptr);
  apm_destroy(nullptr);
}

TEST(AudioProcessor, FrameSizeChecks) {
  struct Row {
    uint32_t rate;
    size_t input;
    size_t output;
    const char* error;  // null: processed
  };
  // A short input is padded, a long one is refused, and the output length must match exactly. At
  // 50 Hz a frame is 50 / 100 = 0 samples in integer arithmetic, so empty buffers satisfy the
  // length rules and the expected error comes from the processing step.
  const Row rows[] = {
      {48000, 480, 480, nullptr},
      {16000, 160, 160, nullptr},
      {48000, 479, 480, nullptr},
      {48000, 481, 480, "Input length 481 exceeds maximum of 480 samples"},
      {48000, 480, 479, "Output buffer must be exactly 480 samples, got 479"},
      {16000, 160, 480, "Output buffer must be exactly 160 samples, got 480"},
      {50, 0, 0, "Audio processing failed: Invalid configuration: Input and output buffers cannot be empty"},
  };
  for (const Row& r : rows) {
    // Opened before the processor is built, because the initialisation message is logged during
    // construction.
    log::Capture capture;
    AudioProcessorConfig c;
    c.sample_rate = r.rate;
    auto p = audio_processor_new(c);
    ASSERT_TRUE(p);
    EXPECT_TRUE(capture.contains(log::Level::Info, "WebRTC Audio Processing initialized successfully"));
    std::vector<float> in(r.input, 0.25f), out(r.output);
    auto done = audio_processor_process(*p, in, out);
    if (r.error) {
      // Must be an assertion that stops the test, because error() on the next line is valid only
      // for a failed result.
      ASSERT_FALSE(done) << r.rate << " " << r.input << " " << r.output;
      EXPECT_EQ(done.error(), r.error);
    } else {
      EXPECT_TRUE(done) << done.error();
    }
  }
  log::Capture capture;
  auto p = audio_processor_new(AudioProcessorConfig{});
  ASSERT_TRUE(p);
  std::vector<float> in(479, 0.1f), out(480);
  ASSERT_TRUE(audio_processor_process(*p, in, out));
  EXPECT_TRUE(
      capture.contains(log::Level::Warn, "Input length 479 is less than required 480 samples, zero-padding applied"));
}

TEST(AudioProcessor, NegativeFixedGainScalesTheInput) {
  AudioProcessorConfig c;  // every stage off: WebRTC passes the frame through
  c.fixed_gain_db = -6.0f;
  auto p = audio_processor_new(c);
  ASSERT_TRUE(p);
  EXPECT_NEAR(p->pre_process_gain_factor(), 0.501f, 1e-3);
  const auto in = tone(1000, 0.5f, 4800);
  const auto out = run(*p, in);
  // Leaves the first 960 samples, two frames, out of both sides so that start-up does not count.
  EXPECT_NEAR(rms(out, 960) / rms(in, 960), 0.501, 0.01);
}

TEST(AudioProcessor, HighPassAndNoiseSuppressionWork) {
  {
    AudioProcessorConfig c;
    c.high_pass_filter = true;
    auto p = audio_processor_new(c);
    ASSERT_TRUE(p);
    const auto low = tone(20, 0.5f, 48000);
    // Measures the second half of the one-second tone, once the filter has settled. A ratio of 0.3
    // means at least about 10 dB of attenuation.
    EXPECT_LT(rms(run(*p, low), 24000), rms(low) * 0.3) << "a 20 Hz hum is filtered out";
  }
  {
    AudioProcessorConfig c;
    c.noise_suppression = true;
    c.noise_suppression_level = VoiceEnhancementLevel::VeryHigh;
    auto p = audio_processor_new(c);
    ASSERT_TRUE(p);
    Noise noise;
    // Three seconds of noise, of which the last is measured, giving the suppressor two seconds to
    // adapt to the noise.
    std::vector<float> hiss(48000 * 3);
    for (float& x : hiss) x = noise.next(0.05f);
    EXPECT_LT(rms(run(*p, hiss), 48000 * 2), rms(hiss) * 0.3) << "steady noise is suppressed";
  }
}

// Bursts of a tone (200 ms on, 200 ms off) over a faint hiss: speech-like levels for the stage.
std::vector<float> bursts(float amplitude, float hiss, size_t seconds) {
  Noise noise;
  std::vector<float> v(48000 * seconds);
  for (size_t i = 0; i < v.size(); ++i) {
    // 9600 samples are 200 ms at 48 kHz: samples 0 to 9599 carry the tone, 9600 to 19199 only the
    // hiss, and so on.
    const bool on = (i / 9600) % 2 == 0;
    v[i] = noise.next(hiss) + (on ? float(amplitude * std::sin(2 * M_PI * 300 * double(i) / 48000)) : 0.0f);
  }
  return v;
}

// Takes the signal by value and processes that copy in place, so the caller's input stays
// available for comparison. The stage keeps its gain afterwards, which the table test reads.
std::vector<float> stage_run(GainController2Stage& s, std::vector<float> v) {
  for (size_t at = 0; at + 480 <= v.size(); at += 480) s.process(std::span(v).subspan(at, 480));
  return v;
}

TEST(GainController2Stage, AdaptiveGainTable) {
  struct Row {
    float amplitude;  // tone peak
    float hiss;       // noise peak
    float max_gain_db;
    size_t seconds;
    float min_gain, max_gain;  // adaptive gain after the run, dB
  };
  // Uniform noise has an RMS of its peak divided by the square root of 3, about 1.7, so a hiss
  // peak of 0.00017 measures about 0.0001, or -80 dBFS. A tone peak of 0.01 is -40 dBFS, and 0.8
  // is about -2 dBFS.
  const Row rows[] = {
      // Peaks at -40 dBFS want 34 dB; the noise ceiling (-60 dBFS) allows 20 over a -80 dBFS hiss.
      {0.01f, 0.0001f * 1.7f, 50.0f, 4, 19.0f, 21.5f},
      // After one second the slew limit (15 dB/s) holds the gain at 15 dB or less.
      {0.01f, 0.0001f * 1.7f, 50.0f, 1, 0.0f, 15.01f},
      // The maximum gain caps it.
      {0.01f, 0.00001f, 10.0f, 4, 9.99f, 10.01f},
      // Loud speech (peaks above -6 dBFS) gets no gain.
      {0.8f, 0.0001f, 50.0f, 3, 0.0f, 0.01f},
  };
  for (const Row& r : rows) {
    AdaptiveGainSettings a;
    a.max_gain_db = r.max_gain_db;
    // With the fixed gain at 0 dB, the adaptive part is the only gain being set.
    GainController2Stage stage(0.0f, a);
    (void)stage_run(stage, bursts(r.amplitude, r.hiss, r.seconds));
    EXPECT_GE(stage.adaptive_gain_db(), r.min_gain) << r.amplitude << " " << r.seconds;
    EXPECT_LE(stage.adaptive_gain_db(), r.max_gain) << r.amplitude << " " << r.seconds;
  }
}

TEST(GainController2Stage, FixedGainAndLimiter) {
  AdaptiveGainSettings off;
  off.enabled = false;
  GainController2Stage fixed(6.0f, off);
  const auto in = tone(1000, 0.1f, 4800);
  const auto out = stage_run(fixed, in);
  // 6 dB is a factor of 10^(6/20) = 1.9953. The tone then peaks near 0.2, far below the limiter,
  // so the ratio shows the fixed gain alone.
  EXPECT_NEAR(rms(out) / rms(in), 1.9953, 0.001);

  // 20 dB is a factor of 10, which would lift the 0.5 peak to 5.0 without the limiter.
  GainController2Stage loud(20.0f, off);
  const auto clipped = stage_run(loud, tone(1000, 0.5f, 4800));
  float peak = 0;
  for (float x : clipped) peak = std::max(peak, std::abs(x));
  EXPECT_LE(peak, 0.99f);
  // The lower bound catches a limiter that turns the signal down much further than the ceiling
  // requires.
  EXPECT_GT(peak, 0.9f);
}

}  // namespace
}  // namespace ostrel::webrtc_audio_processing
