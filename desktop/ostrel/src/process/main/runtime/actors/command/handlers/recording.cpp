// Start and stop of a take, the recorder's countdown, pause and close, and the teleprompter's
// close.
#include "process/main/runtime/actors/command/handlers/recording.hpp"

#include <chrono>
#include <utility>

#include "ostrel/folders/folders.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/store/timeline_changes.hpp"
#include "process/main/runtime/actors/command/handlers/handlers.hpp"
#include "process/main/runtime/selectors/source.hpp"
#include "util/wait.hpp"

namespace ostrel::app::actors::command::handlers {

namespace cmd = store::cmd;

namespace {

// The scope is written as given, so std::nullopt leaves the command without one; that is how the
// recorder-wide commands below are sent, while take and media commands name their project.
store::GenericCommand command_in(store::CommandKind kind, std::optional<store::Scope> scope) {
  store::GenericCommand command = runtime::command_of(std::move(kind));
  command.scope = std::move(scope);
  return command;
}

// Seconds since the Unix epoch with the fraction of the second; a clock before the epoch fails.
std::expected<double, ContextError> unix_seconds_now() {
  // The whole seconds and the rest are converted apart and then added: 1700000000.25 s gives whole
  // 1700000000 and nanos 250000000, hence 1700000000.25. A double of this size resolves about a
  // quarter of a microsecond.
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return std::unexpected(ContextError::of("System time is before the Unix epoch"));
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - whole);
  return static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1000000000.0;
}

// Carries only the error's message over into the handler result; a request that went through
// becomes the empty result.
HandlerResult queued(const std::expected<void, ActorError>& sent) {
  if (!sent) return handler_error(sent.error().message);
  return {};
}

// What the start reads from the store once the recorder is ready.
struct StartState {
  // Every member is a value copied under one read lock, so the start can go on awaiting after the
  // lock is released without referring into the store.
  std::vector<selectors::ResolvedRecordingSource> sources;
  store::RecorderTarget target;
  store::VideoEncoderKind encoder = store::VideoEncoderKind::HardwareLegacy;
  bool preserve_original_cursor = false;
  bool mirror_camera_recording = true;
  // Searched in order for each source; the first entry with the source's id wins.
  std::vector<store::SettingsSourceRotation> rotations;
};

// The media file of a source: the media id with the extension of its kind, in the media folder.
std::expected<std::filesystem::path, ContextError> media_file(const std::filesystem::path& folder,
                                                              const std::string& media_id,
                                                              std::string_view extension) {
  // The helper's error is restated as a ContextError, the type the handlers can return directly as
  // their own failure.
  auto path = folders::unique_file_path(folder, media_id, extension);
  if (!path) return std::unexpected(ContextError::of(path.error().text()));
  return *path;
}

}  // namespace

