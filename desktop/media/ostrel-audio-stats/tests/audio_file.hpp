#pragma once
// Mono float WAV files of generated signals for the audio tests (written by the media
// library's own encoder, so the decoder reads back exactly the values written).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "../../ostrel-encode/tests/synthetic.hpp"
#include "ostrel/encode/encoder.hpp"

namespace ostrel::media_test {

inline void write_wav(const std::filesystem::path& path, const std::vector<float>& values, uint32_t rate,
                      uint32_t channels = 1) {
  encode::EncoderOptions options;
  options.path = path;
  options.audio = encode::AudioCodec::Wav;
  auto enc = encode::create_encoder(options);
  ASSERT_TRUE(enc.has_value()) << enc.error().chain();
  const size_t chunk = size_t(1024) * channels;
  for (size_t at = 0; at < values.size(); at += chunk) {
    std::vector<float> part(values.begin() + long(at), values.begin() + long(std::min(values.size(), at + chunk)));
    const auto frame = int64_t(at / channels);
    auto s = std::make_shared<sample::OwnedAudioSample>(std::move(part), time::Time{frame, int32_t(rate)}, channels,
                                                        rate);
    auto w = (*enc)->write_audio_sample(s);
    ASSERT_TRUE(w.has_value()) << w.error().chain();
  }
  auto f = (*enc)->finish();
  ASSERT_TRUE(f.has_value()) << f.error().chain();
}

// A mono float WAV file with a header and an empty data chunk (the encoder writes no file
// without samples).
inline void write_empty_float_wav(const std::filesystem::path& path, uint32_t rate) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  auto u32 = [&](uint32_t v) { std::fwrite(&v, 4, 1, f); };
  auto u16 = [&](uint16_t v) { std::fwrite(&v, 2, 1, f); };
  std::fwrite("RIFF", 1, 4, f);
  u32(36);
  std::fwrite("WAVEfmt ", 1, 8, f);
  u32(16);
  u16(3);  // IEEE float
  u16(1);
  u32(rate);
  u32(rate * 4);
  u16(4);
  u16(32);
  std::fwrite("data", 1, 4, f);
  u32(0);
  std::fclose(f);
}

// `frames` values of `f(i)`.
inline std::vector<float> signal(size_t frames, const std::function<float(size_t)>& f) {
  std::vector<float> v(frames);
  for (size_t i = 0; i < frames; ++i) v[i] = f(i);
  return v;
}

inline std::function<float(size_t)> sine(float amplitude, float hz, uint32_t rate) {
  return [=](size_t i) { return amplitude * float(std::sin(2.0 * M_PI * hz * double(i) / double(rate))); };
}

// The strongest frequency of a tone between 100 and 1000 Hz (1 Hz steps, Goertzel), robust to
// the phase jumps of tempo splices.
inline double tone_frequency(const std::vector<float>& v, uint32_t rate) {
  double best = 0, best_power = -1;
  for (int hz = 100; hz <= 1000; ++hz) {
    const double coeff = 2 * std::cos(2 * M_PI * hz / rate);
    double s1 = 0, s2 = 0;
    for (float x : v) {
      const double s0 = x + coeff * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    if (power > best_power) {
      best_power = power;
      best = hz;
    }
  }
  return best;
}

inline double rms(const std::vector<float>& v) {
  double s = 0;
  for (float x : v) s += double(x) * x;
  return v.empty() ? 0 : std::sqrt(s / double(v.size()));
}

}  // namespace ostrel::media_test
