/*
 * Turns a media file into timed words: it loads samples, finds speech, widens the detected
 * segments and runs the model over them. Speech that fits one pass goes through whole; longer
 * speech is cut into planned chunks whose words are shifted back onto the file's clock. Speech
 * that still has no words is then shown to the model again, and the recovered words are merged in
 * before the timings are finished. The scheduling talks to the model through the
 * ParakeetChunkModel interface, so it doesn't depend on the real model. Progress and cancellation
 * are handled between the steps, and one lock covers a whole transcription.
 */
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <mutex>

#include "ostrel/log/log.hpp"
#include "ostrel/timeline_ops/intervals/grow_segments.hpp"
#include "ostrel/transcribe/load_samples.hpp"
#include "ostrel/transcribe/parakeet/inference.hpp"
#include "ostrel/transcribe/parakeet/transcriber.hpp"
#include "ostrel/transcribe/parakeet/words.hpp"
#include "ostrel/vad/silero.hpp"

namespace ostrel::transcribe::parakeet {

namespace {

constexpr std::string_view kTranscriberTarget = "ostrel_transcribe::parakeet";
constexpr std::string_view kChunkFailed = "Parakeet model transcription failed for chunk";

using Words = std::vector<TranscriptionToken>;

double tsecs(Tick t) { return timeline_ops::tick_seconds(t); }

std::span<const float> sample_range(std::span<const float> samples, uint64_t from, uint64_t to) {
  const uint64_t n = samples.size();
  // Clamping the start first keeps the bounds in order, as std::clamp requires. With 100 samples,
  // a request for 120 to 150 becomes 100 to 100, an empty range.
  from = std::min(from, n);
  to = std::clamp(to, from, n);
  return samples.subspan(size_t(from), size_t(to - from));
}

// The speech of one buffer through the model, mapped back onto the buffer's clock.
std::expected<Words, TranscribeError> transcribe_segments(std::span<const float> samples,
                                                          std::span<const SpeechSegment> segments,
                                                          ParakeetChunkModel& model) {
  // A chunk cut inside a long pause holds no speech: there is nothing to show the model (an empty
  // waveform would only make it fail).
  if (segments.empty()) return Words{};
  ConcatenatedSpeech speech = concat_speech_segments(samples, segments);
  auto words = model.transcribe_words(speech.samples);
  if (!words) return std::unexpected(words.error());
  // The model's times count along the joined speech. The mapping rewrites them in place, which is
  // why just its error is looked at here.
  if (auto mapped = map_words_back(*words, segments, speech.retimed_vads); !mapped)
    return std::unexpected(mapped.error());
  return words;
}

// Adapts the loaded model to the interface that the scheduling code uses. It holds a reference, so
// the model must outlive it.
class ModelChunks final : public ParakeetChunkModel {
 public:
  explicit ModelChunks(const ParakeetModel& model) : model_(model) {}
  std::expected<Words, TranscribeError> transcribe_words(std::span<const float> samples) override {
    auto result = parakeet_transcribe_samples(model_, std::vector<float>(samples.begin(), samples.end()));
    if (!result) return std::unexpected(result.error().to_transcribe_error().context(std::string(kChunkFailed)));
    return parakeet_words_from_result(*result);
  }