// Works from one snapshot of the ready recorder: it builds a media record and a file path for each
// source and a clip for each media, then creates the take, makes it active, saves it and asks for
// the capture. Until the create command is sent this handler changes nothing in the store, so a
// failure before that needs no undoing.
asio::awaitable<HandlerResult> handle_recorder_start_recording(runtime::StoreView store_view,
                                                               project::ProjectActorHandle project,
                                                               recording::RecordingActorHandle recording,
                                                               async::Clock clock, runtime::CommandSender sender) {
  // Has three outcomes: not ready yet, an error, or the complete state. It captures by reference,
  // which holds because the handler's own frame, with its store view, lives on through the wait.
  auto ready_state = [&]() -> asio::awaitable<Condition<StartState>> {
    auto store = co_await store_view.store->read();
    const store::Root& root = store->root;
    // Readiness comes before the other checks, so a missing target or an unresolved source counts
    // as an error only once the recorder is ready.
    if (!root.recorder.status.is<store::RecorderStatus::Ready>()) co_return NotReady{};
    // The target is checked first, so that its absence is told in the recorder's own words.
    if (!root.recorder.active_target)
      co_return ContextError::of("Requested to start recording without an active target");
    // Resolved under the same lock as the target and the settings below, so all of them describe
    // the same moment.
    auto sources = selectors::resolve_project_recording_sources(root);
    if (!sources) co_return ContextError::of(sources.error().text());
    // The values are matched to the members by position. The two neighbouring bools would compile
    // just as well when swapped, so keep this order in step with the struct.
    StartState state{std::move(*sources),
                     *root.recorder.active_target,
                     root.settings.preferred_video_encoder,
                     root.settings.preserve_original_cursor,
                     root.settings.mirror_camera_recording,
                     root.settings.source_rotations};
    co_return Condition<StartState>::ready(std::move(state));
  };
  const async::Duration ready_timeout = kRecorderReadyWait;
  auto waited = co_await wait_for_condition(clock, ready_timeout, std::move(ready_state));
  if (!waited) co_return std::unexpected(std::move(waited.error()));
  StartState state = std::move(*waited);

  auto folder = co_await project.project_medias_path(state.target.project_id);
  if (!folder) co_return std::unexpected(std::move(folder.error()));

  // One choice sets both the file extension and the encoder option, and they must stay paired:
  // HardwareLegacy records to mp4, any other kind is passed on as "Hardware" and records to mov.
  const bool legacy = state.encoder == store::VideoEncoderKind::HardwareLegacy;
  const std::string_view video_extension = legacy ? "mp4" : "mov";
  local_capture::LocalCaptureRecordingOptions options;
  options.preferred_video_encoder = legacy ? "HardwareLegacy" : "Hardware";
  std::vector<store::SourceSpec> specs;
  std::vector<store::Media> medias;
  // The new media id ties everything together: it names the file, keys the destination paths and
  // is what the source id maps to. With HardwareLegacy, a screen, a camera and a microphone give
  // two mp4 files, one wav and one cursor file.
  for (const auto& source : state.sources) {
    store::Media media;
    media.id = store::new_uuid_v4();
    media.status = store::MediaStatus::Recording{};
    media.source = source.source;
    media.project_source = source.project_source;
    // Microphone and system sound get an audio track and a wav file whatever the encoder; every
    // other kind counts as video.
    const bool is_audio = source.kind.is<capture_support::SourceKind::Microphone>() ||
                          source.kind.is<capture_support::SourceKind::SystemSound>();
    const bool is_screen = source.kind.is<capture_support::SourceKind::Screen>();
    media.tracks = {is_audio ? store::MediaTrack::Audio : store::MediaTrack::Video};
    auto file = media_file(*folder, media.id, is_audio ? std::string_view("wav") : video_extension);
    if (!file) co_return std::unexpected(std::move(file.error()));
    media.location = file->string();
    options.destination_paths[media.id] = file->string();
    // A screen source, which may be a display or a window, gets a second file with the same media
    // id and the extension "cursor". The hidden flag is the reverse of the setting: preserving the
    // original cursor gives false.
    if (is_screen) {
      auto cursor = media_file(*folder, media.id, "cursor");
      if (!cursor) co_return std::unexpected(std::move(cursor.error()));
      media.cursor_tracking_location = cursor->string();
      options.destination_cursor_tracking_paths[media.id] = cursor->string();
      media.hidden_cursor = !state.preserve_original_cursor;
    }
    // Other kinds keep the default of the record, whatever the setting says.
    if (source.kind.is<capture_support::SourceKind::Camera>()) media.prefers_mirrored = state.mirror_camera_recording;
    // A source without an entry keeps the default rotation of its media record.
    for (const auto& rotation : state.rotations)
      if (rotation.source_id == source.source) {
        media.rotation = rotation.rotation;
        break;
      }
    // Keyed by source id, so the ids must differ between the sources: a repeated one would keep
    // only the last media id.
    options.destination_ids[source.source] = media.id;
    specs.push_back(store::SourceSpec{source.source, source.configuration});
    // The record is moved away here, so whatever needs its id has to come before this line.
    medias.push_back(std::move(media));
  }

  store::Take take;
  for (const auto& media : medias) {
    store::Clip clip;
    clip.id = store::new_uuid_v4();
    clip.media = media.id;
    // Taking the front is valid because the loop above gives each media exactly one track.
    clip.media_track = media.tracks.front();
    take.clips.emplace(clip.id, clip);
  }
  take.id = store::new_uuid_v4();
  // Read before the commands and the save, so the recorded start lies slightly ahead of the
  // request to capture.
  auto started = unix_seconds_now();
  if (!started) co_return std::unexpected(std::move(started.error()));
  take.started_at = *started;
  // Kept apart because the take itself is moved into the create command, while its id is still
  // needed for the activation and the capture context.
  const std::string take_id = take.id;

  // Copied for the failure path at the end, since the media records are moved into the create
  // command too.
  std::vector<std::string> media_ids;
  for (const auto& media : medias) media_ids.push_back(media.id);
  // What the project file gets before anything is recorded (the command moves its own copy).
  store::Take saved_take = take;
  std::vector<store::Media> saved_medias = medias;
  store::GenericCommand create = command_in(
      cmd::TakeCreate{std::move(take), std::move(medias)},
      store::Scope(store::SceneScope{state.target.project_id, state.target.scene_id}));
  // The take is created before it is made active, so that the recorder's active id refers to a
  // take the store already has.
  auto created = co_await send_command(sender, std::move(create));
  if (!created) co_return created;
  store::GenericCommand active = command_in(cmd::RecorderActiveTakeUpdate{take_id}, std::nullopt);
  auto activated = co_await send_command(sender, std::move(active));
  if (!activated) co_return activated;

  // The take and its media records are in the project file before the capture starts, so that
  // whenever the main process dies during the take, the next start finds the take and recovers
  // its files (the auto-save alone would leave its first seconds without them). A failed save
  // does not hold the take back: the auto-save tries again.
  if (project.available()) {
    auto saved = co_await project.save_new_take(state.target.project_id, state.target.scene_id,
                                                std::move(saved_take), std::move(saved_medias));
    if (!saved) ::ostrel::log::error(kCommandTarget, "Failed to save the new take: {}", saved.error().message);
  }

  local_capture::LocalCaptureRecordingContext context{state.target.project_id, state.target.scene_id, take_id};
  // The specs say what to capture and the options where each result goes; the two meet through the
  // source ids, so both must come from the same loop.
  auto started_capture = co_await recording.start_recording(std::move(specs), std::move(options), std::move(context));
  if (started_capture) co_return HandlerResult{};

  // The take exists but nothing will ever record into it: its media are marked failed and the
  // recorder lets go of it, so that no take stays "Recording".
  const std::string failure = started_capture.error().message;
  // Each media is addressed by its own scope. A send that fails ends the loop, yet the release
  // below is still tried.
  for (const auto& id : media_ids) {
    store::GenericCommand failed = command_in(
        cmd::MediaStatusUpdate{store::MediaStatus::Error{std::string(kRecordingNotStarted)}},
        store::Scope(store::MediaScope{state.target.project_id, id}));
    auto sent = co_await send_command(sender, std::move(failed));
    if (!sent) break;
  }
  store::GenericCommand release = command_in(cmd::RecorderActiveTakeUpdate{std::nullopt}, std::nullopt);
  // The outcome is dropped on purpose of the result: the caller gets the reason the capture
  // failed, not that of the clean-up.
  auto released = co_await send_command(sender, std::move(release));
  (void)released;
  co_return handler_error(failure);
}

