/*
 * Runs transcriptions as a single coroutine that takes requests from a queue one at a time. The
 * handle functions at the end only wrap their arguments into a request and queue it;
 * handle_request then picks the handler. Scheduling a medium adds an entry and starts two detached
 * coroutines, which never touch the actor's state but send UpdateTaskStatus requests back through
 * the same queue. The entries are therefore read and changed by the actor loop alone and need no
 * lock. Whatever a handler waits for also holds up the requests queued behind it.
 */
#include "process/main/runtime/actors/transcription/transcription_actor.hpp"

#include <algorithm>

#include "ostrel/async/spawn.hpp"
#include "ostrel/folders/folders.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/store/gen/commands.hpp"
#include "ostrel/store/gen/lookup.hpp"
#include "ostrel/store/project_queries.hpp"
#include "ostrel/task/kinds/media_work.hpp"
#include "ostrel/transcribe/models.hpp"

namespace ostrel::app::actors::transcription {

namespace {

namespace cmd = ::ostrel::store::cmd;
using Result = std::expected<void, ActorError>;
using TaskId = ::ostrel::task::TaskRequestId;
using Self = async::Sender<TranscriptionActorRequest>;
using Models = std::vector<store::TranscriptionModel>;
namespace tk = ::ostrel::tasks;

inline constexpr std::string_view kTaskKind = "transcribe_media";

// What the actor keeps of a task it started; a finished one keeps its outcome's kind, not the
// transcript.
struct TranscriptionTaskEntry {
  std::string project_id;
  std::string media_id;
  TranscriptionTaskStatus status;
  TaskId task_id = 0;
};

// Lives by value in the frame of run_transcription_actor, and the handlers get a reference to it.
// The detached coroutines outlast a handler call, so they receive copies of the task handle and
// the sender instead of this reference.
struct Actor {
  runtime::StoreManagerHandle store;
  module::ModuleActorHandle module;
  task::TaskActorHandle task;
  runtime::CommandSender commands;
  Self self;
  asio::any_io_executor executor;
  TranscriptionActorOptions options;
  // An entry stays after its task ends, which is how a late progress report is recognised. One
  // medium of a project can thus have several entries, but at most one of them is active.
  std::vector<TranscriptionTaskEntry> entries;
};

std::string model_name(store::TranscriptionModel model) {
  switch (model) {
    case store::TranscriptionModel::Whisper: return "Whisper";
    case store::TranscriptionModel::Parakeet: return "Parakeet";
    case store::TranscriptionModel::WhisperLargeV3Turbo: return "WhisperLargeV3Turbo";
  }
  return "";
}

// Two models give [Whisper, Parakeet] and an empty list gives [], for the log line in schedule.
std::string models_text(const Models& models) {
  std::string out = "[";
  for (size_t i = 0; i < models.size(); ++i) out += (i ? ", " : "") + model_name(models[i]);
  return out + "]";
}

std::string languages_text(const std::vector<std::string>& languages) {
  std::string out = "[";
  for (size_t i = 0; i < languages.size(); ++i) out += (i ? ", \"" : "\"") + languages[i] + "\"";
  return out + "]";
}

// A receiver that missed 3 updates gives Lagged(3).
std::string recv_error_text(const async::RecvError& e) {
  if (e.is_lagged()) return "Lagged(" + std::to_string(e.missed) + ")";
  return "Closed";
}

bool contains(const Models& models, store::TranscriptionModel model) {
  return std::find(models.begin(), models.end(), model) != models.end();
}

// The catalogue's modules, of which the model files come first.
using Module = module::ModuleId;

// Turns the module actor's answer into the path type that the task arguments use and passes its
// error on unchanged. The actor loop waits along until the answer comes.
asio::awaitable<std::expected<::ostrel::task::TaskPath, ActorError>> module_path(const Actor& a, Module m) {
  auto path = co_await module::module_actor_get_path(a.module, m);
  if (!path) co_return std::unexpected(std::move(path.error()));
  co_return ::ostrel::task::TaskPath{path->string()};
}

// The processors of the models, always in the order whisper, large whisper, Parakeet, with the
// tiny model that detects the language last; one module request at a time.
struct Processors {
  std::vector<tk::TranscribeProcessor> processors;
  ::ostrel::task::TaskPath tiny;
};

asio::awaitable<std::expected<Processors, ActorError>> build_processors(const Actor& a, const Models& models,
                                                                       const ::ostrel::task::TaskPath& vad) {
  using P = tk::TranscribeProcessor;
  Processors out;
// A macro rather than a function, because it has to leave build_processors itself when a path is
// missing and to declare the variable in the caller's block. It expands to several statements, so
// it must not stand as the body of an if without braces.
#define OSTREL_PATH(var, module)                                    \
  auto var = co_await module_path(a, module);                       \
  if (!var) co_return std::unexpected(std::move(var.error()));
  // The models are tested one by one instead of looping over the list, so the list's order has no
  // effect: Parakeet before Whisper in the list still gives the Whisper processor first.
  if (contains(models, store::TranscriptionModel::Whisper)) {
    OSTREL_PATH(small, Module::WhisperModelGgmlSmallQ5)
    out.processors.push_back(P(P::Whisper{std::move(*small), vad}));
  }
  // The model comes in two parts, and both are needed, first part first; if either path fails, no
  // processor list is returned at all.
  if (contains(models, store::TranscriptionModel::WhisperLargeV3Turbo)) {
    OSTREL_PATH(p1, Module::WhisperModelGgmlLargeV3TurboQ5P1)
    OSTREL_PATH(p2, Module::WhisperModelGgmlLargeV3TurboQ5P2)
    out.processors.push_back(P(P::WhisperLargeV3Turbo{{std::move(*p1), std::move(*p2)}, vad}));
  }
  // The paths are requested with the encoder parts first, but the processor's initialiser takes
  // the decoder first. Keep the two orders apart when adding a part, since the paths all have the
  // same type and a swap would still compile.
  if (contains(models, store::TranscriptionModel::Parakeet)) {
    OSTREL_PATH(e1, Module::ParakeetModelV3EncoderP1)
    OSTREL_PATH(e2, Module::ParakeetModelV3EncoderP2)
    OSTREL_PATH(decoder, Module::ParakeetModelV3Decoder)
    OSTREL_PATH(nemo, Module::ParakeetModelV3Nemo)
    OSTREL_PATH(vocab, Module::ParakeetModelV3Vocab)
    out.processors.push_back(P(P::Parakeet{std::move(*decoder), {std::move(*e1), std::move(*e2)}, std::move(*nemo),
                                           std::move(*vocab), vad}));
  }
  // Requested whatever the models are, so a single explicit model needs this path too, and an
  // empty model list gives no processors but still a tiny path.
  OSTREL_PATH(tiny, Module::WhisperModelGgmlTinyQ5)
#undef OSTREL_PATH
  out.tiny = std::move(*tiny);
  co_return std::move(out);
}

// ---- task runs and update followers -----------------------------------------------------------

asio::awaitable<void> run_transcription_task(std::string media_id, task::TaskActorHandle task,
                                             ::ostrel::task::SharedTaskRequest request, Self actor, TaskId task_id) {
  // The task actor mirrors the run in the store as a running task, removed when it returns.
  auto outcome = co_await task::run_task_request(task, std::move(request));
  // Reached on every outcome, success or error, and before the final report is queued.
  co_await task::task_actor_close_updates(task, task_id);
  // Only a starting value: both branches below assign the status that is reported.
  TranscriptionTaskStatus status = status::Cancelled{};
  // Points into outcome, so outcome has to stay alive until the transcription has been copied into
  // the status.
  const tk::TranscribeMediaTaskResult* result = nullptr;
  if (outcome && *outcome) result = (*outcome)->as_any().get<tk::TranscribeMediaTaskResult>();
  if (outcome && result) {
    ::ostrel::log::info(kTarget, "Transcription for media '{}' completed", media_id);
    status = status::Success{result->transcription};
  } else {
    // Two cases end here: the run returned an error, which is used as it is, or it returned a
    // missing result or one of another type, for which an error is made up.
    const ::ostrel::task::Error error =
        outcome ? ::ostrel::task::Error::msg("Executor returned a result of unexpected type for task " +
                                             std::string(kTaskKind))
                : outcome.error();
    ::ostrel::log::error(kTarget, "Transcription for media '{}' failed: {}", media_id, error.message);
    // A cancelled run comes back as an error too. Keeping it apart from Failed matters later,
    // because the pending selection picks up failed media again but not cancelled ones.
    if (error.is_cancelled()) {
      status = status::Cancelled{};
    } else {
      status = status::Failed{error.message};
    }
  }
  TranscriptionActorRequest report{request::UpdateTaskStatus{std::move(status), task_id}};
  // The final status travels through the queue like any other request, so the entry stays active
  // until the actor gets to it.
  if (auto sent = co_await actor.send(std::move(report)); !sent) {
    ::ostrel::log::error(kTarget, "Failed to send transcription task status update: {}", sent.error().text());
  }
}

asio::awaitable<void> follow_transcription_task_updates(
    async::BroadcastReceiver<::ostrel::task::SharedTaskUpdate> updates, Self actor, TaskId task_id) {
  // Ends only when receiving fails or an update has another type. The final status does not depend
  // on this loop, since run_transcription_task reports it by itself.
  for (;;) {
    auto update = co_await updates.recv();
    if (!update) {
      ::ostrel::log::error(kTarget, "Failed to receive transcription task update: {}", recv_error_text(update.error()));
      co_return;
    }
    // Borrowed from the update held by this pass of the loop, so the pointer must not be kept
    // beyond it.
    const auto* value = *update ? (*update)->as_any().get<tk::TranscribeMediaTaskUpdate>() : nullptr;
    if (!value) {
      ::ostrel::log::error(kTarget, "Failed to cast transcription task update");
      co_return;
    }
    // Updates that are not progress are passed over without ending the loop.
    if (const auto* progress = value->get_if<tk::TranscribeMediaTaskUpdate::Progress>()) {
      TranscriptionActorRequest report{
          request::UpdateTaskStatus{status::Progress{static_cast<double>(progress->percentage)}, task_id}};
      (void)co_await actor.send(std::move(report));
    }
  }
}

// ---- status reports ---------------------------------------------------------------------------

store::TranscriptionStatus store_status_of(const TranscriptionTaskStatus& s) {
  using S = store::TranscriptionStatus;
  // The store has no separate progress state: a waiting task becomes Pending without a value, a
  // running one Pending with its progress value.
  if (std::holds_alternative<status::Pending>(s)) return S(S::Pending{std::nullopt});
  if (const auto* p = std::get_if<status::Progress>(&s)) return S(S::Pending{p->value});
  if (const auto* ok = std::get_if<status::Success>(&s)) return S(S::Success{ok->transcription});
  if (const auto* f = std::get_if<status::Failed>(&s)) return S(S::Failed{f->error});
  // Cancelled is the one alternative left here. A new alternative in the variant would also end up
  // here unless it is tested above.
  return S(S::Cancelled{});
}

// The entry keeps the outcome without the transcript, which the store holds from now on.
TranscriptionTaskStatus entry_status_of(const TranscriptionTaskStatus& s) {
  // Only Success is emptied; a Failed status keeps its error text.
  if (std::holds_alternative<status::Success>(s)) return status::Success{};
  return s;
}

// Addresses the medium by project and media id together, so equal media ids in two projects keep
// separate statuses. The result tells only whether the command was sent. The entry and status are
// taken by reference, so the caller must keep them alive until the wait is over.
asio::awaitable<Result> write_status(Actor& a, const TranscriptionTaskEntry& entry,
                                     const TranscriptionTaskStatus& status) {
  store::GenericCommand command{store::CommandKind(cmd::MediaTranscriptionStatusUpdate{store_status_of(status)}),
                                store::Scope(store::MediaScope{entry.project_id, entry.media_id}), {}, {}, {}};
  if (auto sent = co_await a.commands.send(std::move(command)); !sent) {
    co_return std::unexpected(
        ActorError{"Failed to send transcription status update command: " + std::string(sent.error().text())});
  }
  co_return Result{};
}

asio::awaitable<Result> update_task_status(Actor& a, request::UpdateTaskStatus r) {
  // Matched by task id, because an older, finished entry may exist for the same medium.
  auto entry = std::find_if(a.entries.begin(), a.entries.end(), [&](const auto& e) { return e.task_id == r.task_id; });
  // An unknown task is no error for the caller: the report is dropped with a warning.
  if (entry == a.entries.end()) {
    ::ostrel::log::warn(kTarget, "Transcription task {} not found", r.task_id);
    co_return Result{};
  }
  // Only the step from a final status back to an active one is refused. After Success, a late
  // Progress is dropped and neither the entry nor the store changes; a final report always passes.
  if (!is_active(entry->status) && is_active(r.status)) {
    // Progress forwarded by the follower can arrive after the run's final report.
    ::ostrel::log::warn(kTarget, "Transcription task {} is already completed, skipping progress update", r.task_id);
    co_return Result{};
  }
  entry->status = entry_status_of(r.status);
  // A copy, so that write_status holds no reference into the vector while it waits.
  const TranscriptionTaskEntry target = *entry;
  // Sends the reported status, not the entry's, because the entry has already dropped the
  // transcript that the store needs.
  co_return co_await write_status(a, target, r.status);
}

// ---- scheduling -------------------------------------------------------------------------------

bool queued(const Actor& a, const std::string& project_id, const std::string& media_id) {
  // Finished entries do not count, which is what lets a medium be transcribed again.
  return std::any_of(a.entries.begin(), a.entries.end(), [&](const auto& e) {
    return e.project_id == project_id && e.media_id == media_id && is_active(e.status);
  });
}

std::expected<std::filesystem::path, std::string> find_resource(const Actor& a, std::string_view name) {
  // The replacement from the options, if set, is asked instead of the resources folder, with no
  // fallback when it fails.
  if (a.options.resource_path) return a.options.resource_path(name);
  auto found = folders::resource_path(name);
  if (!found) return std::unexpected(found.error().message);
  return *found;
}

// Prepares everything the task needs, then records the entry, then starts the run and the
// follower. Every return before the entry is added leaves the entries and the stored status as
// they were. A medium that is skipped counts as success, so the caller goes on with the next one;
// only an error stops it.
asio::awaitable<Result> schedule(Actor& a, const std::string& project_id, const store::Media& media) {
  // Also catches a medium that one request lists twice because several segments use it: the first
  // pass adds an active entry, and no report can finish it before this request is done.
  if (queued(a, project_id, media.id)) {
    ::ostrel::log::warn(kTarget, "Media {} is already queued or being transcribed", media.id);
    co_return Result{};
  }
  ::ostrel::log::info(kTarget, "Scheduling transcription for media '{}'...", media.id);
  if (!media.location) {
    ::ostrel::log::warn(kTarget, "Unable to transcribe media, {} has no location", media.id);
    co_return Result{};
  }
  auto vad = find_resource(a, kVoiceActivityModel);
  if (!vad) co_return std::unexpected(ActorError{vad.error()});
  std::vector<std::string> languages;
  std::optional<store::TranscriptionModel> explicit_model;
  {
    // The settings are copied inside this block so that the read guard is released before the long
    // waits on the module and task actors. They are read anew for each medium.
    auto guard = co_await a.store->store->read();
    languages = guard->root.settings.transcription_languages;
    explicit_model = guard->root.settings.transcription_model;
  }
  const Models models = transcription_models(languages, explicit_model);
  if (explicit_model) {
    ::ostrel::log::info(kTarget, "Using explicit transcription model: {}, languages: {}", model_name(*explicit_model),
                        languages_text(languages));
  } else {
    ::ostrel::log::info(kTarget, "Inferred transcription models: {} for languages: {}", models_text(models),
                        languages_text(languages));
  }
  const ::ostrel::task::TaskPath vad_path{vad->string()};
  auto processors = co_await build_processors(a, models, vad_path);
  if (!processors) co_return std::unexpected(std::move(processors.error()));
  tk::TranscribeMediaTaskArgs args;
  args.project_id = project_id;
  args.media_path = ::ostrel::task::TaskPath{*media.location};
  args.processors = std::move(processors->processors);
  args.whisper_tiny_model_path = std::move(processors->tiny);
  args.languages = std::move(languages);
  std::string kind(kTaskKind);
  std::unique_ptr<const ::ostrel::task::TaskArgs> boxed = ::ostrel::task::make_task_args(std::move(args));
  auto request = co_await task::task_actor_create_request(a.task, std::move(kind), std::move(boxed),
                                                          ::ostrel::task::TaskPriority::Normal,
                                                          ::ostrel::task::TaskProfile::CPUBound, false, size_t{1});
  if (!request) co_return std::unexpected(ActorError{request.error().text()});
  // Taken now because the request itself is moved into the run below.
  const TaskId id = (*request)->id;
  // Subscribed before the task can start, so that no update is lost.
  auto updates = co_await task::task_updates_subscribe_request(a.task, id);
  if (!updates) co_return std::unexpected(ActorError{updates.error().text()});
  // The medium is pending in the entry and in the store before any report of its task can be
  // handled: those are queued behind this request.
  a.entries.push_back({project_id, media.id, status::Pending{}, id});
  // A copy, so that nothing refers into the vector during the wait.
  const TranscriptionTaskEntry entry = a.entries.back();
  const TranscriptionTaskStatus pending = status::Pending{};
  // A failure here is only logged: the task starts all the same, and its later reports write the
  // status again.
  if (auto written = co_await write_status(a, entry, pending); !written) {
    ::ostrel::log::error(kTarget, "Failed to send transcription task status update: {}", written.error().message);
  }
  // Both coroutines take their arguments by value, as they go on after this function and its
  // locals are gone.
  async::spawn_detached(a.executor, run_transcription_task(media.id, a.task, std::move(*request), a.self, id));
  async::spawn_detached(a.executor, follow_transcription_task_updates(std::move(*updates), a.self, id));
  co_return Result{};
}

asio::awaitable<Result> transcribe_medias(Actor& a, request::TranscribeProjectMedias r) {
  // Media are copied out of the store, so the guard can be released before schedule runs, which
  // waits on other actors and takes the guard again itself.
  std::vector<store::Media> medias;
  {
    auto guard = co_await a.store->store->read();
    const store::Project* project = store::root_get_project(guard->root, r.project_id);
    if (!project) {
      ::ostrel::log::error(kTarget, "Failed to get medias to be transcribed: Project {} not found", r.project_id);
      co_return Result{};
    }
    if (std::holds_alternative<selection::All>(r.selection)) {
      for (const auto* m : project_medias_for_transcription(*project)) medias.push_back(*m);
    } else if (std::holds_alternative<selection::Pending>(r.selection)) {
      for (const auto* m : project_pending_medias_for_transcription(*project)) medias.push_back(*m);
    } else {
      // Listed ids are looked up in the whole project, whether or not an audio clip uses them and
      // whatever their status is. An id that is not found is skipped and the others go on.
      for (const auto& id : std::get<selection::Listed>(r.selection).media_ids) {
        const store::Media* m = store::project_get_media(*project, id);
        if (!m) {
          ::ostrel::log::warn(kTarget, "Media {} not found in project for transcription", id);
          continue;
        }
        medias.push_back(*m);
      }
    }
  }
  for (const auto& media : medias) {
    // The first error ends the request; media scheduled before it keep their running tasks.
    if (auto scheduled = co_await schedule(a, r.project_id, media); !scheduled) co_return scheduled;
  }
  co_return Result{};
}

// Only asks the task actor to cancel and leaves the entry as it is. The entry turns final when the
// run's own report is handled, so until then the medium still counts as queued and a new request
// for it is skipped.
asio::awaitable<Result> cancel_task(const Actor& a, TaskId id) {
  auto cancelled = co_await task::task_actor_cancel(a.task, id);
  if (!cancelled) co_return std::unexpected(ActorError{cancelled.error().text()});
  co_return Result{};
}

asio::awaitable<Result> handle_request(Actor& a, TranscriptionActorRequest request) {
  if (auto* r = std::get_if<request::TranscribeProjectMedias>(&request)) co_return co_await transcribe_medias(a, std::move(*r));
  if (auto* r = std::get_if<request::CancelTranscriptions>(&request)) {
    ::ostrel::log::info(kTarget, "Cancelling transcription tasks for project {}", r->project_id);
    // The entry list may grow while a cancellation waits; take the ids first.
    std::vector<std::pair<TaskId, std::string>> targets;
    // An entry is chosen only if it belongs to the project, is still active and its medium is
    // listed; an empty list therefore cancels nothing.
    for (const auto& e : a.entries) {
      if (e.project_id != r->project_id || !is_active(e.status)) continue;
      if (std::find(r->media_ids.begin(), r->media_ids.end(), e.media_id) == r->media_ids.end()) continue;
      targets.emplace_back(e.task_id, e.media_id);
    }
    for (const auto& [id, media_id] : targets) {
      ::ostrel::log::info(kTarget, "Cancelling transcription task {} for media {}", id, media_id);
      if (auto cancelled = co_await cancel_task(a, id); !cancelled) co_return cancelled;
    }
    co_return Result{};
  }
  if (std::holds_alternative<request::CancelAllTranscriptions>(request)) {
    ::ostrel::log::info(kTarget, "Cancelling all transcription tasks...");
    // Gathers active entries across all projects.
    std::vector<TaskId> targets;
    for (const auto& e : a.entries)
      if (is_active(e.status)) targets.push_back(e.task_id);
    for (TaskId id : targets) {
      if (auto cancelled = co_await cancel_task(a, id); !cancelled) co_return cancelled;
    }
    ::ostrel::log::debug(kTarget, "All transcription tasks cancelled");
    co_return Result{};
  }
  // UpdateTaskStatus is the only alternative left at this point. A new request type needs its own
  // test above, or std::get would throw.
  co_return co_await update_task_status(a, std::move(std::get<request::UpdateTaskStatus>(request)));
}

asio::awaitable<void> run_transcription_actor(Actor a, async::Receiver<TranscriptionActorRequest> requests) {
  for (;;) {
    auto request = co_await requests.recv();
    // The actor's own sender keeps the queue open while it runs.
    if (!request) break;
    // A failed request is logged and the loop carries on with the next one; the sender does not
    // learn of the failure.
    if (auto handled = co_await handle_request(a, std::move(*request)); !handled) {
      ::ostrel::log::error(kTarget, "Failed to handle transcription actor request: {}", handled.error().message);
    }
  }
}

}  // namespace

// Decides three things: whether a medium counts as queued, whether a late report is dropped and
// which tasks a cancellation reaches. A new status counts as final unless it is added here.
bool is_active(const TranscriptionTaskStatus& s) {
  return std::holds_alternative<status::Pending>(s) || std::holds_alternative<status::Progress>(s);
}

Models transcription_models(const std::vector<std::string>& languages,
                            std::optional<store::TranscriptionModel> explicit_model) {
  // An explicit model wins and the languages are not looked at.
  if (explicit_model) return {*explicit_model};
  Models out;
  for (const auto& code : languages) {
    const store::TranscriptionModel model = ::ostrel::transcribe::transcription_model_for_language(code);
    // Keeps the first occurrence: three languages that need models A, B and A give A, B. Without
    // languages the list is empty.
    if (!contains(out, model)) out.push_back(model);
  }
  return out;
}

// ---- project media queries --------------------------------------------------------------------

std::vector<const store::Media*> project_medias_for_transcription(const store::Project& project) {
  std::vector<const store::Media*> out;
  for (const store::Scene* scene : store::project_scenes_ordered(project)) {
    for (const auto& [segment_id, segment] : scene->timeline.segments) {
      const auto* audio = segment.kind.get_if<store::SceneTimelineSegmentKind::AudioClip>();
      if (!audio) continue;
      // The segment names the scene its clip comes from, and that id is used for the lookup rather
      // than the scene whose timeline is being walked.
      const store::Clip* clip = store::project_get_clip(project, audio->scene_id, audio->take_id, audio->clip_id);
      if (!clip) {
        ::ostrel::log::warn(kTarget, "Clip {} not found in project for transcription", audio->clip_id);
        continue;
      }
      const store::Media* media = store::project_get_media(project, clip->media);
      if (!media) {
        ::ostrel::log::warn(kTarget, "Media {} not found in project for transcription", clip->media);
        continue;
      }
      // The pointers lead into the project, so they hold only as long as it is neither changed nor
      // released; transcribe_medias copies the media while it still has the read guard.
      out.push_back(media);
    }
  }
  return out;
}

std::vector<const store::Media*> project_pending_medias_for_transcription(const store::Project& project) {
  std::vector<const store::Media*> out;
  for (const store::Media* media : project_medias_for_transcription(project)) {
    const auto& s = media->transcription_status;
    // Pending is included so that a medium marked pending without a live task gets scheduled; one
    // with a live task is filtered out later by queued. Successful and cancelled media are left
    // out.
    if (!s || s->is<store::TranscriptionStatus::Pending>() || s->is<store::TranscriptionStatus::Failed>()) {
      out.push_back(media);
    }
  }
  return out;
}

std::map<std::string, std::filesystem::path> project_media_cursor_paths(const store::Project& project) {
  std::map<std::string, std::filesystem::path> out;
  for (const store::Scene* scene : store::project_scenes_ordered(project)) {
    for (const auto& [segment_id, segment] : scene->timeline.segments) {
      // These point at the ids inside the segment, whichever of the two clip kinds it is, so that
      // one lookup below serves both.
      const std::string* scene_id = nullptr;
      const std::string* take_id = nullptr;
      const std::string* clip_id = nullptr;
      if (const auto* v = segment.kind.get_if<store::SceneTimelineSegmentKind::VideoClip>()) {
        scene_id = &v->scene_id, take_id = &v->take_id, clip_id = &v->clip_id;
      } else if (const auto* a = segment.kind.get_if<store::SceneTimelineSegmentKind::AudioClip>()) {
        scene_id = &a->scene_id, take_id = &a->take_id, clip_id = &a->clip_id;
      } else {
        continue;
      }
      const store::Clip* clip = store::project_get_clip(project, *scene_id, *take_id, *clip_id);
      // Missing clips and media are passed over without a log line, unlike in
      // project_medias_for_transcription.
      if (!clip) continue;
      const store::Media* media = store::project_get_media(project, clip->media);
      if (!media || !media->cursor_tracking_location) continue;
      // A medium used by several segments ends up as one entry, with the same path each time.
      out.insert_or_assign(media->id, std::filesystem::path(*media->cursor_tracking_location));
    }
  }
  return out;
}

// ---- handle -----------------------------------------------------------------------------------

namespace {
// Success means that the request was queued, not that anything was transcribed or cancelled. The
// handle is held by reference, so it must outlive the wait.
asio::awaitable<std::expected<void, ActorError>> queue(const TranscriptionActorHandle& handle,
                                                       TranscriptionActorRequest request) {
  co_return co_await handle.requests.send(std::move(request));
}
}  // namespace

// The ids are taken by value so that the coroutine owns them while it waits for room in the queue.
asio::awaitable<std::expected<void, ActorError>> transcribe_medias(const TranscriptionActorHandle& handle,
                                                                  std::string project_id,
                                                                  std::vector<std::string> media_ids) {
  TranscriptionActorRequest r{request::TranscribeProjectMedias{std::move(project_id), selection::Listed{std::move(media_ids)}}};
  co_return co_await queue(handle, std::move(r));
}

asio::awaitable<std::expected<void, ActorError>> transcribe_pending_medias(const TranscriptionActorHandle& handle,
                                                                          std::string project_id) {
  TranscriptionActorRequest r{request::TranscribeProjectMedias{std::move(project_id), selection::Pending{}}};
  co_return co_await queue(handle, std::move(r));
}

// Selects media that already have a transcript too; those with an active task are still skipped by
// schedule.
asio::awaitable<std::expected<void, ActorError>> retranscribe_medias(const TranscriptionActorHandle& handle,
                                                                    std::string project_id) {
  TranscriptionActorRequest r{request::TranscribeProjectMedias{std::move(project_id), selection::All{}}};
  co_return co_await queue(handle, std::move(r));
}

asio::awaitable<std::expected<void, ActorError>> cancel_transcriptions(const TranscriptionActorHandle& handle,
                                                                      std::string project_id,
                                                                      std::vector<std::string> media_ids) {
  TranscriptionActorRequest r{request::CancelTranscriptions{std::move(project_id), std::move(media_ids)}};
  co_return co_await queue(handle, std::move(r));
}

asio::awaitable<std::expected<void, ActorError>> cancel_all_transcriptions(const TranscriptionActorHandle& handle) {
  TranscriptionActorRequest r{request::CancelAllTranscriptions{}};
  co_return co_await queue(handle, std::move(r));
}

TranscriptionActorHandle spawn_transcription_actor(asio::any_io_executor executor,
                                                   runtime::StoreManagerHandle store_manager,
                                                   module::ModuleActorHandle module, task::TaskActorHandle task,
                                                   runtime::CommandSender command_sender,
                                                   TranscriptionActorOptions options) {
  auto [sender, receiver] = async::Channel<TranscriptionActorRequest>(kRequestCapacity);
  // The sender is copied here and moved into the handle only in the return below; the other way
  // round the actor would be left with a moved-from sender.
  Actor actor{std::move(store_manager), std::move(module), std::move(task), std::move(command_sender),
              sender, executor, std::move(options), {}};
  async::spawn_detached(executor, run_transcription_actor(std::move(actor), std::move(receiver)));
  return TranscriptionActorHandle{RequestSender<TranscriptionActorRequest>(kActorName, std::move(sender))};
}

}  // namespace ostrel::app::actors::transcription
