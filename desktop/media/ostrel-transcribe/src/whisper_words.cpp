// The pure steps of the whisper transcriber: the speech buffer, mapping token times back onto
// the file's timeline, special tokens, word forming and trimming.
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "ostrel/transcribe/whisper_transcriber.hpp"

namespace ostrel::transcribe {

namespace {

// Must equal the sample rate that the transcriber loads with, or the stretches would be cut at the
// wrong places.
constexpr double kWhisperSampleRate = 16000.0;

// Seconds x 16000 as a sample index: truncated, NaN and negatives give `nan_value` / 0, values
// beyond the range the largest index.
uint64_t whisper_sample_index(double value, uint64_t nan_value) {
  if (std::isnan(value)) return nan_value;
  if (value <= 0.0) return 0;
  // The literal rounds to 2^64 as a double, one past the largest index. Converting such a value to
  // uint64_t is undefined, so it is caught before the cast.
  if (value >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(value);
}

// One tick is a tenth of a millisecond: 15000 ticks are 1.5 s.
double whisper_ticks_to_seconds(int64_t ticks) { return static_cast<double>(ticks) / 10000.0; }

// The code point at the start of `s` (and its length), or -1 when it is not valid UTF-8.
std::pair<int32_t, size_t> whisper_first_code_point(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return {-1, 0};
  const unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  // A zero length means the text starts with a continuation byte (0x80 to 0xBF), which cannot
  // begin a code point.
  if (n == 0 || s.size() < n) return {-1, 0};
  // Strips the length bits from the lead byte, keeping 5, 4 or 3 bits for lengths 2, 3 and 4. For
  // C2 A0 this leaves 0x02, and the loop makes it 0xA0, a no-break space.
  int32_t cp = c & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {-1, 0};
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  return {cp, n};
}

// The code point that ends `s` (and its length), or -1.
std::pair<int32_t, size_t> whisper_last_code_point(std::string_view s) {
  for (size_t n = 1; n <= 4 && n <= s.size(); ++n) {
    const unsigned char c = static_cast<unsigned char>(s[s.size() - n]);
    if ((c & 0xC0) != 0x80) {
      auto [cp, len] = whisper_first_code_point(s.substr(s.size() - n));
      // The decoded length must reach exactly to the end. In "a" followed by a stray 0x80 the lead
      // byte is found at n = 2 but decodes with length 1, so the result is -1.
      return len == n ? std::pair{cp, n} : std::pair{-1, size_t{0}};
    }
  }
  return {-1, 0};
}

bool whisper_is_unicode_space(int32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace

// Joins the speech stretches and records where each one landed. With a file of at least 10 s,
// stretches 20000..30000 and 90000..100000 copy samples 32000..48000 and 144000..160000, and are
// retimed to 0..10000 and 10000..20000.
SpeechBuffer build_speech_buffer(std::span<const float> samples, std::vector<vad::SpeechSegment> original_vads) {
  SpeechBuffer out;
  const uint64_t n = samples.size();
  out.samples.reserve(samples.size());
  out.retimed_vads.reserve(original_vads.size());
  uint64_t offset = 0;
  for (const auto& segment : original_vads) {
    const uint64_t first = whisper_sample_index(whisper_ticks_to_seconds(segment.start) * kWhisperSampleRate, 0);
    const double end = std::min(whisper_ticks_to_seconds(segment.end) * kWhisperSampleRate, static_cast<double>(n));
    uint64_t last = whisper_sample_index(end, n);
    last = std::min(last, n);
    // A stretch that starts past the last sample becomes empty here instead of an inverted range.
    // It still gets an entry below, so both lists keep matching by index.
    const uint64_t begin = std::min(first, last);
    out.samples.insert(out.samples.end(), samples.begin() + static_cast<ptrdiff_t>(begin),
                       samples.begin() + static_cast<ptrdiff_t>(last));
    out.retimed_vads.push_back(vad::SpeechSegment{
        vad::tenths_of_ms(static_cast<double>(offset) / kWhisperSampleRate),
        vad::tenths_of_ms(static_cast<double>(offset + (last - begin)) / kWhisperSampleRate)});
    offset += last - begin;
  }
  out.original_vads = std::move(original_vads);
  return out;
}

// Shifts a token from buffer time to file time. With original 90000..100000 retimed to
// 10000..20000 the shift is 80000, so ticks 12000 and 13000 give 9.2 s and 9.3 s.
std::expected<std::pair<double, double>, TranscribeError> map_token_to_file(int64_t tick0, int64_t tick1,
                                                                            const SpeechBuffer& buffer) {
  const auto& retimed = buffer.retimed_vads;
  const auto& original = buffer.original_vads;
  if (retimed.size() != original.size()) {
    return std::unexpected(TranscribeError(fmt::format(
        "original_vads and retimed_vads must have the same length. original {} retimed {}", original.size(), retimed.size())));
  }
  for (size_t k = 0; k < retimed.size(); ++k) {
    // The end is exclusive, so a tick on the edge shared by two stretches belongs to the later
    // one. Both times take the shift of the stretch that holds tick0.
    if (retimed[k].start <= tick0 && tick0 < retimed[k].end) {
      const int64_t shift = original[k].start - retimed[k].start;
      return std::pair{whisper_ticks_to_seconds(tick0 + shift), whisper_ticks_to_seconds(tick1 + shift)};
    }
  }
  // At or past an edge: the nearest stretch, the earlier one on ties, and clamped into it.
  if (retimed.empty()) return std::unexpected(TranscribeError("retimed_time is not in any retimed_vad segment"));
  size_t best = 0;
  int64_t best_distance = std::numeric_limits<int64_t>::max();
  for (size_t k = 0; k < retimed.size(); ++k) {
    const int64_t distance = tick0 < retimed[k].start ? retimed[k].start - tick0 : tick0 - retimed[k].end;
    if (distance < best_distance) {
      best = k;
      best_distance = distance;
    }
  }
  const int64_t shift = original[best].start - retimed[best].start;
  const double lo = whisper_ticks_to_seconds(original[best].start), hi = whisper_ticks_to_seconds(original[best].end);
  double start = std::max(whisper_ticks_to_seconds(tick0 + shift), lo);
  const double end = std::min(whisper_ticks_to_seconds(tick1 + shift), hi);
  // A token wholly past the stretch collapses onto its end: with the stretch above, tick0 = 20500
  // shifts to 10.05 s, the end is clamped to 10.0 s, and both become 10.0 s.
  if (start > end) start = end;
  return std::pair{start, end};
}

bool is_whisper_special_token(std::string_view text) {
  return text.starts_with("[_TT") || text.starts_with("[_BEG_]") || text.starts_with("[_END_]");
}

std::vector<TranscriptionToken> merge_tokens_into_words(std::span<const TranscriptionToken> tokens) {
  std::vector<TranscriptionToken> words;
  for (const auto& token : tokens) {
    if ((!token.text.empty() && token.text.front() == ' ') || words.empty()) {
      words.push_back(token);
      continue;
    }
    auto& last = words.back();
    // A continuation starting more than 0.5 s after the word's end is left out, and the end stays
    // put: after a word ending at 1.0, a piece at 1.6 is skipped.
    if (token.start - last.end > 0.5) continue;
    last.text += token.text;
    last.end = token.end;
  }
  return words;
}

std::string trim_unicode_whitespace(std::string_view text) {
  while (true) {
    auto [cp, len] = whisper_first_code_point(text);
    // Invalid UTF-8 and an empty text both give -1, which ends the loop. Whole code points are
    // removed, so a multi-byte space is never cut in half.
    if (cp < 0 || !whisper_is_unicode_space(cp)) break;
    text.remove_prefix(len);
  }
  while (true) {
    auto [cp, len] = whisper_last_code_point(text);
    if (cp < 0 || !whisper_is_unicode_space(cp)) break;
    text.remove_suffix(len);
  }
  return std::string(text);
}

}  // namespace ostrel::transcribe