// Stops the capture, lets go of the active take, stamps its end, and then opens the preview and
// closes the recorder if asked. The steps run strictly in turn, and the first one that fails ends
// the handler with its error, leaving the later ones undone.
asio::awaitable<HandlerResult> handle_recorder_stop_recording(runtime::StoreView store_view,
                                                              recording::RecordingActorHandle recording,
                                                              bool close_recorder, bool show_preview,
                                                              async::Clock clock, runtime::CommandSender sender) {
  std::optional<store::RecorderTarget> target;
  std::optional<std::string> take_id;
  {
    // Both values are copied and the lock dropped before the stop is awaited. The take id has to
    // be read now, because the recorder's own reference to it is cleared further down.
    auto store = co_await store_view.store->read();
    target = store->root.recorder.active_target;
    take_id = store->root.recorder.active_take;
  }
  if (!target) co_return handler_error("Requested to stop recording without an active target");
  if (!take_id) co_return handler_error("Requested to stop recording without an active take");

  // Comes before any change to the store: when the stop fails, this handler leaves the take active
  // and without an end time.
  auto stopped = co_await recording.stop_recording();
  if (!stopped) co_return handler_error(stopped.error().message);

  store::GenericCommand clear = command_in(cmd::RecorderActiveTakeUpdate{std::nullopt}, std::nullopt);
  auto cleared = co_await send_command(sender, std::move(clear));
  if (!cleared) co_return cleared;

  // Uses the same wall clock as the start, after the stop has returned. A start of 1000.5 and an
  // end of 1060.75 span 60.25 seconds, with any pauses counted in.
  auto now = unix_seconds_now();
  if (!now) co_return std::unexpected(std::move(now.error()));
  store::GenericCommand ended = command_in(
      cmd::TakeEndedAtUpdate{*now}, store::Scope(store::TakeScope{target->project_id, target->scene_id, *take_id}));
  auto stamped = co_await send_command(sender, std::move(ended));
  if (!stamped) co_return stamped;

  if (show_preview) {
    store::GenericCommand preview =
        command_in(cmd::ProjectTakePreviewDialogOpen{store::TakePreviewDialog{target->scene_id, *take_id, std::nullopt}},
                   store::Scope(store::ProjectScope{target->project_id}));
    auto shown = co_await send_command(sender, std::move(preview));
    if (!shown) co_return shown;
  }

  // Without a close there is no wait for the recorder to come to rest.
  if (!close_recorder) co_return HandlerResult{};
  // Initializing counts as rest as well as Ready. The wait matters because handle_recorder_close
  // asks the user for confirmation while the status is Recording or Paused.
  auto at_rest = [&]() -> asio::awaitable<Readiness> {
    auto store = co_await store_view.store->read();
    const auto& status = store->root.recorder.status;
    co_return ready_when(status.is<store::RecorderStatus::Initializing>() || status.is<store::RecorderStatus::Ready>());
  };
  const async::Duration rest_timeout = kRecorderRestWait;
  auto rested = co_await wait_for_condition(clock, rest_timeout, std::move(at_rest));
  // After three seconds without rest the handler fails and the close is not sent; the take is
  // already stopped and stamped by then.
  if (!rested) co_return handler_error(rested.error().message);
  store::GenericCommand close = command_in(cmd::RequestRecorderClose{true}, std::nullopt);
  co_return co_await send_command(sender, std::move(close));
}

