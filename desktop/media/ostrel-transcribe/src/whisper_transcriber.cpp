/*
 * Turns a media file into timed words with a Whisper model, and separately ranks the likely
 * languages of a file. A run loads 16 kHz samples, finds speech, joins the widened stretches into
 * one buffer and hands that to the engine. Token times come back counted from the start of that
 * buffer, so they are mapped onto the file's timeline before tokens become words. The speech
 * detector and engine state are reused from run to run, so a run holds a lock. Language detection
 * builds its own context and state instead.
 */
#include "ostrel/transcribe/whisper_transcriber.hpp"

#include <algorithm>
#include <fstream>

#include <fmt/format.h>

#include "ostrel/decode/decoder.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/timeline_ops/intervals/grow_segments.hpp"
#include "ostrel/transcribe/load_samples.hpp"

namespace ostrel::transcribe {

namespace {

constexpr std::string_view kWhisperTarget = "ostrel_transcribe::whisper";
// 50 ms on each side of every stretch of speech.
constexpr int64_t kWhisperSpeechMargin = 500;
// 30 s of mono audio at the 16000 Hz asked of the decoder: 30 x 16000 = 480000.
constexpr size_t kLanguageDetectionSamples = 480000;

// A path in its quoted debug form: "\"/a/b\"".
std::string whisper_quoted(const std::filesystem::path& path) {
  std::string out = "\"";
  for (char c : path.string()) {
    // Quotes and backslashes inside the path are escaped, so the closing quote in the log stays
    // unambiguous.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string whisper_quoted_list(std::span<const std::filesystem::path> paths) {
  std::string out = "[";
  for (size_t i = 0; i < paths.size(); ++i) out += (i ? ", " : "") + whisper_quoted(paths[i]);
  return out + "]";
}

TranscribeError whisper_vad_error(const vad::VadError& error) { return TranscribeError(error.message); }

}  // namespace

TranscribeError transcribe_error_from(const whisper::WhisperError& error) { return TranscribeError(error.debug()); }

// A single path is opened by the engine itself. Several paths are parts of one model, joined byte
// for byte in the order given, so the caller must list them in sequence.
std::expected<whisper::WhisperContext, TranscribeError> whisper_load_context(std::span<const std::filesystem::path> paths) {
  const auto params = whisper::WhisperContextParameters::program_defaults();
  if (paths.empty()) return std::unexpected(TranscribeError("at least one model path is required to load a Whisper context"));
  if (paths.size() == 1) {
    log::info(kWhisperTarget, "Loading Whisper context from single model: {}", whisper_quoted(paths[0]));
    // The path's bytes go to the engine as they are: a file name need not be UTF-8 here.
    auto ctx = whisper::WhisperContext::from_file(paths[0].string(), params);
    if (!ctx) return std::unexpected(transcribe_error_from(ctx.error()));
    return std::move(*ctx);
  }
  log::info(kWhisperTarget, "Loading Whisper context from multiple models: {}", whisper_quoted_list(paths));
  uintmax_t total = 0;
  // This first pass adds up the sizes so that the buffer is allocated once, and a missing part
  // fails here, before any part is read.
  for (const auto& path : paths) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return std::unexpected(TranscribeError(fmt::format("{}: {}", ec.message(), path.string())));
    total += size;
  }
  std::vector<std::byte> bytes;
  bytes.reserve(total);
  for (const auto& path : paths) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(TranscribeError(fmt::format("Failed to open {}", path.string())));
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return std::unexpected(TranscribeError(fmt::format("{}: {}", ec.message(), path.string())));
    const size_t at = bytes.size();
    bytes.resize(at + size);
    in.read(reinterpret_cast<char*>(bytes.data() + at), static_cast<std::streamsize>(size));
    // A short read would leave zero bytes in the middle of the model, so it fails the load and
    // names the part.
    if (static_cast<uintmax_t>(in.gcount()) != size) {
      return std::unexpected(TranscribeError(fmt::format("Failed to read {}", path.string())));
    }
  }
  auto ctx = whisper::WhisperContext::from_buffer(bytes, params);
  if (!ctx) return std::unexpected(transcribe_error_from(ctx.error()));
  return std::move(*ctx);
}

