#pragma once
// The Parakeet speech model: three ONNX Runtime sessions (the preprocessor that turns a waveform
// into features, the encoder that turns features into 80 ms frames, and the decoder-joint model
// that scores the next token from one frame, the previous token and a recurrent state) and the
// vocabulary of token texts with the id of the blank token "<blk>".
//
//   auto model = parakeet_model_load({decoder, {encoder_p1, encoder_p2}, nemo, vocab});
//   auto result = parakeet_transcribe_samples(*model, samples);  // see inference.hpp
//
// The encoder arrives as part files: their bytes joined in list order are one model, which is
// handed to the runtime from memory.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/transcribe/transcriber.hpp"

namespace ostrel::transcribe::parakeet {

// The error of loading and running the model.
struct ParakeetError {
  enum class Kind { Ort, Io, Shape, InputNotFound, OutputNotFound, TensorShape };
  Kind kind = Kind::Ort;
  // Ort: the runtime's error code.
  int32_t code = 0;
  // Io: what kind of failure ("not found", "permission denied", "invalid data", "other").
  std::string io_kind;
  // Ort, Io, Shape: the carried error's message. InputNotFound, OutputNotFound, TensorShape: the
  // name of the input or output.
  std::string detail;

  static ParakeetError ort(int32_t code, std::string message) { return {Kind::Ort, code, {}, std::move(message)}; }
  static ParakeetError io(std::string kind, std::string message) {
    return {Kind::Io, 0, std::move(kind), std::move(message)};
  }
  static ParakeetError shape(std::string message) { return {Kind::Shape, 0, {}, std::move(message)}; }
  static ParakeetError input_not_found(std::string name) { return {Kind::InputNotFound, 0, {}, std::move(name)}; }
  static ParakeetError output_not_found(std::string name) { return {Kind::OutputNotFound, 0, {}, std::move(name)}; }
  static ParakeetError tensor_shape(std::string name) { return {Kind::TensorShape, 0, {}, std::move(name)}; }

  // "ORT error", "I/O error", "Array shape error", "Model input not found: {name}",
  // "Model output not found: {name}", "Failed to get tensor shape for input: {name}".
  std::string message() const;
  // The carried error of Ort, Io and Shape; nothing for the others.
  std::optional<std::string> cause() const;
  // The variant and its payload: "Ort { code: 2, message: \"...\" }", "OutputNotFound(\"outputs\")".
  std::string debug_text() const;
  // The display text over its cause, as a transcription error.
  TranscribeError to_transcribe_error() const;

  friend bool operator==(const ParakeetError&, const ParakeetError&) = default;
};

template <class T>
using ParakeetResult = std::expected<T, ParakeetError>;

struct ParakeetModelPaths {
  std::filesystem::path parakeet_model_decoder_path;
  std::vector<std::filesystem::path> parakeet_model_encoder_part_paths;
  std::filesystem::path parakeet_model_nemo_path;
  std::filesystem::path parakeet_model_vocab_path;
};

// The text of each token id (word-start markers turned into spaces; ids the file does not name
// are empty) and the id of "<blk>".
struct Vocabulary {
  std::vector<std::string> vocab;
  int32_t blank_idx = 0;
};

// Token ids at or above this are refused: the table holds one entry per id up to the largest.
inline constexpr uint64_t kMaxVocabularyId = 1'000'000;

// Lines "text id" (split at spaces; more fields ignored; a line of fewer fields or whose id is not
// an unsigned decimal number skipped; CR before LF dropped). The last "<blk>" is the blank; a
// later line for the same id replaces the earlier text. Io "invalid data" when the text is not
// UTF-8, when no "<blk>" is present ("Missing <blk> token in vocabulary") or when an id exceeds
// the limit.
ParakeetResult<Vocabulary> parse_vocabulary(std::string_view text);

// The engine's description of one session input or output.
struct TensorDescription {
  std::string name;
  bool is_tensor = false;
  int32_t element_type = 0;  // ONNXTensorElementDataType
  std::vector<int64_t> dimensions;  // -1 for a symbolic dimension
  std::vector<std::string> dimension_symbols;
  // "Tensor { ty: Float32, dimensions: [1, -1], dimension_symbols: [\"\", \"time\"] }", or the
  // kind of a non-tensor value ("Sequence", "Map", ...).
  std::string type_text() const;
};

// One inference session of the runtime with the descriptions of its inputs and outputs in model
// order. Its internals are private to the component.
class ParakeetSession;
struct ParakeetSessionDeleter {
  void operator()(ParakeetSession* session) const;
};
using ParakeetSessionPtr = std::unique_ptr<ParakeetSession, ParakeetSessionDeleter>;

const std::vector<TensorDescription>& parakeet_session_inputs(const ParakeetSession& session);
const std::vector<TensorDescription>& parakeet_session_outputs(const ParakeetSession& session);

class ParakeetModel {
 public:
  ParakeetModel(ParakeetSessionPtr encoder, ParakeetSessionPtr decoder_joint, ParakeetSessionPtr preprocessor,
                Vocabulary vocabulary);
  ParakeetModel(ParakeetModel&& other) noexcept;
  ParakeetModel& operator=(ParakeetModel&& other) noexcept;
  ParakeetModel(const ParakeetModel&) = delete;
  ParakeetModel& operator=(const ParakeetModel&) = delete;
  // Logs "Dropping ParakeetModel with {} vocab tokens" and releases the sessions.
  ~ParakeetModel();

  ParakeetSessionPtr encoder;
  ParakeetSessionPtr decoder_joint;
  ParakeetSessionPtr preprocessor;
  std::vector<std::string> vocab;
  uint64_t vocab_size = 0;
  int32_t blank_idx = 0;

 private:
  void release();
};

// A session from a model file (graph optimisations all on, the CPU provider without its memory
// arena, parallel execution); its inputs are logged at debug level. Ort when the runtime refuses
// the file.
ParakeetResult<ParakeetSessionPtr> parakeet_session_from_file(const std::filesystem::path& path);
// The same from a model held in memory.
ParakeetResult<ParakeetSessionPtr> parakeet_session_from_bytes(const std::vector<char>& bytes);

// The encoder parts joined in list order into one buffer whose capacity is their summed size.
ParakeetResult<std::vector<char>> join_model_parts(const std::vector<std::filesystem::path>& parts);

ParakeetResult<ParakeetModel> parakeet_model_load(ParakeetModelPaths paths);

}  // namespace ostrel::transcribe::parakeet
