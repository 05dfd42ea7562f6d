/*
 * Loads whisper models, runs the engine on audio and turns what it returns into owned values or a
 * WhisperError. A model is checked first, then loaded without a decoding state;
 * WhisperState::create adds the state, on which either pcm_to_mel and lang_detect or a full run
 * operate. Segments and tokens are read back from that same state after the full run. Each state
 * holds a share of its context, so the model is not freed while a state still uses it.
 */
#include <whisper.h>

#include <algorithm>
#include <cstring>

#include "ostrel/log/log.hpp"
#include "ostrel/whisper/engine_params.hpp"
#include "ostrel/whisper/whisper.hpp"

namespace ostrel::whisper {

// The record may point into `heads`, so the caller must neither resize nor destroy that vector
// before the engine has taken the record.
whisper_context_params whisper_engine_context_params(const WhisperContextParameters& p,
                                                     std::vector<whisper_ahead>& heads) {
  whisper_context_params out = whisper_context_default_params();
  out.use_gpu = p.use_gpu;
  out.flash_attn = p.flash_attn;
  out.gpu_device = p.gpu_device;
  out.dtw_token_timestamps = !std::holds_alternative<DtwNone>(p.dtw);
  // Neutral values for the fields that only one mode uses; the branches below overwrite them where
  // the mode needs it.
  out.dtw_n_top = -1;
  out.dtw_aheads = {0, nullptr};
  if (std::holds_alternative<DtwNone>(p.dtw)) {
    out.dtw_aheads_preset = WHISPER_AHEADS_NONE;
  } else if (const auto* top = std::get_if<DtwTopMost>(&p.dtw)) {
    out.dtw_aheads_preset = WHISPER_AHEADS_N_TOP_MOST;
    out.dtw_n_top = top->n_top;
  } else if (const auto* custom = std::get_if<DtwCustom>(&p.dtw)) {
    out.dtw_aheads_preset = WHISPER_AHEADS_CUSTOM;
    heads.clear();
    for (auto [layer, head] : custom->heads) heads.push_back(whisper_ahead{layer, head});
    // Taken only after the loop, because push_back may move the vector's storage and leave an
    // earlier pointer dangling.
    out.dtw_aheads = {heads.size(), heads.data()};
  } else {
    // Only the model preset is left here. Its number is the engine's own enum value; 0 to 2 are
    // the modes handled above, which is why presets start at 3.
    out.dtw_aheads_preset = static_cast<whisper_alignment_heads_preset>(std::get<DtwModelPreset>(p.dtw).preset);
  }
  out.dtw_mem_size = p.dtw_mem_size;
  return out;
}

namespace {

constexpr std::string_view kWhisperContextTarget = "ostrel_whisper::context";

// Takes ownership of a context that the caller has already checked for null; the last holder's
// release calls whisper_free.
std::shared_ptr<whisper_context> whisper_share_context(whisper_context* ctx) {
  return std::shared_ptr<whisper_context>(ctx, [](whisper_context* c) { whisper_free(c); });
}

// The engine's spectrogram mirrors the 200 samples after the first one into its padding, whatever
// the sample count: fewer samples than that are handed over in a copy padded with zeros to 201, so
// that the engine never reads past the caller's buffer (zeros after the end are what the engine
// itself pads with).
constexpr size_t kWhisperMinSamples = 201;

// The result views either the caller's samples or `padded`, so both must outlive its use. For
// example, 160 samples come back as 201, the last 41 of them zero, while 201 or more are passed on
// without a copy.
std::span<const float> whisper_engine_samples(std::span<const float> samples, std::vector<float>& padded) {
  if (samples.size() >= kWhisperMinSamples) return samples;
  padded.assign(kWhisperMinSamples, 0.0f);
  std::copy(samples.begin(), samples.end(), padded.begin());
  return padded;
}

std::expected<std::string, WhisperError> whisper_owned_text(const char* text) {
  // Has to come before the conversion to string_view, which measures the text and may not be given
  // null.
  if (text == nullptr) return std::unexpected(WhisperError::of(WhisperError::Kind::NullPointer));
  return utf8_text(text);
}

}  // namespace

WhisperContextParameters WhisperContextParameters::program_defaults() {
  return WhisperContextParameters{.use_gpu = true, .flash_attn = false, .gpu_device = 0, .dtw = DtwNone{},
                                  .dtw_mem_size = 134217728};
}

std::expected<WhisperContext, WhisperError> WhisperContext::from_file(std::string_view path,
                                                                      const WhisperContextParameters& params) {
  // A C string ends at its first NUL, so a path of "ab", NUL, "c" would open "ab"; it is refused
  // with idx 2 instead.
  if (auto nul = path.find('\0'); nul != std::string_view::npos) return std::unexpected(WhisperError::null_byte(nul));
  // A string_view need not end in a NUL, which the engine's C interface requires.
  const std::string text(path);
  if (auto checked = check_whisper_model_file(text); !checked) {
    log::error(kWhisperContextTarget, "Refusing the whisper model {}: {}", log::outside(text), checked.error());
    return std::unexpected(WhisperError::of(WhisperError::Kind::InitError));
  }
  // Declared outside the call so that the heads the record points at live until loading has
  // finished.
  std::vector<whisper_ahead> heads;
  whisper_context* ctx = whisper_init_from_file_with_params_no_state(text.c_str(), whisper_engine_context_params(params, heads));
  if (ctx == nullptr) return std::unexpected(WhisperError::of(WhisperError::Kind::InitError));
  return WhisperContext(whisper_share_context(ctx));
}

std::expected<WhisperContext, WhisperError> WhisperContext::from_buffer(std::span<const std::byte> bytes,
                                                                        const WhisperContextParameters& params) {
  if (auto checked = check_whisper_model(bytes); !checked) {
    log::error(kWhisperContextTarget, "Refusing the whisper model of {} bytes: {}", bytes.size(), checked.error());
    return std::unexpected(WhisperError::of(WhisperError::Kind::InitError));
  }
  std::vector<whisper_ahead> heads;
  // The engine only reads the buffer.
  whisper_context* ctx = whisper_init_from_buffer_with_params_no_state(const_cast<std::byte*>(bytes.data()), bytes.size(),
                                                                       whisper_engine_context_params(params, heads));
  // Reached when the model passed the check but the engine still could not load it, so nothing
  // needs to be freed.
  if (ctx == nullptr) return std::unexpected(WhisperError::of(WhisperError::Kind::InitError));
  return WhisperContext(whisper_share_context(ctx));
}

std::expected<WhisperState, WhisperError> WhisperState::create(const WhisperContext& context) {
  whisper_state* state = whisper_init_state(context.raw());
  if (state == nullptr) return std::unexpected(WhisperError::of(WhisperError::Kind::InitError));
  // Stores a copy of the context handle, so the caller may drop its own handle while the state
  // lives on.
  return WhisperState(context, state);
}

// The body runs before the members are destroyed, so the engine's state is freed while context_
// still keeps the model alive. A moved-from state holds null and frees nothing.
WhisperState::~WhisperState() {
  if (state_ != nullptr) whisper_free_state(state_);
}

// The context is copied, not moved, so context() stays usable on the moved-from object, which also
// keeps its share of the model until it is destroyed or assigned to.
WhisperState::WhisperState(WhisperState&& other) noexcept
    : context_(other.context_), state_(std::exchange(other.state_, nullptr)) {}

WhisperState& WhisperState::operator=(WhisperState&& other) noexcept {
  if (this != &other) {
    // Frees the old state before context_ is replaced, because that replacement may release the
    // last share of the model the old state belongs to.
    if (state_ != nullptr) whisper_free_state(state_);
    context_ = other.context_;
    state_ = std::exchange(other.state_, nullptr);
  }
  return *this;
}

// The thread count is checked first, so zero threads with no samples reports InvalidThreadCount.
// Of the engine's codes, -1 has its own error kind; other nonzero codes are kept in a
// GenericError.
std::expected<void, WhisperError> WhisperState::pcm_to_mel(std::span<const float> samples, size_t threads) {
  if (threads == 0) return std::unexpected(WhisperError::of(WhisperError::Kind::InvalidThreadCount));
  if (samples.empty()) return std::unexpected(WhisperError::of(WhisperError::Kind::NoSamples));
  std::vector<float> padded;
  // `padded` lives in this function because `input` may view it during the engine call.
  const auto input = whisper_engine_samples(samples, padded);
  const int rc = whisper_pcm_to_mel_with_state(context_.raw(), state_, input.data(), static_cast<int>(input.size()),
                                               static_cast<int>(threads));
  if (rc == 0) return {};
  if (rc == -1) return std::unexpected(WhisperError::of(WhisperError::Kind::UnableToCalculateSpectrogram));
  return std::unexpected(WhisperError::generic(rc));
}

std::expected<std::pair<int, std::vector<float>>, WhisperError> WhisperState::lang_detect(int offset_ms, size_t threads) {
  if (threads == 0) return std::unexpected(WhisperError::of(WhisperError::Kind::InvalidThreadCount));
  // The engine writes one probability for each id from 0 to the highest, hence the extra element.
  std::vector<float> probs(static_cast<size_t>(::whisper_lang_max_id()) + 1, 0.0f);
  const int id = whisper_lang_auto_detect_with_state(context_.raw(), state_, offset_ms, static_cast<int>(threads), probs.data());
  // A negative result is an error code rather than a language; id 0 is valid.
  if (id < 0) return std::unexpected(WhisperError::generic(id));
  return std::pair{id, std::move(probs)};
}

// Taking the parameters by value keeps the language text and hooks they own alive until the engine
// returns, since the raw record only points at them.
std::expected<void, WhisperError> WhisperState::full(FullParams params, std::span<const float> samples) {
  if (samples.empty()) return std::unexpected(WhisperError::of(WhisperError::Kind::NoSamples));
  std::vector<float> padded;
  const auto input = whisper_engine_samples(samples, padded);
  const int rc = whisper_full_with_state(context_.raw(), state_, params.raw(), input.data(), static_cast<int>(input.size()));
  if (rc == 0) return {};
  if (rc == -1) return std::unexpected(WhisperError::of(WhisperError::Kind::UnableToCalculateSpectrogram));
  return std::unexpected(WhisperError::generic(rc));
}

int WhisperState::n_segments() const { return whisper_full_n_segments_from_state(state_); }

// The index must lie in 0 to n_segments() - 1; it goes to the engine as it is. The returned string
// is a copy, so it outlasts later runs and the state itself.
std::expected<std::string, WhisperError> WhisperState::segment_text(int segment) const {
  return whisper_owned_text(whisper_full_get_segment_text_from_state(state_, segment));
}

int WhisperState::n_tokens(int segment) const { return whisper_full_n_tokens_from_state(state_, segment); }

// A token may hold only part of a multi-byte character, so this can give InvalidUtf8 for a token
// even where the text of the whole segment is valid.
std::expected<std::string, WhisperError> WhisperState::token_text(int segment, int token) const {
  return whisper_owned_text(whisper_full_get_token_text_from_state(context_.raw(), state_, segment, token));
}

// Times are copied in the engine's units, so a t0 of 150 means 1.5 seconds.
TokenData WhisperState::token_data(int segment, int token) const {
  const whisper_token_data d = whisper_full_get_token_data_from_state(state_, segment, token);
  return TokenData{.id = d.id, .p = d.p, .t0 = d.t0, .t1 = d.t1};
}

std::optional<std::string> whisper_language_code(int id) {
  // Ids such as -1 or one past the highest are answered here, without asking the engine.
  if (id < 0 || id > ::whisper_lang_max_id()) return std::nullopt;
  const char* code = whisper_lang_str(id);
  if (code == nullptr) return std::nullopt;
  return std::string(code);
}

// The leading :: selects the engine's function; without it this function would call itself.
int whisper_lang_max_id() { return ::whisper_lang_max_id(); }

}  // namespace ostrel::whisper
