#pragma once
// The program's binding over whisper.cpp: loaded models (`WhisperContext`, shared), decoding
// states (`WhisperState`, one per thread at a time), the full-run parameters (`FullParams`),
// results read back as owned text and numbers, and the engine's log output bridged into the
// program's log.
//
//   auto ctx = WhisperContext::from_file(path, WhisperContextParameters::program_defaults());
//   auto state = WhisperState::create(*ctx);
//   FullParams params(SamplingStrategy::greedy(1));
//   params.set_token_timestamps(true);
//   params.set_language("de");                 // or std::nullopt: the engine detects it
//   params.set_abort_callback(probe);          // this run's own probe
//   state->full(std::move(params), samples);   // then n_segments(), token_text(), token_data()
//
// Progress and abort callbacks belong to the parameters of one run (the engine hands the run's
// own user data back to the hooks), so two runs in one process never see each other's.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ostrel/whisper/error.hpp"

struct whisper_context;
struct whisper_state;
struct whisper_full_params;

namespace ostrel::whisper {

struct DtwNone {};
struct DtwTopMost {
  int32_t n_top = 0;
};
struct DtwCustom {
  // (text layer, head) pairs.
  std::vector<std::pair<int32_t, int32_t>> heads;
};
struct DtwModelPreset {
  // The engine's preset number, 3 and up.
  int32_t preset = 3;
};
using DtwMode = std::variant<DtwNone, DtwTopMost, DtwCustom, DtwModelPreset>;

struct WhisperContextParameters {
  bool use_gpu = false;
  bool flash_attn = false;
  int32_t gpu_device = 0;
  DtwMode dtw = DtwNone{};
  size_t dtw_mem_size = 134217728;

  // What the program always uses: GPU requested (the CPU build runs on the CPU), flash
  // attention off, device 0, no DTW, 128 MiB of DTW memory.
  static WhisperContextParameters program_defaults();
};

// Whether a model file in the engine's format is whole and of a shape the engine's loader
// takes (magic, hyper-parameters of a whisper model, a known weight type, mel filters and
// vocabulary within the file, exactly the tensors the hyper-parameters call for, each with its
// shape, type and bytes): the reason when not. The contexts below check every model this way
// before the engine reads it, because the engine's loader stops the process on some damaged
// files instead of failing.
std::expected<void, std::string> check_whisper_model(std::span<const std::byte> bytes);
std::expected<void, std::string> check_whisper_model_file(const std::string& path);

// A shared handle to one loaded model; freed when the last holder (every state holds one) goes.
class WhisperContext {
 public:
  // `path` is copied into a NUL-terminated string: NullByteInString when it holds a NUL. A model
  // that check_whisper_model refuses is an InitError, as one that the engine refuses (the reason
  // is logged).
  static std::expected<WhisperContext, WhisperError> from_file(std::string_view path, const WhisperContextParameters& params);
  // The bytes are only read during the call.
  static std::expected<WhisperContext, WhisperError> from_buffer(std::span<const std::byte> bytes,
                                                                 const WhisperContextParameters& params);

  whisper_context* raw() const { return ctx_.get(); }

 private:
  explicit WhisperContext(std::shared_ptr<whisper_context> ctx) : ctx_(std::move(ctx)) {}
  std::shared_ptr<whisper_context> ctx_;
};

struct SamplingStrategy {
  enum class Kind { Greedy, BeamSearch };
  Kind kind = Kind::Greedy;
  int32_t best_of = 1;
  int32_t beam_size = 1;
  float patience = -1.0f;

  static SamplingStrategy greedy(int32_t best_of) { return {.kind = Kind::Greedy, .best_of = best_of}; }
  static SamplingStrategy beam_search(int32_t beam_size, float patience) {
    return {.kind = Kind::BeamSearch, .beam_size = beam_size, .patience = patience};
  }
};

using ProgressHook = std::shared_ptr<const std::function<void(int)>>;
using AbortHook = std::shared_ptr<const std::function<bool()>>;

// The engine's full-run parameter record with what it points at: the language text and this
// run's progress and abort callables. Moving the parameters keeps those pointers valid.
class FullParams {
 public:
  explicit FullParams(SamplingStrategy strategy);
  ~FullParams();
  FullParams(FullParams&&) noexcept;
  FullParams& operator=(FullParams&&) noexcept;

  // None leaves the language empty, so that the engine detects it; a text is copied and owned
  // by these parameters. A text holding a NUL gives NullByteInString and changes nothing.
  std::expected<void, WhisperError> set_language(std::optional<std::string_view> language);
  void set_token_timestamps(bool on);
  // Engine threads for the run (the default is the smaller of 4 and the hardware threads).
  void set_n_threads(int32_t threads);
  // Called with the engine's percent, on the run's own thread.
  void set_progress_callback(ProgressHook callback);
  // Asked by the engine during the run (from its worker threads); true ends the run.
  void set_abort_callback(AbortHook probe);

  // The language the engine will be told, or nullptr.
  const char* language() const;
  const whisper_full_params& raw() const;
  whisper_full_params& raw();

  // What the record points at (kept on the heap, so moves keep the pointers valid).
  struct Owned;

 private:
  std::unique_ptr<Owned> owned_;
};

// Token data: start and end in units of 10 ms (valid with token timestamps on).
struct TokenData {
  int32_t id = 0;
  float p = 0.0f;
  int64_t t0 = 0;
  int64_t t1 = 0;
};

// The engine's decoding state for one context. One thread at a time.
class WhisperState {
 public:
  static std::expected<WhisperState, WhisperError> create(const WhisperContext& context);
  ~WhisperState();
  WhisperState(WhisperState&&) noexcept;
  WhisperState& operator=(WhisperState&&) noexcept;

  // Log-mel spectrogram of 16 kHz samples. NoSamples for no samples, without calling the engine.
  std::expected<void, WhisperError> pcm_to_mel(std::span<const float> samples, size_t threads);
  // (most probable language id, one probability per language id 0..lang_max_id) for the
  // spectrogram computed last.
  std::expected<std::pair<int, std::vector<float>>, WhisperError> lang_detect(int offset_ms, size_t threads);
  // NoSamples for no samples, without calling the engine.
  std::expected<void, WhisperError> full(FullParams params, std::span<const float> samples);

  int n_segments() const;
  std::expected<std::string, WhisperError> segment_text(int segment) const;
  int n_tokens(int segment) const;
  std::expected<std::string, WhisperError> token_text(int segment, int token) const;
  TokenData token_data(int segment, int token) const;

  const WhisperContext& context() const { return context_; }

 private:
  WhisperState(WhisperContext context, whisper_state* state) : context_(std::move(context)), state_(state) {}
  WhisperContext context_;
  whisper_state* state_ = nullptr;
};

// The engine's short code for a language id ("en", "de", ...), none for an unknown id.
std::optional<std::string> whisper_language_code(int id);
int whisper_lang_max_id();

// Makes the bridge below the engine's log hook, once per process.
void install_whisper_logging();
// The engine's log hook: levels 1-4 become debug, info, warning and error records of the target
// "ostrel_whisper::whisper_sys_log"; other levels are warned about.
void whisper_cpp_log_trampoline(int level, const char* text, void* user_data);

// Checks that `bytes` is UTF-8 (the engine's texts): the text, or InvalidUtf8.
std::expected<std::string, WhisperError> utf8_text(std::string_view bytes);

}  // namespace ostrel::whisper
