/*
 * Turns per-window speech probabilities into time segments, independent of which model supplies
 * them, and converts seconds to the integer units the segments use.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>

#include "ostrel/vad/silero.hpp"

namespace ostrel::vad {

int64_t tenths_of_ms(double seconds) {
  const double v = std::round(seconds * 10000.0);
  if (std::isnan(v)) return 0;
  // The literal rounds to 2^63 as a double, so >= also catches the first value the cast could not
  // hold.
  if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return int64_t(v);
}

std::expected<SpeechDetection, VadError> detect_speech(SpeechModel& model, float threshold,
                                                       std::span<const float> samples) {
  SpeechDetection out;
  std::optional<std::pair<double, double>> open;
  size_t index = 0;
  for (size_t at = 0; at < samples.size(); at += kVadWindow, ++index) {
    std::array<float, kVadWindow> window{};
    const size_t n = std::min(kVadWindow, samples.size() - at);
    std::copy_n(samples.begin() + long(at), n, window.begin());
    auto p = model.run(window);
    // A failed window discards the segments found so far.
    if (!p) return std::unexpected(p.error());
    // Computed from the index, so rounding errors don't accumulate.
    const double t = double(index) * double(kVadWindow) / double(kVadSampleRate);
    // A probability equal to the threshold is not speech.
    if (*p > threshold) {
      if (!open) open.emplace(t, t);
      // Windows 2 to 4 give 0.06 to 0.15 s, stored as {600, 1500}.
      open->second = t + 0.03;
    } else if (open) {
      out.segments.push_back({tenths_of_ms(open->first), tenths_of_ms(open->second)});
      open.reset();
    }
  }
  // Closes speech still running when the samples end.
  if (open) out.segments.push_back({tenths_of_ms(open->first), tenths_of_ms(open->second)});
  out.duration = double(samples.size()) / double(kVadSampleRate);
  return out;
}

}  // namespace ostrel::vad
