// The transcript the captioned media benchmarks give their microphone: over `length` seconds a
// word every 0.4 s (each 0.35 s long), in sentences of eight words taken from `words` in turn.
#pragma once

#include <array>
#include <string>

#include "ostrel/store/gen/types.hpp"

namespace ostrel::bench {

inline store::Transcription spoken_transcript(double length, const std::array<std::string, 8>& words) {
  store::Transcription transcription;
  for (int i = 0; double(i) * 0.4 + 0.35 < length; ++i) {
    if (i % 8 == 0) transcription.segments.emplace_back();
    transcription.segments.back().tokens.push_back({words[i % 8], double(i) * 0.4, double(i) * 0.4 + 0.35});
  }
  return transcription;
}

}  // namespace ostrel::bench
