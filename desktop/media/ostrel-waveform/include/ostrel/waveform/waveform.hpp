#pragma once
// The timeline waveform of a media file: for every 1/pps seconds of its audio (16 kHz mono), the
// lowest and highest value shaped by a cubic curve that enlarges quiet passages, as two bytes
// (0 = -1, 127 = silence, 255 = +1).
#include <cstdint>
#include <filesystem>
#include <vector>

#include "ostrel/sample/error.hpp"

namespace ostrel::waveform {

inline constexpr uint32_t kWaveformRate = 16000;

// Samples per point: 16000 / pps truncated (infinity: the largest count; negative or NaN: 0).
uint64_t bucket_size(float pps);
// The two bytes of a point from its lowest and highest value.
std::pair<uint8_t, uint8_t> point_bytes(float low, float high);

sample::MediaResult<std::vector<uint8_t>> compute_waveform(const std::filesystem::path& path, float pps,
                                                           bool normalize);

}  // namespace ostrel::waveform
