#pragma once
// The whisper transcriber: finds the speech in a media file with the Silero detector, widens
// each stretch by 50 ms, lays the stretches end to end into one shorter buffer, transcribes it
// with a whisper model in one run, maps every token back onto the file's timeline and joins
// the engine's word pieces into words. Also: the spoken language of a file from its first 30 s.
//
//   auto t = whisper_model_load({.whisper_model_paths = {model}, .silero_vad_model_path = vad});
//   auto words = (*t)->transcribe({.language = std::nullopt, .media_path = media});
//   auto languages = whisper_detect_language(media, tiny_model);  // most probable first
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/transcribe/transcriber.hpp"
#include "ostrel/vad/silero.hpp"
#include "ostrel/whisper/whisper.hpp"

namespace ostrel::transcribe {

struct WhisperTranscriberConfig {
  // One model file, or the part files of one model, joined in this order.
  std::vector<std::filesystem::path> whisper_model_paths;
  std::filesystem::path silero_vad_model_path;
  // Engine threads per run; 0 keeps the engine's default (the smaller of 4 and the hardware
  // threads). The tests run the engine on one thread: its threads meet at a barrier after every
  // step of the graph, which on a machine loaded with other tests costs far more than it saves.
  int32_t n_threads = 0;
};

// The speech of a file laid end to end: for every stretch its place in the buffer (retimed)
// beside its place in the file (original), in 0.1 ms ticks.
struct SpeechBuffer {
  std::vector<float> samples;
  std::vector<vad::SpeechSegment> retimed_vads;
  std::vector<vad::SpeechSegment> original_vads;
};

// Lays the stretches `original_vads` (sorted, without overlaps) of 16 kHz `samples` end to end.
SpeechBuffer build_speech_buffer(std::span<const float> samples, std::vector<vad::SpeechSegment> original_vads);

// Maps a token's start and end (ticks on the buffer's timeline) back onto the file's timeline,
// in seconds. A token that starts inside a retimed stretch is shifted with it (its end by the
// same amount). A token that starts at or past a stretch's edge (the engine's times can reach
// the end of the buffer and beyond) goes to the nearest stretch, the earlier one on ties, and
// is clamped into that stretch's place in the file.
std::expected<std::pair<double, double>, TranscribeError> map_token_to_file(int64_t tick0, int64_t tick1,
                                                                            const SpeechBuffer& buffer);

// The engine's timestamp and segment-boundary tokens: texts starting with "[_TT", "[_BEG_]" or
// "[_END_]".
bool is_whisper_special_token(std::string_view text);

// Joins word pieces into words: a piece starting with a space begins a word, any other piece
// continues the last word unless it starts more than 0.5 s after that word's end (then it is
// dropped).
std::vector<TranscriptionToken> merge_tokens_into_words(std::span<const TranscriptionToken> tokens);

// Unicode white space removed at both ends.
std::string trim_unicode_whitespace(std::string_view text);

class WhisperTranscriber final : public Transcriber {
 public:
  WhisperTranscriber(vad::SileroVad vad, whisper::WhisperContext context, whisper::WhisperState state,
                     int32_t n_threads = 0);
  std::expected<std::vector<TranscriptionToken>, TranscribeError> transcribe(TranscribeOptions options) override;

  // The words of 16 kHz samples already loaded (the steps after loading): speech detection,
  // the speech buffer, the run, the mapping back.
  std::expected<std::vector<TranscriptionToken>, TranscribeError> transcribe_samples(std::span<const float> samples,
                                                                                     const TranscribeOptions& options);

 private:
  std::mutex run_;  // one run at a time on the one state
  vad::SileroVad vad_;
  whisper::WhisperContext context_;
  whisper::WhisperState state_;
  int32_t n_threads_ = 0;
};

// Loads the model (one file, or the part files joined in memory), one decoding state, and the
// Silero detector with threshold 0.2.
std::expected<std::unique_ptr<WhisperTranscriber>, TranscribeError> whisper_model_load(const WhisperTranscriberConfig& config);

// The context of a model: the file itself, or the part files read whole into one buffer.
std::expected<whisper::WhisperContext, TranscribeError> whisper_load_context(std::span<const std::filesystem::path> paths);

// The audio that language detection looks at: 16 kHz mono samples of the file from its start,
// decoded item by item until 30 s (480000 samples) are reached or passed, or the audio ends.
// Nothing levelled or cleaned.
std::expected<std::vector<float>, TranscribeError> whisper_language_detection_samples(const std::filesystem::path& media_path);

// (language code, probability) for every language the engine knows, most probable first, from
// the first 30 s of the file's audio.
std::expected<std::vector<std::pair<std::string, float>>, TranscribeError> whisper_detect_language(
    const std::filesystem::path& media_path, const std::filesystem::path& model_path);

// The engine's error as a transcription error (its debug form).
TranscribeError transcribe_error_from(const whisper::WhisperError& error);

}  // namespace ostrel::transcribe
