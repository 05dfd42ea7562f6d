#pragma once
// The one interface of every speech engine: a transcriber turns the audio of one media file
// into timed words on the file's own timeline.
//
//   std::unique_ptr<Transcriber> t = ...;  // an engine's own constructor
//   TranscribeOptions options{.language = "en", .media_path = path};
//   options.on_progress = make_progress([](float done) { ... });
//   auto words = t->transcribe(std::move(options));  // words or a TranscribeError
//
// `finalize_word_timings` is the last step of every engine: each word lasts at least 0.01 s and
// no word starts before the end of the word before it.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ostrel/store/gen/types.hpp"

namespace ostrel::transcribe {

// One word, the element of a transcription segment's tokens in the store.
using TranscriptionToken = ostrel::store::TranscriptionToken;

// A failure of a run: the message of the failure, wrapped by the contexts the callers added
// (outermost first), such as "Failed to load samples" over the decoder's message.
class TranscribeError {
 public:
  TranscribeError() = default;
  explicit TranscribeError(std::string message) : chain_{std::move(message)} {}

  // This error beneath `context`.
  TranscribeError context(std::string context) const&;
  TranscribeError context(std::string context) &&;

  // The outermost text: the last context added, or the message of a plain error.
  const std::string& message() const;
  // The innermost text: the failure itself.
  const std::string& root() const;
  // Every text, outermost first.
  const std::vector<std::string>& chain() const { return chain_; }
  // "context: ...: cause".
  std::string to_string() const;

  friend bool operator==(const TranscribeError&, const TranscribeError&) = default;

 private:
  std::vector<std::string> chain_;
};

// "Transcription aborted": the plain error of a run cancelled at a transcriber's checkpoint.
inline constexpr std::string_view kTranscriptionAborted = "Transcription aborted";
TranscribeError transcription_aborted();

// Shared callables; the engines may call them from any thread.
using ProgressCallback = std::shared_ptr<const std::function<void(float)>>;
using CancelProbe = std::shared_ptr<const std::function<bool()>>;

ProgressCallback make_progress(std::function<void(float)> callback);
CancelProbe make_cancel_probe(std::function<bool()> probe);

struct TranscribeOptions {
  // A lower-case language code such as "en"; absent lets the engine detect it (where it can).
  std::optional<std::string> language;
  std::filesystem::path media_path;
  // Fraction of the work done, 0.0 to 1.0.
  ProgressCallback on_progress;
  // True when the run must stop.
  CancelProbe is_cancelled;
};

// True when a probe is given and it answers true.
bool cancelled(const TranscribeOptions& options);
// Calls the progress callback when one is given.
void report_progress(const TranscribeOptions& options, float fraction);

class Transcriber {
 public:
  virtual ~Transcriber() = default;
  // Blocks for the whole run. The words in timeline order (possibly none), or the error of the
  // run: no partial list is returned. One call at a time.
  virtual std::expected<std::vector<TranscriptionToken>, TranscribeError> transcribe(TranscribeOptions options) = 0;
};

// A copy of `words` where every word lasts at least 0.01 s and starts no earlier than the end of
// the word before it (a word pushed past its own end is then given 0.01 s).
std::vector<TranscriptionToken> finalize_word_timings(std::span<const TranscriptionToken> words);

}  // namespace ostrel::transcribe
