/*
 * Turns one media file into a stored transcription, using one of the processors that the arguments
 * offer. The run's coroutine first settles the processor and the language, if need be by detecting
 * the language on a blocking thread, then loads the model and transcribes on a blocking thread as
 * well. Two things link that thread to the coroutine side: a broadcast channel carries progress
 * out to a detached forwarder, which feeds the task's sink, and a shared atomic flag carries a
 * cancellation in. Failures travel as text and become a TaskError at the end of the run.
 */
#include "tasks/transcribe_media.hpp"

#include <atomic>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ostrel/async/blocking.hpp"
#include "ostrel/async/broadcast.hpp"
#include "ostrel/async/spawn.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/transcribe/models.hpp"
#include "ostrel/transcribe/parakeet/transcriber.hpp"
#include "ostrel/transcribe/whisper_transcriber.hpp"

namespace ostrel::app::tasks {

namespace {

using ::ostrel::tasks::TranscribeMediaTaskArgs;
using ::ostrel::tasks::TranscribeMediaTaskResult;
using ::ostrel::tasks::TranscribeMediaTaskUpdate;
using ::ostrel::tasks::TranscribeProcessor;
using Processor = TranscribeProcessor;

std::vector<std::filesystem::path> paths_of(const std::vector<task::TaskPath>& paths) {
  std::vector<std::filesystem::path> out;
  for (const auto& p : paths) out.emplace_back(p.text);
  return out;
}

// The transcription step, on a blocking thread.
std::expected<store::Transcription, std::string> run_transcription(std::filesystem::path media_path,
                                                                   std::optional<std::string> language,
                                                                   Processor processor,
                                                                   async::BroadcastSender<float> progress,
                                                                   std::shared_ptr<std::atomic<bool>> abort) {
  // Stored below as the transcription's engine, so the result tells which processor made it.
  const std::string name(processor_name(processor));
  std::unique_ptr<transcribe::Transcriber> transcriber;
  if (const auto* w = processor.get_if<Processor::Whisper>()) {
    // Both whisper variants go through the same loader, which takes a list of model files; here
    // the list has a single entry.
    auto made = transcribe::whisper_model_load({{w->whisper_model_path.text}, w->silero_vad_model_path.text});
    if (!made) return std::unexpected("Failed to create Whisper transcriber: " + made.error().to_string());
    transcriber = std::move(*made);
  } else if (const auto* t = processor.get_if<Processor::WhisperLargeV3Turbo>()) {
    auto made = transcribe::whisper_model_load({paths_of(t->whisper_model_paths), t->silero_vad_model_path.text});
    if (!made) return std::unexpected("Failed to create WhisperLargeV3Turbo transcriber: " + made.error().to_string());
    transcriber = std::move(*made);
  } else {
    // The two whisper kinds are ruled out by now, so the pointer is dereferenced without a test. A
    // further kind of processor needs a branch of its own before this one.
    const auto& k = *processor.get_if<Processor::Parakeet>();
    auto made = transcribe::parakeet::parakeet_transcriber_new(
        {k.parakeet_model_decoder_path.text, paths_of(k.parakeet_model_encoder_part_paths),
         k.parakeet_model_nemo_path.text, k.parakeet_model_vocab_path.text, k.silero_vad_model_path.text});
    if (!made) return std::unexpected("Failed to create Parakeet transcriber: " + made.error().to_string());
    transcriber = std::move(*made);
  }
  transcribe::TranscribeOptions options;
  options.language = std::move(language);
  options.media_path = std::move(media_path);
  // A value sent while nobody receives is dropped: progress never holds the transcriber up.
  options.on_progress = transcribe::make_progress([progress](float value) { (void)progress.send(value); });
  // The probe shares ownership of the flag, so it can still read it after the run that created it
  // is gone.
  options.is_cancelled = transcribe::make_cancel_probe([abort] { return abort->load(); });
  auto tokens = transcriber->transcribe(std::move(options));
  if (!tokens) return std::unexpected("Failed to process: " + tokens.error().to_string());
  store::Transcription transcription;
  transcription.engine = name;
  // All tokens go into a single segment.
  transcription.segments.push_back(store::TranscriptionSegment{std::move(*tokens)});
  return transcription;
}

// Language inference, on a blocking thread: "en" when detection fails or finds no allowed one.
std::string infer_language(const std::filesystem::path& media_path, const std::filesystem::path& tiny_model,
                           const std::vector<std::string>& languages) {
  log::info(kTranscribeMediaTarget, "Inferring current language for media: {}", media_path.string());
  auto detected = transcribe::whisper_detect_language(media_path, tiny_model);
  if (!detected) {
    log::warn(kTranscribeMediaTarget, "Failed to infer current language, defaulting to english: {}",
              detected.error().to_string());
    return "en";
  }
  log::info(kTranscribeMediaTarget, "Top 10 detected languages:");
  for (size_t i = 0; i < detected->size() && i < 10; ++i)
    log::info(kTranscribeMediaTarget, "- {}: {}", (*detected)[i].first, (*detected)[i].second);
  // The answer is an entry of `languages` or the "en" below, which need not be among them.
  if (auto picked = pick_inferred_language(*detected, languages)) return *picked;
  log::warn(kTranscribeMediaTarget, "No detected language matches available languages, defaulting to english");
  return "en";
}

asio::awaitable<void> forward_transcription_progress(async::BroadcastReceiver<float> progress,
                                                     std::shared_ptr<TaskUpdateSink> sink) {
  // Ends when the channel yields no further value. Each update is sent before the next value is
  // taken, so the sink gets them in the order received.
  while (auto value = co_await progress.recv()) {
    TranscribeMediaTaskUpdate update{TranscribeMediaTaskUpdate::Progress{*value}};
    auto boxed = task::make_task_update(std::move(update));
    co_await sink->send(std::move(boxed));
  }
}

// Sets the abort flag when the run ends before the transcriber has: a cancelled run is abandoned
// at its wait, and the transcriber on its thread then stops at its next checkpoint. Held by the
// run itself, so nothing outlives the run waiting for a cancellation that never comes.
struct AbortOnExit {
  std::shared_ptr<std::atomic<bool>> flag;
  // Must be true before every ordinary way out of the run, errors included. Left false, the
  // destructor logs a cancellation and raises the flag.
  bool finished = false;
  ~AbortOnExit() {
    if (!finished) {
      log::info(kTranscribeMediaTarget, "Transcribe media task cancelled, updating abort atomic");
      flag->store(true);
    }
  }
};

}  // namespace

std::string_view processor_name(const TranscribeProcessor& processor) {
  switch (processor.kind()) {
    case TranscribeProcessor::Kind::Whisper: return "Whisper";
    case TranscribeProcessor::Kind::Parakeet: return "Parakeet";
    case TranscribeProcessor::Kind::WhisperLargeV3Turbo: return "WhisperLargeV3Turbo";
  }
  // Reached only by a kind outside the three cases, so that every path returns a value.
  return "Whisper";
}

// The order of `detected` decides, not that of `languages`, and the scores are not looked at: with
// "en", "de", "fr" detected and "fr", "de" allowed, the answer is "de". An empty `languages`
// matches nothing.
std::optional<std::string> pick_inferred_language(const std::vector<std::pair<std::string, float>>& detected,
                                                  const std::vector<std::string>& languages) {
  for (size_t i = 0; i < detected.size() && i < 10; ++i)
    for (const auto& allowed : languages)
      if (detected[i].first == allowed) return allowed;
  return std::nullopt;
}

// The answer's index points into `processors`, which must not be empty, since the fallback reads
// its front. With Whisper and WhisperLargeV3Turbo offered in that order, "da" gives index 1 and
// "fr" index 0. With WhisperLargeV3Turbo and Parakeet, a language that is neither "da" nor one of
// Parakeet's falls through to index 0.
ProcessorChoice choose_processor(const std::vector<TranscribeProcessor>& processors, const std::string& language) {
  const auto first_of = [&](TranscribeProcessor::Kind kind) -> std::optional<size_t> {
    for (size_t i = 0; i < processors.size(); ++i)
      if (processors[i].kind() == kind) return i;
    return std::nullopt;
  };
  // The kind must be offered and the language must fit; if either fails, the next rule gets its
  // turn.
  if (auto p = first_of(TranscribeProcessor::Kind::Parakeet); p && transcribe::is_parakeet_language(language))
    return {*p, "Inferred language " + language + " is supported by Parakeet, using Parakeet processor"};
  if (auto t = first_of(TranscribeProcessor::Kind::WhisperLargeV3Turbo); t && language == "da")
    return {*t, "Inferred language " + language +
                    " is supported by WhisperLargeV3Turbo, using WhisperLargeV3Turbo processor"};
  if (auto w = first_of(TranscribeProcessor::Kind::Whisper))
    return {*w, "Inferred language " + language + " is supported by Whisper, using Whisper processor"};
  return {0, "No suitable processor found for inferred language " + language + ", using fallback processor (" +
                 std::string(processor_name(processors.front())) + ")"};
}

RunResult<TranscribeMediaTask> transcribe_media_run(const TranscribeMediaTaskArgs& args,
                                                    std::shared_ptr<TaskUpdateSink> sink) {
  const std::filesystem::path media_path = args.media_path.text;
  // The languages as a quoted list: ["de", "fr"].
  log::info(kTranscribeMediaTarget, "Starting transcription for media: {}, languages: {}. Processors:",
            media_path.string(), args.languages);
  for (const auto& p : args.processors) log::info(kTranscribeMediaTarget, "- {}", processor_name(p));

  async::Broadcast<float> progress(kTranscribeProgressCapacity);
  auto executor = co_await asio::this_coro::executor;
  // Started before any work, so the receiver is already in place when the transcriber reports. The
  // run does not wait for the forwarder, which has its own pointer to the sink.
  async::spawn_detached(executor, forward_transcription_progress(std::move(progress.receiver), sink));
  // From here on, leaving the coroutine by cancellation or exception raises the flag. Only the
  // transcription step is handed the flag; language inference does not see it.
  AbortOnExit abort{std::make_shared<std::atomic<bool>>(false)};

  if (args.processors.empty()) {
    abort.finished = true;
    co_return std::unexpected(TaskError::other("No transcription processors provided"));
  }
  // A single processor is taken as it is, without inference, and `inferred` then stays empty.
  size_t chosen = 0;
  std::optional<std::string> inferred;
  if (args.processors.size() > 1) {
    auto infer = [media_path, tiny = std::filesystem::path(args.whisper_tiny_model_path.text),
                  languages = args.languages] { return infer_language(media_path, tiny, languages); };
    auto language = co_await async::spawn_blocking(std::move(infer));
    // Only a failure of the blocking call itself ends the run here; a failed detection has already
    // become "en" in infer_language.
    if (!language) {
      abort.finished = true;
      co_return std::unexpected(TaskError::other("Failed to join inference task: " + language.error().text()));
    }
    inferred = *language;
    auto choice = choose_processor(args.processors, *inferred);
    log::info(kTranscribeMediaTarget, "{}", choice.log_line);
    chosen = choice.index;
  }
  // A sole allowed language wins over the inferred one. With none or several allowed, the inferred
  // one is used, and with a single processor that is no language at all, so the transcriber gets
  // an empty option.
  std::optional<std::string> language = args.languages.size() == 1 ? std::optional(args.languages[0]) : inferred;

  // The step owns all that it uses, because its thread may still be working after a cancelled run
  // has dropped its locals and arguments. It is mutable since it moves the processor and the
  // sender out of its captures, and so is good for one call.
  auto step = [media_path, language, processor = args.processors[chosen], sender = std::move(progress.sender),
               flag = abort.flag]() mutable {
    return run_transcription(media_path, language, std::move(processor), std::move(sender), flag);
  };
  auto outcome = co_await async::spawn_blocking(std::move(step));
  // Set as soon as the wait returns, before the outcome is examined, so a failed transcription
  // does not count as a cancellation. A run aborted during the wait never gets here, and the
  // guard's destructor then raises the flag.
  abort.finished = true;
  if (!outcome) co_return std::unexpected(TaskError::other(outcome.error().text()));
  // The outer layer tells whether the blocking call came through, the inner one whether the
  // transcription did.
  if (!*outcome) co_return std::unexpected(TaskError::other(outcome->error()));
  co_return TranscribeMediaTaskResult{std::move(**outcome)};
}

}  // namespace ostrel::app::tasks