// Builds the parts in order and stops at the first failure: the state needs a loaded context, and
// the speech detector comes last, so a bad model is reported before a bad detector path.
std::expected<std::unique_ptr<WhisperTranscriber>, TranscribeError> whisper_model_load(const WhisperTranscriberConfig& config) {
  log::info(kWhisperTarget, "Initializing Whisper transcription processor...");
  whisper::install_whisper_logging();
  auto ctx = whisper_load_context(config.whisper_model_paths);
  if (!ctx) return std::unexpected(std::move(ctx).error());
  auto state = whisper::WhisperState::create(*ctx);
  if (!state) return std::unexpected(transcribe_error_from(state.error()));
  auto detector = vad::silero_vad_new(config.silero_vad_model_path, 0.2f);
  if (!detector) return std::unexpected(whisper_vad_error(detector.error()));
  return std::make_unique<WhisperTranscriber>(std::move(*detector), std::move(*ctx), std::move(*state), config.n_threads);
}

WhisperTranscriber::WhisperTranscriber(vad::SileroVad vad, whisper::WhisperContext context, whisper::WhisperState state,
                                       int32_t n_threads)
    : vad_(std::move(vad)), context_(std::move(context)), state_(std::move(state)), n_threads_(n_threads) {}

// Loading happens before the run lock is taken, so a second call on the same transcriber can load
// its samples while another run is in progress.
std::expected<std::vector<TranscriptionToken>, TranscribeError> WhisperTranscriber::transcribe(TranscribeOptions options) {
  auto samples = load_transcription_samples(
      LoadSamplesOptions{.media_path = options.media_path, .sample_rate = 16000, .adjust_gain = true, .enhance = true});
  if (!samples) return std::unexpected(std::move(samples).error().context("Failed to load samples"));
  return transcribe_samples(*samples, options);
}

std::expected<std::vector<TranscriptionToken>, TranscribeError> WhisperTranscriber::transcribe_samples(
    std::span<const float> samples, const TranscribeOptions& options) {
  // Held to the end of the run, results included: vad_ and state_ are shared by all calls on this
  // object, and the tokens are read back out of state_ after the engine returns.
  std::lock_guard lock(run_);
  // Checked after the lock, so a call that was cancelled while it waited for another run ends
  // before speech detection.
  if (cancelled(options)) return std::unexpected(transcription_aborted());

  auto detection = vad::silero_vad_detect_speech(vad_, samples);
  if (!detection) return std::unexpected(whisper_vad_error(detection.error()));
  std::vector<timeline_ops::Interval> found;
  found.reserve(detection->segments.size());
  for (const auto& s : detection->segments) found.push_back({s.start, s.end});
  std::vector<vad::SpeechSegment> widened;
  for (const auto& s : timeline_ops::grow_segments(found, kWhisperSpeechMargin)) widened.push_back({s.start, s.end});

  // The buffer must outlive the engine run, since its two lists of stretches are needed to map
  // each token time back.
  const SpeechBuffer buffer = build_speech_buffer(samples, std::move(widened));
  // No speech is a successful result with no words, and the engine is not started.
  if (buffer.samples.empty()) {
    log::warn(kWhisperTarget, "Filtered audio is empty, returning empty transcription result");
    return std::vector<TranscriptionToken>{};
  }

  whisper::FullParams params(whisper::SamplingStrategy::greedy(1));
  // The token times t0 and t1 read below are filled in by the engine because of this setting.
  params.set_token_timestamps(true);
  // Zero or a negative count leaves the engine's own default in place.
  if (n_threads_ > 0) params.set_n_threads(n_threads_);
  // Without a language the engine detects one. A code that cannot be passed on, such as one with a
  // NUL inside, fails here before the run.
  auto language = params.set_language(options.language ? std::optional<std::string_view>(*options.language) : std::nullopt);
  if (!language) return std::unexpected(transcribe_error_from(language.error()));
  // This run's own callbacks: the engine hands them back through the run's user data.
  // The engine counts whole 30 s windows, so its percent can pass 100 on the last one: the
  // fraction is held within 0..1.
  params.set_progress_callback(std::make_shared<const std::function<void(int)>>([on_progress = options.on_progress](int p) {
    // Both the pointer and the function it holds may be empty. A percent of 37 is reported as
    // 0.37, and 104 as 1.0.
    if (on_progress && *on_progress) (*on_progress)(static_cast<float>(std::clamp(p, 0, 100)) / 100.0f);
  }));
  // Answering true makes the engine's run fail, so a cancel in mid-run surfaces as the engine's
  // error below and not as transcription_aborted().
  params.set_abort_callback(std::make_shared<const std::function<bool()>>(
      [is_cancelled = options.is_cancelled] { return is_cancelled && *is_cancelled && (*is_cancelled)(); }));

  if (auto run = state_.full(std::move(params), buffer.samples); !run) {
    return std::unexpected(transcribe_error_from(run.error()));
  }

  std::vector<TranscriptionToken> raw;
  for (int i = 0; i < state_.n_segments(); ++i) {
    // The segment text is fetched just as a check: on failure the whole segment is skipped, while
    // a failed token further down costs that token alone.
    if (auto text = state_.segment_text(i); !text) {
      log::error(kWhisperTarget, "failed to get segment text: {}", text.error().debug());
      continue;
    }
    for (int j = 0; j < state_.n_tokens(i); ++j) {
      auto text = state_.token_text(i, j);
      if (!text) {
        log::error(kWhisperTarget, "failed to get token text: {}", text.error().debug());
        continue;
      }
      // Dropped before merging, because a marker has no leading space and would be glued onto the
      // word before it.
      if (is_whisper_special_token(*text)) continue;
      const auto data = state_.token_data(i, j);
      // Engine times are hundredths of a second, while the stretches count in tenths of a
      // millisecond: t0 = 150 becomes 1.5 s, then 15000 ticks.
      const int64_t tick0 = vad::tenths_of_ms(static_cast<double>(data.t0) / 100.0);
      const int64_t tick1 = vad::tenths_of_ms(static_cast<double>(data.t1) / 100.0);
      auto mapped = map_token_to_file(tick0, tick1, buffer);
      if (!mapped) return std::unexpected(std::move(mapped).error());
      TranscriptionToken token;
      token.text = std::move(*text);
      token.start = mapped->first;
      token.end = mapped->second;
      raw.push_back(std::move(token));
    }
  }

  // Merging must come before trimming, since the leading space of a token is what marks the start
  // of a new word.
  auto words = merge_tokens_into_words(raw);
  for (auto& word : words) word.text = trim_unicode_whitespace(word.text);
  return finalize_word_timings(words);
}

