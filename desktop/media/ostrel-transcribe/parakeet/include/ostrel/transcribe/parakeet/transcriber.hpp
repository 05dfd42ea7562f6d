#pragma once
// The Parakeet transcriber: the media file's audio at 16 kHz (levelled and cleaned), its speech
// found by Silero (threshold 0.05) and widened by 50 ms, the silence cut out, and the speech run
// through the model in one piece when there is at most 240 s of it, else in chunks whose
// boundaries lie in the widest pause 120 to 240 s after the previous boundary. Words are mapped
// back from the speech-only buffer onto the file's timeline. Speech that got no words is then
// transcribed again piece by piece (the ad-hoc pass), word edges are padded by up to 0.3 s inside
// their speech, and the final timing step runs.
//
//   auto t = parakeet_transcriber_new(paths);           // loads the model and the detector
//   auto words = (*t)->transcribe({.media_path = file});
//
// The steps after detection are pure functions over samples, speech segments and a
// `ParakeetChunkModel`, so they are tested with a scripted model.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "ostrel/timeline_ops/interval.hpp"
#include "ostrel/timeline_ops/tick.hpp"
#include "ostrel/transcribe/parakeet/model.hpp"
#include "ostrel/transcribe/transcriber.hpp"

namespace ostrel::transcribe::parakeet {

using timeline_ops::Tick;
// A stretch of speech in ticks (1/10000 s).
using SpeechSegment = timeline_ops::Interval;

inline constexpr double MAX_CHUNK_DURATION = 240.0;
inline constexpr uint32_t kParakeetSampleRate = 16000;
inline constexpr float kParakeetVadThreshold = 0.05f;
inline constexpr Tick kVadMargin = 500;

struct GapCandidate {
  double center = 0;
  double width = 0;
};

struct PlannedChunk {
  uint64_t start_sample = 0;
  uint64_t end_sample = 0;
  double start = 0;
  double end = 0;
  friend bool operator==(const PlannedChunk&, const PlannedChunk&) = default;
};

struct ConcatenatedSpeech {
  std::vector<float> samples;
  std::vector<SpeechSegment> retimed_vads;
};

enum class AdHocReason { Total, Prefix, Suffix };
std::string_view ad_hoc_reason_name(AdHocReason reason);

struct AdHocSegment {
  Tick start = 0;
  Tick end = 0;
  AdHocReason reason = AdHocReason::Total;
  // Speech that no pass has shown the model (after the last chunk boundary): kept whatever its
  // length, since it is otherwise lost.
  bool unseen = false;
  friend bool operator==(const AdHocSegment&, const AdHocSegment&) = default;
};

// t seconds as a sample index at 16 kHz: truncated; negative and NaN give 0, too large saturates.
uint64_t sample_index(double seconds);
// The same for a value already counted in samples.
uint64_t sample_count_index(double samples);

// The chunks of more than 240 s of speech; the boundaries are logged. Speech after the last
// boundary belongs to no chunk.
std::vector<PlannedChunk> parakeet_plan_chunks(std::span<const SpeechSegment> speech);

// The segments of `samples` laid end to end, each followed by one second of zeros.
ConcatenatedSpeech concat_speech_segments(std::span<const float> samples, std::span<const SpeechSegment> segments);

// The (original, retimed) pair whose retimed span holds t, or else lies nearest to it (the first on
// ties).
std::expected<std::pair<SpeechSegment, SpeechSegment>, TranscribeError> find_nearest_vad_segment(
    std::span<const SpeechSegment> original_vads, std::span<const SpeechSegment> retimed_vads, Tick t);

// Moves words from the concatenated buffer's clock onto the segments' own, clamped into their
// segment.
std::expected<void, TranscribeError> map_words_back(std::vector<TranscriptionToken>& words,
                                                    std::span<const SpeechSegment> original_vads,
                                                    std::span<const SpeechSegment> retimed_vads);

// The pieces of speech that have no words: per segment the whole of it (Total), or the stretch
// before its first word (Prefix) or after its last (Suffix) when longer than 1 s; merged when
// less than 0.4 s apart (a Suffix never takes in the piece before it); then pieces shorter than
// 1 s dropped, unless they are unseen speech. Segments that start at or after `seen_until`
// (seconds) were never shown to the model.
std::vector<AdHocSegment> parakeet_ad_hoc_segments(std::span<const SpeechSegment> speech,
                                                   std::span<const TranscriptionToken> words, double seen_until);

// A piece cut into equal parts of at most 240 s each.
std::vector<std::pair<Tick, Tick>> split_ad_hoc_piece(Tick start, Tick end);

// Speech-initial words start up to 0.3 s earlier and speech-final words end up to 0.3 s later,
// inside their segment.
void pad_word_edges(std::vector<TranscriptionToken>& words, std::span<const SpeechSegment> speech);

// Runs the model on one buffer and gives its words on the buffer's clock.
class ParakeetChunkModel {
 public:
  virtual ~ParakeetChunkModel() = default;
  virtual std::expected<std::vector<TranscriptionToken>, TranscribeError> transcribe_words(
      std::span<const float> samples) = 0;
};

// Everything after speech detection: `speech` is the widened, sorted detector output on the
// samples' clock. Checks for cancellation before each chunk and reports progress.
std::expected<std::vector<TranscriptionToken>, TranscribeError> parakeet_transcribe_speech(
    std::span<const float> samples, std::span<const SpeechSegment> speech, ParakeetChunkModel& model,
    const TranscribeOptions& options);

struct ParakeetTranscriberPaths {
  std::filesystem::path parakeet_model_decoder_path;
  std::vector<std::filesystem::path> parakeet_model_encoder_part_paths;
  std::filesystem::path parakeet_model_nemo_path;
  std::filesystem::path parakeet_model_vocab_path;
  std::filesystem::path silero_vad_model_path;
};

class ParakeetTranscriber;

// "Failed to initialize Parakeet model" over the model's error; the detector's error unchanged.
std::expected<std::unique_ptr<ParakeetTranscriber>, TranscribeError> parakeet_transcriber_new(
    ParakeetTranscriberPaths paths);

class ParakeetTranscriber final : public Transcriber {
 public:
  ~ParakeetTranscriber() override;
  // The language is not used: the model recognises its languages by itself. Calls from several
  // threads run one after the other.
  std::expected<std::vector<TranscriptionToken>, TranscribeError> transcribe(TranscribeOptions options) override;

 private:
  struct Parts;
  explicit ParakeetTranscriber(std::unique_ptr<Parts> parts);
  friend std::expected<std::unique_ptr<ParakeetTranscriber>, TranscribeError> parakeet_transcriber_new(
      ParakeetTranscriberPaths paths);
  std::unique_ptr<Parts> parts_;
};

}  // namespace ostrel::transcribe::parakeet
