/*
 * Keeps an error as a list of texts with the newest context at the front, guards the optional
 * callbacks of a run, and settles word times in one forward pass. Nothing here holds state between
 * calls.
 */
#include "ostrel/transcribe/transcriber.hpp"

namespace ostrel::transcribe {

TranscribeError TranscribeError::context(std::string context) const& {
  TranscribeError copy = *this;
  // The moved copy selects the rvalue overload below, so this error stays unchanged.
  return std::move(copy).context(std::move(context));
}

TranscribeError TranscribeError::context(std::string context) && {
  chain_.insert(chain_.begin(), std::move(context));
  return std::move(*this);
}

const std::string& TranscribeError::message() const {
  // A static string keeps the returned reference valid when the chain is empty.
  static const std::string empty;
  return chain_.empty() ? empty : chain_.front();
}

const std::string& TranscribeError::root() const {
  static const std::string empty;
  return chain_.empty() ? empty : chain_.back();
}

std::string TranscribeError::to_string() const {
  std::string out;
  for (const auto& text : chain_) {
    if (!out.empty()) out += ": ";
    out += text;
  }
  return out;
}

TranscribeError transcription_aborted() { return TranscribeError(std::string(kTranscriptionAborted)); }

ProgressCallback make_progress(std::function<void(float)> callback) {
  return std::make_shared<const std::function<void(float)>>(std::move(callback));
}

CancelProbe make_cancel_probe(std::function<bool()> probe) {
  return std::make_shared<const std::function<bool()>>(std::move(probe));
}

bool cancelled(const TranscribeOptions& options) {
  // Both the shared pointer and the function inside it may be empty; calling an empty
  // std::function would throw.
  return options.is_cancelled && *options.is_cancelled && (*options.is_cancelled)();
}

void report_progress(const TranscribeOptions& options, float fraction) {
  if (options.on_progress && *options.on_progress) (*options.on_progress)(fraction);
}

std::vector<TranscriptionToken> finalize_word_timings(std::span<const TranscriptionToken> words) {
  std::vector<TranscriptionToken> out(words.begin(), words.end());
  for (size_t i = 0; i < out.size(); ++i) {
    auto& word = out[i];
    // Lengthening comes before the overlap check because it can create an overlap: 1.0-1.0
    // followed by 1.005-1.2 becomes 1.0-1.01 and 1.01-1.2.
    if (word.end - word.start < 0.01) word.end = word.start + 0.01;
    if (i + 1 < out.size()) {
      auto& next = out[i + 1];
      if (word.end > next.start) {
        next.start = word.end;
        // Leaves a zero-length word, which the next iteration lengthens to 0.01 s.
        if (next.start > next.end) next.end = next.start;
      }
    }
  }
  return out;
}

}  // namespace ostrel::transcribe
