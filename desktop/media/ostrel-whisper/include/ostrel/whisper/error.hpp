#pragma once
// The one error type of the whisper binding: every integer failure of the engine, and the
// binding's own checks of what it hands to the engine, become one `WhisperError`.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace ostrel::whisper {

struct WhisperError {
  enum class Kind {
    InitError,
    SpectrogramNotInitialized,
    EncodeNotComplete,
    DecodeNotComplete,
    UnableToCalculateSpectrogram,
    UnableToCalculateEvaluation,
    FailedToEncode,
    FailedToDecode,
    InvalidMelBands,
    InvalidThreadCount,
    InvalidUtf8,
    NullByteInString,
    NullPointer,
    GenericError,
    InvalidText,
    FailedToCreateState,
    NoSamples,
    InputOutputLengthMismatch,
    HalfSampleMissing,
  };

  Kind kind = Kind::InitError;
  // InvalidUtf8: length of the invalid sequence (none when the text ends inside a sequence)
  // and the number of valid bytes before it.
  std::optional<size_t> error_len;
  size_t valid_up_to = 0;
  // NullByteInString: byte index of the NUL.
  size_t idx = 0;
  // GenericError: the engine's code.
  int32_t code = 0;
  // InputOutputLengthMismatch.
  size_t input_len = 0;
  size_t output_len = 0;
  // HalfSampleMissing.
  size_t count = 0;

  static WhisperError of(Kind kind) { return WhisperError{.kind = kind}; }
  static WhisperError generic(int32_t code) { return WhisperError{.kind = Kind::GenericError, .code = code}; }
  static WhisperError null_byte(size_t idx) { return WhisperError{.kind = Kind::NullByteInString, .idx = idx}; }
  static WhisperError invalid_utf8(std::optional<size_t> error_len, size_t valid_up_to) {
    return WhisperError{.kind = Kind::InvalidUtf8, .error_len = error_len, .valid_up_to = valid_up_to};
  }

  // The variant's name, with a struct variant's fields in braces and a value variant's value in
  // parentheses: "InitError", "NullByteInString { idx: 3 }", "GenericError(-6)".
  std::string debug() const;

  friend bool operator==(const WhisperError&, const WhisperError&) = default;
};

}  // namespace ostrel::whisper
