#pragma once
// The two countdown clips, made by the program in memory (never read from disk): RIFF WAVE files
// of 32-bit IEEE float mono at 44,100 Hz carrying, beside "fmt " and "data", the chunks "fact",
// "PEAK", "LIST" and "id3 " that the reader skips. "Beep" is a soft 1.2 kHz tone of 4,872
// samples; "Sticks" two wooden clicks in 7,574 samples.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "ostrel/store/gen/types.hpp"

namespace ostrel::app::actors::sound_effect {

inline constexpr uint32_t kClipSampleRate = 44100;
inline constexpr size_t kBeepSamples = 4872;
inline constexpr size_t kSticksSamples = 7574;

// The WAVE file of a sound (built once, kept for the life of the process).
std::span<const uint8_t> countdown_clip(store::CountdownSound sound);

struct DecodedClip {
  std::vector<float> values;  // interleaved
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
};

// Reads a WAVE file of 32-bit IEEE float samples held in memory; every chunk but "fmt " and
// "data" is skipped. Errors name what is wrong ("missing data chunk", ...).
std::expected<DecodedClip, std::string> decode_float_wave(std::span<const uint8_t> file);

}  // namespace ostrel::app::actors::sound_effect
