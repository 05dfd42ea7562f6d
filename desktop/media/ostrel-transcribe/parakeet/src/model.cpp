/*
 * Loads the speech model: three ONNX Runtime sessions and a vocabulary, gathered in one movable
 * ParakeetModel. Each session is built through one shared helper that applies the same options and
 * reads back the descriptions of inputs and outputs, which inference later uses to size the
 * decoder state. The encoder is joined in memory from several part files, while the other two
 * sessions are opened from a path. Runtime, file and format failures are turned into ParakeetError
 * values, which can also be rendered as text or converted for the wider transcription layer.
 */
#include <fmt/format.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <system_error>

#include "ort_session.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/transcribe/parakeet/model.hpp"

namespace ostrel::transcribe::parakeet {

namespace {

constexpr std::string_view kModelTarget = "ostrel_transcribe::parakeet::model";

// One environment for the process, as the runtime wants; it lives until the process ends.
ParakeetResult<OrtEnv*> parakeet_ort_env() {
  static std::mutex mutex;
  static OrtEnv* env = nullptr;
  // Held while the pointer is tested and set, so that two threads loading at once cannot create
  // two environments. While env is still null, a later call tries again.
  std::lock_guard lock(mutex);
  if (!env) {
    if (auto e = ort_failed(ort_api().CreateEnv(ORT_LOGGING_LEVEL_WARNING, "ostrel_parakeet", &env)))
      return std::unexpected(*e);
  }
  return env;
}

std::string io_kind_of(const std::error_code& ec) {
  // The codes are compared with portable std::errc conditions, so a platform's own error numbers
  // are matched as well.
  if (ec == std::errc::no_such_file_or_directory) return "not found";
  if (ec == std::errc::permission_denied) return "permission denied";
  if (ec == std::errc::is_a_directory) return "is a directory";
  return "other";
}

ParakeetError io_error(const std::filesystem::path& path, const std::error_code& ec) {
  return ParakeetError::io(io_kind_of(ec), fmt::format("{}: {}", path.string(), ec.message()));
}

std::string element_type_name(int32_t type) {
  switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return "Float32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return "Uint8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: return "Int8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16: return "Uint16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16: return "Int16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return "Int32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return "Int64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING: return "String";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return "Bool";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return "Float16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return "Float64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32: return "Uint32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64: return "Uint64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16: return "Bfloat16";
    // An unlisted type is shown by its number, for example Element(14).
    default: return fmt::format("Element({})", type);
  }
}

// The descriptions of a session's inputs (or outputs).
ParakeetResult<std::vector<TensorDescription>> describe_values(OrtSession* session, bool inputs) {
  const OrtApi& api = ort_api();
  OrtAllocator* allocator = nullptr;
  if (auto e = ort_failed(api.GetAllocatorWithDefaultOptions(&allocator))) return std::unexpected(*e);
  size_t count = 0;
  if (auto e = ort_failed(inputs ? api.SessionGetInputCount(session, &count) : api.SessionGetOutputCount(session, &count)))
    return std::unexpected(*e);
  std::vector<TensorDescription> out;
  for (size_t i = 0; i < count; ++i) {
    TensorDescription d;
    char* name = nullptr;
    if (auto e = ort_failed(inputs ? api.SessionGetInputName(session, i, allocator, &name)
                                   : api.SessionGetOutputName(session, i, allocator, &name)))
      return std::unexpected(*e);
    // The name is allocated by the runtime, so it is copied into the string first and then given
    // back to the same allocator.
    d.name = name;
    (void)ort_failed(api.AllocatorFree(allocator, name));
    OrtTypeInfo* info = nullptr;
    if (auto e = ort_failed(inputs ? api.SessionGetInputTypeInfo(session, i, &info)
                                   : api.SessionGetOutputTypeInfo(session, i, &info)))
      return std::unexpected(*e);
    ONNXType kind = ONNX_TYPE_UNKNOWN;
    // From here on errors are collected in e rather than returned at once, because info has to be
    // released on every path. Each further call runs only while e is empty.
    std::optional<ParakeetError> e = ort_failed(api.GetOnnxTypeFromTypeInfo(info, &kind));
    // For a value that is not a tensor this field keeps the ONNX kind, not an element type.
    // type_text() looks at is_tensor to know which of the two it holds.
    d.element_type = int32_t(kind);  // replaced below for a tensor
    if (!e && kind == ONNX_TYPE_TENSOR) {
      const OrtTensorTypeAndShapeInfo* t = nullptr;
      e = ort_failed(api.CastTypeInfoToTensorInfo(info, &t));
      size_t rank = 0;
      ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
      if (!e) e = ort_failed(api.GetTensorElementType(t, &type));
      if (!e) e = ort_failed(api.GetDimensionsCount(t, &rank));
      // The buffers must have the rank's size before the runtime fills them. If reading the rank
      // failed, it is still 0 and both stay empty.
      d.dimensions.resize(rank);
      std::vector<const char*> symbols(rank, nullptr);
      if (!e) e = ort_failed(api.GetDimensions(t, d.dimensions.data(), rank));
      if (!e) e = ort_failed(api.GetSymbolicDimensions(t, symbols.data(), rank));
      // The symbol pointers belong to info, so they are copied into strings before it is released.
      // A dimension without a symbol is stored as an empty string, which keeps the list as long as
      // the dimensions.
      for (const char* s : symbols) d.dimension_symbols.emplace_back(s ? s : "");
      d.is_tensor = true;
      d.element_type = int32_t(type);
    }
    // The tensor info t is a view into info and is not released by itself.
    api.ReleaseTypeInfo(info);
    if (e) return std::unexpected(*e);
    out.push_back(std::move(d));
  }
  return out;
}

// On success the caller owns the options and must release them; on failure they are released here.
ParakeetResult<OrtSessionOptions*> parakeet_session_options() {
  const OrtApi& api = ort_api();
  OrtSessionOptions* options = nullptr;
  if (auto e = ort_failed(api.CreateSessionOptions(&options))) return std::unexpected(*e);
  std::optional<ParakeetError> e = ort_failed(api.SetSessionGraphOptimizationLevel(options, ORT_ENABLE_ALL));
  if (!e) e = ort_failed(api.DisableCpuMemArena(options));
  if (!e) e = ort_failed(api.SetSessionExecutionMode(options, ORT_PARALLEL));
  if (e) {
    api.ReleaseSessionOptions(options);
    return std::unexpected(*e);
  }
  return options;
}

// A session made by `create` with the settings, and its descriptions.
template <class Create>
ParakeetResult<ParakeetSessionPtr> make_session(Create create) {
  auto env = parakeet_ort_env();
  if (!env) return std::unexpected(env.error());
  auto options = parakeet_session_options();
  if (!options) return std::unexpected(options.error());
  // Owned by the smart pointer before the session is created, so the early returns below delete
  // it.
  ParakeetSessionPtr s(new ParakeetSession);
  auto e = ort_failed(create(*env, *options, &s->session));
  // Released before the status is looked at, so that success and failure both free the options.
  // The runtime does not need them once the session has been created.
  ort_api().ReleaseSessionOptions(*options);
  if (e) return std::unexpected(*e);
  auto inputs = describe_values(s->session, true);
  if (!inputs) return std::unexpected(inputs.error());
  auto outputs = describe_values(s->session, false);
  if (!outputs) return std::unexpected(outputs.error());
  s->inputs = std::move(*inputs);
  s->outputs = std::move(*outputs);
  return s;
}

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool valid_utf8(std::string_view text) {
  size_t i = 0;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  while (i < n) {
    const unsigned c = s[i];
    size_t len = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Tested before the continuation bytes are read, so a sequence cut off by the end of the text
    // is rejected without reading past it.
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // A value must use its shortest form. C0 80 decodes to 0 in two bytes and fails the first
    // test, while E2 96 81 decodes to U+2581, is at least 0x800 and passes.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// Accepts decimal digits alone: an empty string, a sign or a space gives no value.
std::optional<uint64_t> parse_unsigned(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = uint64_t(c - '0');
    // Rejects a digit that would overflow before the multiplication happens. At v =
    // 1844674407370955161 a 5 still fits and gives UINT64_MAX, but for a 6 the bound drops to
    // 1844674407370955160 and the number is refused.
    if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

// Vocabulary entries carry the mark where a word begins, so "▁the" becomes " the" and joined
// tokens get their word gaps. Matching bytes is enough because the caller has checked the UTF-8:
// the lead byte E2 cannot occur inside another character.
std::string replace_word_marks(std::string_view text) {
  constexpr std::string_view mark = "\xE2\x96\x81";  // U+2581
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text.substr(i, mark.size()) == mark) {
      out += ' ';
      i += mark.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

}  // namespace

// The first three kinds give a general line and leave the detail to cause(). The others put the
// detail in the message itself, and cause() is empty for them.
std::string ParakeetError::message() const {
  switch (kind) {
    case Kind::Ort: return "ORT error";
    case Kind::Io: return "I/O error";
    case Kind::Shape: return "Array shape error";
    case Kind::InputNotFound: return "Model input not found: " + detail;
    case Kind::OutputNotFound: return "Model output not found: " + detail;
    case Kind::TensorShape: return "Failed to get tensor shape for input: " + detail;
  }
  return {};
}

std::optional<std::string> ParakeetError::cause() const {
  if (kind == Kind::Ort || kind == Kind::Io || kind == Kind::Shape) return detail;
  return std::nullopt;
}

std::string ParakeetError::debug_text() const {
  switch (kind) {
    // Doubled braces print as single ones, and {:?} quotes and escapes the detail, so line breaks
    // in it stay visible.
    case Kind::Ort: return fmt::format("Ort {{ code: {}, message: {:?} }}", code, detail);
    case Kind::Io: return fmt::format("Io {{ kind: {}, message: {:?} }}", io_kind, detail);
    case Kind::Shape: return fmt::format("Shape({:?})", detail);
    case Kind::InputNotFound: return fmt::format("InputNotFound({:?})", detail);
    case Kind::OutputNotFound: return fmt::format("OutputNotFound({:?})", detail);
    case Kind::TensorShape: return fmt::format("TensorShape({:?})", detail);
  }
  return {};
}

TranscribeError ParakeetError::to_transcribe_error() const {
  // The cause becomes the inner error and the message its context. Kinds without a cause already
  // name their detail in the message, so it does not appear twice.
  if (auto c = cause()) return TranscribeError(*c).context(message());
  return TranscribeError(message());
}

std::string TensorDescription::type_text() const {
  if (!is_tensor) {
    switch (element_type) {
      case ONNX_TYPE_SEQUENCE: return "Sequence";
      case ONNX_TYPE_MAP: return "Map";
      case ONNX_TYPE_OPAQUE: return "Opaque";
      case ONNX_TYPE_SPARSETENSOR: return "SparseTensor";
      case ONNX_TYPE_OPTIONAL: return "Optional";
      default: return "Unknown";
    }
  }
  // A tensor comes out like Tensor { ty: Float32, dimensions: [-1, 128], dimension_symbols:
  // ["batch", ""] }.
  std::string symbols;
  for (size_t i = 0; i < dimension_symbols.size(); ++i)
    symbols += fmt::format("{}{:?}", i ? ", " : "", dimension_symbols[i]);
  return fmt::format("Tensor {{ ty: {}, dimensions: [{}], dimension_symbols: [{}] }}", element_type_name(element_type),
                     fmt::join(dimensions, ", "), symbols);
}

// Needs the complete ParakeetSession type, so that its destructor runs on delete.
void ParakeetSessionDeleter::operator()(ParakeetSession* session) const { delete session; }

const std::vector<TensorDescription>& parakeet_session_inputs(const ParakeetSession& session) { return session.inputs; }
const std::vector<TensorDescription>& parakeet_session_outputs(const ParakeetSession& session) {
  return session.outputs;
}

// Reads lines of a token, a space and an id; "▁the 42" stores " the" at index 42. Lines without a
// space or with an unreadable id are skipped, and ids that no line names keep an empty string.
// When an id occurs twice the later line wins.
ParakeetResult<Vocabulary> parse_vocabulary(std::string_view text) {
  if (!valid_utf8(text)) return std::unexpected(ParakeetError::io("invalid data", "stream did not contain valid UTF-8"));
  std::vector<std::pair<std::string_view, uint64_t>> pairs;
  std::optional<uint64_t> largest;
  std::optional<uint64_t> blank;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? text.size() : end + 1;
    // Without this a file with CRLF line ends would have "\r" after each id, and the ids would not
    // parse.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    const std::string_view token = line.substr(0, space);
    std::string_view rest = line.substr(space + 1);
    const std::string_view id_text = rest.substr(0, rest.find(' '));
    const auto id = parse_unsigned(id_text);
    if (!id) continue;
    // The table is sized by the largest id, so one huge id would otherwise ask for a huge
    // allocation.
    if (*id >= kMaxVocabularyId)
      return std::unexpected(ParakeetError::io(
          "invalid data", fmt::format("Vocabulary token id {} exceeds the limit of {}", *id, kMaxVocabularyId)));
    if (token == "<blk>") blank = *id;
    largest = std::max(largest.value_or(0), *id);
    pairs.emplace_back(token, *id);
  }
  if (!blank) return std::unexpected(ParakeetError::io("invalid data", "Missing <blk> token in vocabulary"));
  Vocabulary out;
  // A blank has been found by now, so at least one line was accepted and largest is set. The + 1
  // makes the largest id itself a valid index.
  out.vocab.assign(size_t(*largest) + 1, std::string());
  for (const auto& [token, id] : pairs) out.vocab[size_t(id)] = replace_word_marks(token);
  out.blank_idx = int32_t(*blank);
  return out;
}

// vocab_size reads the member vocab after the move into it, so vocab must stay declared before
// vocab_size in the class: members are initialized in declaration order.
ParakeetModel::ParakeetModel(ParakeetSessionPtr e, ParakeetSessionPtr d, ParakeetSessionPtr p, Vocabulary v)
    : encoder(std::move(e)),
      decoder_joint(std::move(d)),
      preprocessor(std::move(p)),
      vocab(std::move(v.vocab)),
      vocab_size(vocab.size()),
      blank_idx(v.blank_idx) {}

ParakeetModel::ParakeetModel(ParakeetModel&& other) noexcept
    : encoder(std::move(other.encoder)),
      decoder_joint(std::move(other.decoder_joint)),
      preprocessor(std::move(other.preprocessor)),
      vocab(std::move(other.vocab)),
      vocab_size(other.vocab_size),
      blank_idx(other.blank_idx) {
  // Zeroed to agree with the vocabulary that was moved out. The sessions of other are null now, so
  // its destructor logs nothing.
  other.vocab_size = 0;
}

ParakeetModel& ParakeetModel::operator=(ParakeetModel&& other) noexcept {
  // Without this test a self-assignment would release the sessions and then move from null
  // pointers.
  if (this != &other) {
    release();
    encoder = std::move(other.encoder);
    decoder_joint = std::move(other.decoder_joint);
    preprocessor = std::move(other.preprocessor);
    vocab = std::move(other.vocab);
    vocab_size = other.vocab_size;
    blank_idx = other.blank_idx;
    other.vocab_size = 0;
  }
  return *this;
}

ParakeetModel::~ParakeetModel() { release(); }

// Safe to call repeatedly: once the sessions are null it does not log again, and resetting a null
// pointer does nothing. The vocabulary is left in place.
void ParakeetModel::release() {
  if (encoder || decoder_joint || preprocessor)
    log::debug(kModelTarget, "Dropping ParakeetModel with {} vocab tokens", vocab.size());
  encoder.reset();
  decoder_joint.reset();
  preprocessor.reset();
}

ParakeetResult<ParakeetSessionPtr> parakeet_session_from_file(const std::filesystem::path& path) {
  auto s = make_session([&](OrtEnv* env, OrtSessionOptions* options, OrtSession** out) {
    // The runtime expects the platform's native path characters, which is what c_str() of a
    // filesystem path gives.
    return ort_api().CreateSession(env, path.c_str(), options, out);
  });
  if (!s) return s;
  for (const auto& input : (*s)->inputs)
    log::debug(kModelTarget, "Model '{}' input: name={}, type={}", path.string(), input.name, input.type_text());
  return s;
}

ParakeetResult<ParakeetSessionPtr> parakeet_session_from_bytes(const std::vector<char>& bytes) {
  return make_session([&](OrtEnv* env, OrtSessionOptions* options, OrtSession** out) {
    return ort_api().CreateSessionFromArray(env, bytes.data(), bytes.size(), options, out);
  });
}

// Concatenates the files in the order of the list, so the caller must pass them in sequence. An
// empty list gives an empty buffer.
ParakeetResult<std::vector<char>> join_model_parts(const std::vector<std::filesystem::path>& parts) {
  uintmax_t total = 0;
  // A first pass adds up the sizes so that the buffer can be reserved once instead of growing, and
  // being copied, during the reads.
  for (const auto& p : parts) {
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(p, ec);
    if (ec) return std::unexpected(io_error(p, ec));
    total += size;
  }
  std::vector<char> bytes;
  bytes.reserve(size_t(total));
  for (const auto& p : parts) {
    std::ifstream in(p, std::ios::binary);
    // The stream reports no error code of its own, so errno is used, with ENOENT as the fallback
    // when it is zero.
    if (!in) return std::unexpected(io_error(p, std::error_code(errno ? errno : ENOENT, std::generic_category())));
    char buffer[1 << 16];
    while (in) {
      in.read(buffer, sizeof buffer);
      // The last read usually comes up short and sets the failure state, but gcount() still tells
      // how many bytes arrived. A file of 100000 bytes gives 65536 and then 34464, and the loop
      // ends.
      bytes.insert(bytes.end(), buffer, buffer + in.gcount());
    }
    // Reaching the end of the file sets the eof and fail bits but not bad, so this catches real
    // read errors alone.
    if (in.bad()) return std::unexpected(io_error(p, std::make_error_code(std::errc::io_error)));
  }
  return bytes;
}

ParakeetResult<ParakeetModel> parakeet_model_load(ParakeetModelPaths paths) {
  ParakeetSessionPtr encoder;
  {
    // The block limits the life of the joined bytes: they are freed before the other two sessions
    // load, which lowers the peak memory use. The session options do not ask the runtime to use
    // the buffer in place, so it may go once the session exists.
    auto bytes = join_model_parts(paths.parakeet_model_encoder_part_paths);
    if (!bytes) return std::unexpected(bytes.error());
    auto s = parakeet_session_from_bytes(*bytes);
    if (!s) return std::unexpected(s.error());
    encoder = std::move(*s);
  }
  auto decoder_joint = parakeet_session_from_file(paths.parakeet_model_decoder_path);
  if (!decoder_joint) return std::unexpected(decoder_joint.error());
  // The path with nemo in its name is the one that supplies the preprocessor session.
  auto preprocessor = parakeet_session_from_file(paths.parakeet_model_nemo_path);
  if (!preprocessor) return std::unexpected(preprocessor.error());

  std::ifstream in(paths.parakeet_model_vocab_path, std::ios::binary);
  if (!in) {
    // Works out why the open failed by asking the file system: an error from status() is kept, a
    // missing file is reported as not found, and a file that exists but did not open is reported
    // as permission denied.
    std::error_code ec;
    (void)std::filesystem::status(paths.parakeet_model_vocab_path, ec);
    if (!ec && !std::filesystem::exists(paths.parakeet_model_vocab_path)) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    if (!ec) ec = std::make_error_code(std::errc::permission_denied);
    return std::unexpected(io_error(paths.parakeet_model_vocab_path, ec));
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(io_error(paths.parakeet_model_vocab_path, std::make_error_code(std::errc::io_error)));
  auto vocabulary = parse_vocabulary(text);
  if (!vocabulary) return std::unexpected(vocabulary.error());
  ParakeetModel model(std::move(encoder), std::move(*decoder_joint), std::move(*preprocessor), std::move(*vocabulary));
  log::debug(kModelTarget, "Loaded vocabulary with {} tokens, blank_idx={}", model.vocab_size, model.blank_idx);
  return model;
}

}  // namespace ostrel::transcribe::parakeet