// Takes the decoder's samples without the gain and enhancement steps that a transcription asks
// for. The last item is kept whole, so the result can run a little past 480000 samples.
std::expected<std::vector<float>, TranscribeError> whisper_language_detection_samples(const std::filesystem::path& media_path) {
  decode::DecoderOptions decoder_options;
  decoder_options.path = media_path;
  decoder_options.streams = decode::DecodeStreams::Audio;
  decoder_options.audio_channels = sample::AudioChannelLayout::mono();
  decoder_options.audio_sample_rate = 16000;
  decoder_options.backend = decode::DecoderBackend::Auto;
  auto decoder = decode::open_decoder(std::move(decoder_options));
  if (!decoder) return std::unexpected(transcribe_error_from(decoder.error()).context("Failed to open decoder"));

  std::vector<float> samples;
  while (samples.size() < kLanguageDetectionSamples) {
    auto item = (*decoder)->next_sample();
    if (!item) return std::unexpected(transcribe_error_from(item.error()));
    // An empty item is the end of the stream: a shorter file gives what it has, and one without
    // audio gives an empty list, not an error.
    if (!*item) break;
    const auto* audio = std::get_if<sample::AudioSamplePtr>(&**item);
    if (audio == nullptr) break;
    const auto values = (*audio)->data();
    samples.insert(samples.end(), values.begin(), values.end());
  }

  return samples;
}

std::expected<std::vector<std::pair<std::string, float>>, TranscribeError> whisper_detect_language(
    const std::filesystem::path& media_path, const std::filesystem::path& model_path) {
  whisper::install_whisper_logging();
  auto ctx = whisper::WhisperContext::from_file(model_path.string(), whisper::WhisperContextParameters::program_defaults());
  if (!ctx) return std::unexpected(transcribe_error_from(ctx.error()));
  auto state = whisper::WhisperState::create(*ctx);
  if (!state) return std::unexpected(transcribe_error_from(state.error()));

  auto samples = whisper_language_detection_samples(media_path);
  if (!samples) return std::unexpected(std::move(samples).error());
  // The spectrogram is stored in the state, where lang_detect reads it, so this call must come
  // first. It also refuses an empty sample list.
  if (auto mel = state->pcm_to_mel(*samples, 1); !mel) return std::unexpected(transcribe_error_from(mel.error()));
  auto detected = state->lang_detect(0, 1);
  if (!detected) return std::unexpected(transcribe_error_from(detected.error()));
  std::vector<std::pair<std::string, float>> out;
  out.reserve(detected->second.size());
  // The position in the probability list is the engine's language id. An id without a code is kept
  // as "unknown", so the result has one entry per probability.
  for (size_t id = 0; id < detected->second.size(); ++id) {
    out.emplace_back(whisper::whisper_language_code(static_cast<int>(id)).value_or("unknown"), detected->second[id]);
  }
  // Most probable first; equal probabilities stay in id order because the sort is stable.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

}  // namespace ostrel::transcribe
