/*
 * Renders errors as text and checks bytes as UTF-8 in two ways. The strict path stops at the first
 * bad sequence and reports its offset; the lossy path substitutes U+FFFD and carries on. Both walk
 * the input with one scanner, which returns the length of the sequence at an offset, or 0 with the
 * reason in its two out parameters.
 */
#include <fmt/format.h>

#include "ostrel/whisper/error.hpp"
#include "ostrel/whisper/whisper.hpp"

namespace ostrel::whisper {

std::string WhisperError::debug() const {
  switch (kind) {
    case Kind::InitError: return "InitError";
    case Kind::SpectrogramNotInitialized: return "SpectrogramNotInitialized";
    case Kind::EncodeNotComplete: return "EncodeNotComplete";
    case Kind::DecodeNotComplete: return "DecodeNotComplete";
    case Kind::UnableToCalculateSpectrogram: return "UnableToCalculateSpectrogram";
    case Kind::UnableToCalculateEvaluation: return "UnableToCalculateEvaluation";
    case Kind::FailedToEncode: return "FailedToEncode";
    case Kind::FailedToDecode: return "FailedToDecode";
    case Kind::InvalidMelBands: return "InvalidMelBands";
    case Kind::InvalidThreadCount: return "InvalidThreadCount";
    case Kind::InvalidUtf8:
      // Doubled braces are fmt's escape for literal ones, so a bad byte at offset 5 prints as
      // InvalidUtf8 { error_len: Some(1), valid_up_to: 5 }.
      return fmt::format("InvalidUtf8 {{ error_len: {}, valid_up_to: {} }}",
                         error_len ? fmt::format("Some({})", *error_len) : std::string("None"), valid_up_to);
    case Kind::NullByteInString: return fmt::format("NullByteInString {{ idx: {} }}", idx);
    case Kind::NullPointer: return "NullPointer";
    case Kind::GenericError: return fmt::format("GenericError({})", code);
    case Kind::InvalidText: return "InvalidText";
    case Kind::FailedToCreateState: return "FailedToCreateState";
    case Kind::NoSamples: return "NoSamples";
    case Kind::InputOutputLengthMismatch:
      return fmt::format("InputOutputLengthMismatch {{ input_len: {}, output_len: {} }}", input_len, output_len);
    case Kind::HalfSampleMissing: return fmt::format("HalfSampleMissing({})", count);
  }
  return "GenericError";
}

namespace {

// Length of the valid UTF-8 sequence at `at`, 0 when invalid there; `truncated` when the bytes
// end inside an otherwise valid sequence.
size_t whisper_utf8_sequence(std::string_view s, size_t at, bool& truncated, size_t& invalid_len) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  truncated = false;
  invalid_len = 1;
  // Needs at < s.size(); both callers guarantee it through their loop condition.
  const unsigned char c = b(at);
  if (c < 0x80) return 1;
  size_t need = 0;
  // Bounds for the second byte only; later bytes take the full 0x80..0xBF range.
  unsigned char lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only encode values below 0x80, which must use
  // one byte.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c == 0xE0) {
    // A lower second byte would be an overlong form of a value below U+0800.
    need = 2, lo = 0xA0;
  } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
    need = 2;
  } else if (c == 0xED) {
    // Keeps out the surrogates U+D800..U+DFFF.
    need = 2, hi = 0x9F;
  } else if (c == 0xF0) {
    need = 3, lo = 0x90;
  } else if (c >= 0xF1 && c <= 0xF3) {
    need = 3;
  } else if (c == 0xF4) {
    // Caps the result at U+10FFFF.
    need = 3, hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (at + k >= s.size()) {
      truncated = true;
      return 0;
    }
    const unsigned char n = b(at + k);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (n < l || n > h) {
      // Counts the good bytes before the offending one, which may itself start a sequence: E2 82
      // 41 gives 2, so the lossy scan resumes at 41.
      invalid_len = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

std::expected<std::string, WhisperError> utf8_text(std::string_view bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    bool truncated = false;
    size_t invalid_len = 1;
    const size_t n = whisper_utf8_sequence(bytes, at, truncated, invalid_len);
    if (n == 0) {
      // An empty length marks input that ended mid-sequence, which more bytes could complete; `at`
      // equals the number of valid bytes before it.
      return std::unexpected(WhisperError::invalid_utf8(truncated ? std::nullopt : std::optional<size_t>(invalid_len), at));
    }
    at += n;
  }
  return std::string(bytes);
}

// Replaces every invalid sequence with U+FFFD.
std::string whisper_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t at = 0;
  while (at < bytes.size()) {
    bool truncated = false;
    size_t invalid_len = 1;
    const size_t n = whisper_utf8_sequence(bytes, at, truncated, invalid_len);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // A cut-off tail becomes a single U+FFFD and ends the loop.
      at += truncated ? bytes.size() - at : invalid_len;
      continue;
    }
    out.append(bytes.substr(at, n));
    at += n;
  }
  return out;
}

}  // namespace ostrel::whisper