 private:
  const ParakeetModel& model_;
};

}  // namespace

// Expects samples at kParakeetSampleRate and speech times on the clock of those samples. An error
// from any model call ends the whole transcription, and words found so far are dropped.
std::expected<Words, TranscribeError> parakeet_transcribe_speech(std::span<const float> samples,
                                                                 std::span<const SpeechSegment> speech,
                                                                 ParakeetChunkModel& model,
                                                                 const TranscribeOptions& options) {
  const uint64_t n = samples.size();
  const double total = double(n) / kParakeetSampleRate;
  double active = 0;
  for (const SpeechSegment& s : speech) active += tsecs(s.end) - tsecs(s.start);
  log::info(kTranscriberTarget, "Total duration {:.2f}s, active duration {:.2f}s across {} VAD segments", total, active,
            speech.size());
  // Also catches an empty speech list, whose sum is 0.
  if (active <= 0.1) {
    log::warn(kTranscriberTarget, "No speech detected in audio, returning empty transcription result");
    return Words{};
  }

  Words words;
  // Speech from here on was shown to the model by no pass.
  double seen_until = std::numeric_limits<double>::infinity();
  // The choice rests on seconds of speech, not on the length of the recording, so a long file with
  // little speech still takes the single pass.
  if (active <= MAX_CHUNK_DURATION) {
    log::info(kTranscriberTarget, "Single chunk: total speech duration {:.2f}s <= MAX_CHUNK_DURATION {:.2f}s", active,
              MAX_CHUNK_DURATION);
    auto got = transcribe_segments(samples, speech, model);
    if (!got) return std::unexpected(got.error());
    words = std::move(*got);
    report_progress(options, 1.0f);
  } else {
    log::info(kTranscriberTarget, "Chunking enabled: total speech {:.2f}s exceeds MAX_CHUNK_DURATION {:.2f}s", active,
              MAX_CHUNK_DURATION);
    const auto chunks = parakeet_plan_chunks(speech);
    // Without chunks nothing was shown to the model, so the limit drops to the start of the
    // buffer.
    seen_until = chunks.empty() ? 0.0 : chunks.back().end;
    for (const PlannedChunk& chunk : chunks) {
      // Chunks fill the range from 0.2, where speech detection left off, up to 1.0. A chunk
      // starting at 30 s of 120 s reports 0.25 * 0.8 + 0.2 = 0.4.
      report_progress(options, float(chunk.start) / float(total) * 0.8f + 0.2f);
      // Checked between chunks, so a cancel takes effect after the model call in progress returns.
      if (cancelled(options)) return std::unexpected(transcription_aborted());
      log::info(kTranscriberTarget, "Processing chunk: {}..{} (start {:.2f}s - end {:.2f}s)", chunk.start_sample,
                chunk.end_sample, chunk.start, chunk.end);
      const double cs = chunk.start, ce = chunk.end;
      std::vector<SpeechSegment> local;
      for (const SpeechSegment& s : speech) {
        // Speech that reaches into the chunk is clipped to it and moved to the chunk's clock. For
        // a chunk from 30 to 60 s, speech from 25 to 40 s becomes 0 to 10 s.
        if (tsecs(s.end) >= cs && tsecs(s.start) <= ce)
          local.push_back({timeline_ops::ticks(std::max(tsecs(s.start), cs) - cs),
                           timeline_ops::ticks(std::min(tsecs(s.end), ce) - cs)});
      }
      auto got = transcribe_segments(sample_range(samples, chunk.start_sample, chunk.end_sample), local, model);
      if (!got) return std::unexpected(got.error());
      for (auto& w : *got) {
        // The words come back relative to the chunk's first sample; adding its start puts them on
        // the buffer's clock.
        w.start += cs;
        w.end += cs;
        words.push_back(std::move(w));
      }
    }
    report_progress(options, 1.0f);
  }

  // Speech without words, again piece by piece.
  const auto pieces = parakeet_ad_hoc_segments(speech, words, seen_until);
  if (!pieces.empty())
    log::warn(kTranscriberTarget, "Detected {} speech segments with no transcription tokens, preparing ad-hoc generation...",
              pieces.size());
  for (const AdHocSegment& piece : pieces) {
    log::warn(kTranscriberTarget, "- Segment {:.2f}s to {:.2f}s (reason={})", tsecs(piece.start), tsecs(piece.end),
              ad_hoc_reason_name(piece.reason));
    Words found;
    // A piece longer than a chunk is cut into parts the model can take.
    for (const auto& [from, to] : split_ad_hoc_piece(piece.start, piece.end)) {
      const double ps = tsecs(from), pe = tsecs(to);
      // Both indexes are kept within the buffer, since a piece's padded or rounded edges could lie
      // outside it.
      const uint64_t i0 = sample_count_index(std::max(ps * kParakeetSampleRate, 0.0));
      const uint64_t i1 = sample_count_index(std::min(double(n), pe * kParakeetSampleRate));
      auto got = model.transcribe_words(sample_range(samples, i0, i1));
      if (!got) return std::unexpected(got.error());
      for (auto& w : *got) {
        w.start += ps;
        w.end += ps;
        // Words are held inside the part that produced them. In a part from 10 to 12 s, a word at
        // 12.1 to 12.3 s first gets the end 12, and then its start is pulled back to 12 so that it
        // doesn't run backwards.
        w.start = std::max(w.start, ps);
        w.end = std::min(w.end, pe);
        if (w.start > w.end) w.start = w.end;
        found.push_back(std::move(w));
      }
    }
    if (found.empty()) continue;
    const double first = found.front().start;
    // The piece's words go in as one block, before the first word that starts later than the block
    // does. A word with the same start stays ahead of it, and with no later word the block goes to
    // the end.
    auto at = std::find_if(words.begin(), words.end(), [&](const TranscriptionToken& w) { return w.start > first; });
    words.insert(at, std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }

  // Done after the merge, so recovered words get the same padding and final timing as the others.
  pad_word_edges(words, speech);
  return finalize_word_timings(words);
}

struct ParakeetTranscriber::Parts {
  ParakeetModel model;
  // Carries its recurrent state from one detection to the next.
  vad::SileroVad vad;
  // One run at a time: a second caller waits for the first.
  std::mutex run;
};

ParakeetTranscriber::ParakeetTranscriber(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
// Defined here because deleting the parts needs their complete type.
ParakeetTranscriber::~ParakeetTranscriber() = default;

std::expected<std::unique_ptr<ParakeetTranscriber>, TranscribeError> parakeet_transcriber_new(
    ParakeetTranscriberPaths paths) {
  log::info(kTranscriberTarget, "Initializing Parakeet transcription processor...");
  auto model = parakeet_model_load({std::move(paths.parakeet_model_decoder_path),
                                    std::move(paths.parakeet_model_encoder_part_paths),
                                    std::move(paths.parakeet_model_nemo_path), std::move(paths.parakeet_model_vocab_path)});
  if (!model) return std::unexpected(model.error().to_transcribe_error().context("Failed to initialize Parakeet model"));
  auto detector = vad::silero_vad_new(paths.silero_vad_model_path, kParakeetVadThreshold);
  if (!detector) return std::unexpected(TranscribeError(detector.error().message));
  // Built in place in field order (model, detector, new mutex), since a mutex can't be moved.
  return std::unique_ptr<ParakeetTranscriber>(new ParakeetTranscriber(
      std::unique_ptr<ParakeetTranscriber::Parts>(new ParakeetTranscriber::Parts{std::move(*model), std::move(*detector), {}})));
}

std::expected<Words, TranscribeError> ParakeetTranscriber::transcribe(TranscribeOptions options) {
  // Held until the function returns, because the detector's state changes during a run. A waiting
  // caller reports no progress and sees no cancel until it gets the lock.
  std::lock_guard lock(parts_->run);
  report_progress(options, 0.0f);
  if (cancelled(options)) return std::unexpected(transcription_aborted());
  auto samples = load_transcription_samples({options.media_path, kParakeetSampleRate, true, true});
  if (!samples) return std::unexpected(std::move(samples).error().context("Failed to load samples"));

  report_progress(options, 0.1f);
  if (cancelled(options)) return std::unexpected(transcription_aborted());
  auto found = vad::silero_vad_detect_speech(parts_->vad, *samples);
  if (!found) return std::unexpected(TranscribeError(found.error().message));
  report_progress(options, 0.2f);
  if (cancelled(options)) return std::unexpected(transcription_aborted());

  std::vector<timeline_ops::Interval> detected;
  for (const auto& s : found->segments) detected.push_back({s.start, s.end});
  // The widened segments are used from here on, both for what the model hears and for finding
  // speech without words.
  const std::vector<SpeechSegment> speech = timeline_ops::grow_segments(detected, kVadMargin);
  ModelChunks chunks(parts_->model);
  return parakeet_transcribe_speech(*samples, speech, chunks, options);
}

}  // namespace ostrel::transcribe::parakeet
