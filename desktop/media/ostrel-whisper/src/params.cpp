#include <whisper.h>

#include "ostrel/whisper/whisper.hpp"

namespace ostrel::whisper {

// What the parameter record points at. It lives on the heap so that its address (the hooks'
// user data, the language pointer) stays put when the parameters move.
struct FullParams::Owned {
  whisper_full_params params{};
  std::optional<std::string> language;
  ProgressHook progress;
  AbortHook abort;
};

namespace {

// The engine's progress hook: this run's callback, if any, with the percent.
void whisper_progress_trampoline(whisper_context*, whisper_state*, int percent, void* user_data) {
  const auto* owned = static_cast<const FullParams::Owned*>(user_data);
  if (owned != nullptr && owned->progress && *owned->progress) (*owned->progress)(percent);
}

// The engine's abort hook: this run's probe, false without one.
bool whisper_abort_trampoline(void* user_data) {
  const auto* owned = static_cast<const FullParams::Owned*>(user_data);
  return owned != nullptr && owned->abort && *owned->abort && (*owned->abort)();
}

}  // namespace

FullParams::FullParams(SamplingStrategy strategy) : owned_(std::make_unique<Owned>()) {
  auto& p = owned_->params;
  if (strategy.kind == SamplingStrategy::Kind::Greedy) {
    p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    p.greedy.best_of = strategy.best_of;
  } else {
    p = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
    p.beam_search.beam_size = strategy.beam_size;
    p.beam_search.patience = strategy.patience;
  }
  p.progress_callback = whisper_progress_trampoline;
  p.progress_callback_user_data = owned_.get();
  p.abort_callback = whisper_abort_trampoline;
  p.abort_callback_user_data = owned_.get();
}

FullParams::~FullParams() = default;
FullParams::FullParams(FullParams&&) noexcept = default;
FullParams& FullParams::operator=(FullParams&&) noexcept = default;

std::expected<void, WhisperError> FullParams::set_language(std::optional<std::string_view> language) {
  if (!language) {
    owned_->language.reset();
    owned_->params.language = nullptr;
    return {};
  }
  if (auto nul = language->find('\0'); nul != std::string_view::npos) return std::unexpected(WhisperError::null_byte(nul));
  owned_->language.emplace(*language);
  owned_->params.language = owned_->language->c_str();
  return {};
}

void FullParams::set_token_timestamps(bool on) { owned_->params.token_timestamps = on; }
void FullParams::set_n_threads(int32_t threads) { owned_->params.n_threads = threads; }
void FullParams::set_progress_callback(ProgressHook callback) { owned_->progress = std::move(callback); }
void FullParams::set_abort_callback(AbortHook probe) { owned_->abort = std::move(probe); }
const char* FullParams::language() const { return owned_->params.language; }
const whisper_full_params& FullParams::raw() const { return owned_->params; }
whisper_full_params& FullParams::raw() { return owned_->params; }

}  // namespace ostrel::whisper