// Reads no state of the recorder first; the result tells only how the request to the recording
// actor went. The pause below works the same way.
asio::awaitable<HandlerResult> handle_recorder_countdown_start(recording::RecordingActorHandle recording) {
  auto sent = co_await recording.start_countdown();
  co_return queued(sent);
}

asio::awaitable<HandlerResult> handle_recorder_pause_recording(recording::RecordingActorHandle recording) {
  auto sent = co_await recording.pause_recording();
  co_return queued(sent);
}

// Closes the window directly when nothing is being recorded; during a take, paused or not, it asks
// first and leaves the closing to the stop command.
asio::awaitable<HandlerResult> handle_recorder_close(runtime::StoreView store_view, window::WindowActorHandle window,
                                                     dialog::DialogActorHandle dialog, bool focus_window,
                                                     runtime::CommandSender sender) {
  // Only this flag leaves the block, so the read lock is not held while the dialog waits for the
  // user.
  bool recording = false;
  {
    auto store = co_await store_view.store->read();
    const auto& status = store->root.recorder.status;
    recording = status.is<store::RecorderStatus::Recording>() || status.is<store::RecorderStatus::Paused>();
  }
  if (recording) {
    dialog::MessageDialogParams params{"Recording in progress",
                                       "Closing the recorder will stop the recording. Do you want to proceed?",
                                       dialog::MessageDialogLevel::Warning, dialog::MessageDialogButtons::OkCancel,
                                       true};
    auto answer = co_await dialog::show_message_dialog(dialog, std::move(params));
    if (!answer) co_return handler_error(answer.error().message);
    // Any other answer sends no stop, so the take goes on and the window stays.
    if (*answer == dialog::DialogAnswer::Ok) {
      // The stop closes the recorder once it is back at rest.
      store::GenericCommand stop = command_in(cmd::RequestRecorderStopRecording{true, true}, std::nullopt);
      auto sent = co_await send_command(sender, std::move(stop));
      if (!sent) co_return sent;
    }
  } else {
    window::WindowActorRequest close{window::request::CloseRecorder{}};
    auto closed = co_await send_to_window(window, std::move(close));
    if (!closed) co_return closed;
    // Reached only after the close succeeded; a failed close returns above and moves no focus.
    if (focus_window) {
      window::WindowActorRequest focus{window::request::FocusMainWindow{}};
      auto focused = co_await send_to_window(window, std::move(focus));
      if (!focused) co_return focused;
    }
  }
  // Sent after both branches, even when the user chose to keep recording; only an earlier error
  // skips it.
  store::GenericCommand cancel = command_in(cmd::RequestRecorderCountdownCancel{}, std::nullopt);
  co_return co_await send_command(sender, std::move(cancel));
}

asio::awaitable<HandlerResult> handle_teleprompter_window_close(window::WindowActorHandle window) {
  window::WindowActorRequest close{window::request::CloseTeleprompter{}};
  co_return co_await send_to_window(std::move(window), std::move(close));
}

// An empty transparency is passed on unchanged to both the window and the settings. If the window
// request fails, the settings keep their earlier value.
asio::awaitable<HandlerResult> apply_teleprompter_transparency(std::optional<double> transparency,
                                                               window::WindowActorHandle window,
                                                               runtime::CommandSender sender) {
  window::WindowActorRequest apply{window::request::SetTeleprompterTransparency{transparency}};
  auto applied = co_await send_to_window(std::move(window), std::move(apply));
  if (!applied) co_return applied;
  store::GenericCommand record = command_in(cmd::SettingsTeleprompterTransparencyUpdate{transparency}, std::nullopt);
  co_return co_await send_command(sender, std::move(record));
}

}  // namespace ostrel::app::actors::command::handlers
