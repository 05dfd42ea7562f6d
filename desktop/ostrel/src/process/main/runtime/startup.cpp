/*
 * Fills the table of actor starts with the defaults, one lambda for each entry. A lambda takes its
 * arguments by value, moves them on to the actor's spawn, start or build function, and wraps the
 * outcome in Started so that the runtime can treat the entries alike. Nothing starts while the
 * table is built; an actor comes up when its entry is called. The lambdas capture nothing, so a
 * copy of the table depends on no other object.
 */
#include "process/main/runtime/startup.hpp"

namespace ostrel::app::runtime {

// The using directive lets the short names reach the actors' namespaces. Several members share a
// name with a namespace, such as window or task, yet window::spawn_window_actor still compiles
// inside the class, because the lookup of a name before :: ignores variables. It also finds
// actors::window ahead of the outer ostrel::window, since the directive makes the names visible as
// if they stood in ostrel::app::runtime.
ActorStarts::ActorStarts() {
  using namespace actors;
  sound_effect = [](asio::any_io_executor x) {
    return Started<sound_effect::SoundEffectActorHandle>(sound_effect::spawn_sound_effect_actor(std::move(x)));
  };
  // The stop token travels in the options instead of the argument list. Started<void>{} is a
  // success without a value: it says that the spawn call returned, and hands nothing to later
  // entries.
  shared_pool = [](asio::any_io_executor x, async::CancellationToken stop, SharedPoolConsumerRef c) {
    shared_pool::SharedPoolActorOptions options;
    options.stop = std::move(stop);
    shared_pool::spawn_shared_pool_actor(std::move(x), std::move(c), std::move(options));
    return Started<void>{};
  };
  // An explicit Started<...> around the call gives the lambda exactly the return type that the
  // entry's std::function declares.
  window = [](asio::any_io_executor x, WindowHandle w, CommandSender c, StoreManagerHandle s, MainUITarget ui) {
    return Started<window::WindowActorHandle>(
        window::spawn_window_actor(std::move(x), std::move(w), std::move(c), std::move(s), ui));
  };
  cache = [](asio::any_io_executor x, StoreView v) {
    return Started<cache::CacheActorHandle>(cache::spawn_cache_actor(std::move(x), std::move(v)));
  };
  // The entry takes the token second, as the other entries with a token do, while the actor
  // expects it in its options; the lambda translates between the two.
  source_detect = [](asio::any_io_executor x, async::CancellationToken stop, IpcManager i, CommandSender c,
                     StoreManagerHandle s) {
    source_detect::SourceDetectActorOptions options;
    options.stop = std::move(stop);
    return Started<source_detect::SourceDetectActorHandle>(source_detect::spawn_source_detect_actor(
        std::move(x), std::move(i), std::move(c), std::move(s), std::move(options)));
  };
  // No token is passed here: this actor is ended through the shutdown signal in its handle, which
  // stop_actors uses.
  local_capture = [](asio::any_io_executor x, IpcManager i, SharedPoolConsumerRef p, CommandSender c,
                     StoreManagerHandle s) {
    return Started<local_capture::LocalCaptureActorHandle>(local_capture::spawn_local_capture_actor(
        std::move(x), std::move(i), std::move(p), std::move(c), std::move(s)));
  };
  // Both handles come from earlier entries and are moved in, so the caller passes copies if it
  // needs them again.
  source_preview = [](asio::any_io_executor x, local_capture::LocalCaptureActorHandle l, window::WindowActorHandle w,
                      FramebufferRegistry f) {
    return Started<source_preview::SourcePreviewActorHandle>(
        source_preview::spawn_source_preview_actor(std::move(x), std::move(l), std::move(w), std::move(f)));
  };
  task = [](asio::any_io_executor x, IpcManager i, cache::CacheActorHandle h, CommandSender c) {
    return Started<task::TaskActorHandle>(
        task::spawn_task_actor(std::move(x), std::move(i), std::move(h), std::move(c)));
  };
  // Built rather than spawned, and without an executor: the store view and the window handle are
  // all it is given.
  dialog = [](StoreView v, WindowHandle w) {
    return Started<dialog::DialogActorHandle>(dialog::build_dialog_actor(std::move(v), std::move(w)));
  };
  recovery = [](asio::any_io_executor x, StoreManagerHandle s, task::TaskActorHandle t, CommandSender c) {
    return Started<recovery::RecoveryActorHandle>(
        recovery::spawn_recovery_actor(std::move(x), std::move(s), std::move(t), std::move(c)));
  };
  // The parameter order here is that of the entry's signature and of the spawn function alike; a
  // change to one has to be made in all three places.
  recording = [](asio::any_io_executor x, CommandSender c, local_capture::LocalCaptureActorHandle l,
                 dialog::DialogActorHandle d, StoreManagerHandle s, recovery::RecoveryActorHandle r,
                 sound_effect::SoundEffectActorHandle e) {
    return Started<recording::RecordingActorHandle>(recording::spawn_recording_actor(
        std::move(x), std::move(c), std::move(l), std::move(d), std::move(s), std::move(r), std::move(e)));
  };
  // The result is Started<void>, so this actor gives the runtime no handle to pass on or to stop
  // it by.
  settings = [](asio::any_io_executor x, StoreManagerHandle s, CommandSender c, task::TaskActorHandle t) {
    settings::spawn_settings_actor(std::move(x), std::move(s), std::move(c), std::move(t));
    return Started<void>{};
  };
  // The store manager comes before the command sender here, the other way round than in player
  // below.
  playback = [](asio::any_io_executor x, FramebufferRegistry f, IpcManager i, SharedPoolConsumerRef p,
                StoreManagerHandle s, CommandSender c, task::TaskActorHandle t) {
    return Started<playback::PlaybackActorHandle>(playback::spawn_playback_actor(
        std::move(x), std::move(f), std::move(i), std::move(p), std::move(s), std::move(c), std::move(t)));
  };
  player = [](asio::any_io_executor x, FramebufferRegistry f, IpcManager i, SharedPoolConsumerRef p, CommandSender c,
              StoreManagerHandle s) {
    return Started<player::PlayerActorHandle>(
        player::spawn_player_actor(std::move(x), std::move(f), std::move(i), std::move(p), std::move(c), std::move(s)));
  };
  // Parameter names differ from the other lambdas because there are two handles starting with the
  // same letters: pl is the player, pb the playback.
  project = [](asio::any_io_executor e, async::CancellationToken stop, CommandSender c, StoreManagerHandle s,
               StoreView v, task::TaskActorHandle t, player::PlayerActorHandle pl, playback::PlaybackActorHandle pb) {
    project::ProjectActorOptions options;
    options.stop = std::move(stop);
    // Read when the entry is called, not when the table is built, so a test that replaces this
    // entry does not depend on the environment variable.
    options.auto_save_period = project::auto_save_period_from_environment();
    // The path actor is a handle over the store view: the project actor finds the projects
    // folder through it, as the command actor and the disk statistics do through theirs.
    options.paths = path::build_path_actor(v);
    // v is moved away in this call, so the path actor above has to be built from it first.
    return Started<project::ProjectActorHandle>(project::spawn_project_actor(std::move(e), std::move(c), std::move(s),
                                                                             std::move(v), std::move(t), std::move(pl),
                                                                             std::move(pb), std::move(options)));
  };
  // The token is the second parameter of the entry but the last argument of the spawn function,
  // which takes it directly and not through options.
  permission = [](asio::any_io_executor x, async::CancellationToken stop, task::TaskActorHandle t, CommandSender c,
                  source_detect::SourceDetectActorHandle d, StoreManagerHandle s) {
    return Started<permission::PermissionActorHandle>(permission::spawn_permission_actor(
        std::move(x), std::move(t), std::move(c), std::move(d), std::move(s), std::move(stop)));
  };
  // As with permission, the token moves from second place to last.
  disk_stats = [](asio::any_io_executor x, async::CancellationToken stop, task::TaskActorHandle t, StoreView v,
                  CommandSender c) {
    return Started<disk_stats::DiskStatsActorHandle>(
        disk_stats::spawn_disk_stats_actor(std::move(x), std::move(t), std::move(v), std::move(c), std::move(stop)));
  };
  // Neither a token goes in nor a handle comes out, so the runtime has no means of its own here to
  // end this actor.
  activity = [](asio::any_io_executor x, StoreManagerHandle s, CommandSender c) {
    activity::spawn_activity_actor(std::move(x), std::move(s), std::move(c));
    return Started<void>{};
  };
  // The options start from their defaults and only the stop token is set; other settings of the
  // actor keep their default values.
  wizard = [](asio::any_io_executor x, async::CancellationToken stop, StoreManagerHandle s, CommandSender c) {
    wizard::WizardActorOptions options;
    options.stop = std::move(stop);
    wizard::spawn_wizard_actor(std::move(x), std::move(s), std::move(c), std::move(options));
    return Started<void>{};
  };
  // The name is spawn, but no executor is passed; what the actor needs to run work comes with the
  // handles.
  export_ = [](StoreManagerHandle s, task::TaskActorHandle t, CommandSender c) {
    return Started<export_::ExportActorHandle>(export_::spawn_export_actor(std::move(s), std::move(t), std::move(c)));
  };
  // The recovery handle is a copy of the one that recording was given, so both talk to the same
  // recovery actor.
  media = [](asio::any_io_executor x, StoreManagerHandle s, task::TaskActorHandle t, recovery::RecoveryActorHandle r,
             CommandSender c) {
    return Started<media::MediaActorHandle>(
        media::spawn_media_actor(std::move(x), std::move(s), std::move(t), std::move(r), std::move(c)));
  };
  // Takes nothing from the runtime, so its place in the order is free as far as its inputs go.
  asset = [] { return Started<asset::AssetActor>(asset::build_asset_actor()); };
  // Like fonts below, it is built around the task handle alone and gets no executor.
  source_thumbnail = [](task::TaskActorHandle t) {
    return Started<source_thumbnail::SourceThumbnailActor>(source_thumbnail::build_source_thumbnail_actor(std::move(t)));
  };
  fonts = [](task::TaskActorHandle t) { return Started<fonts::FontsActor>(fonts::build_fonts_actor(std::move(t))); };
  log = [] { return Started<log::LogActor>(log::build_log_actor()); };
  menu = [](asio::any_io_executor x, StoreManagerHandle s, window::WindowActorHandle w, CommandSender c) {
    return Started<menu::MenuActorHandle>(
        menu::spawn_menu_actor(std::move(x), std::move(s), std::move(w), std::move(c)));
  };
  // Needs the project handle, which is why it cannot be built before the project actor is started.
  import_ = [](task::TaskActorHandle t, project::ProjectActorHandle p, CommandSender c) {
    return Started<import_::ImportActor>(import_::build_import_actor(std::move(t), std::move(p), std::move(c)));
  };
  tour = [](asio::any_io_executor x, async::CancellationToken stop, StoreManagerHandle s, CommandSender c) {
    tour::TourActorOptions options;
    options.stop = std::move(stop);
    tour::spawn_tour_actor(std::move(x), std::move(s), std::move(c), std::move(options));
    return Started<void>{};
  };
  // Depends on the executor alone, but transcription and wallpaper are handed its handle.
  module = [](asio::any_io_executor x) { return Started<module::ModuleActorHandle>(module::spawn_module_actor(std::move(x))); };
  transcription = [](asio::any_io_executor x, StoreManagerHandle s, module::ModuleActorHandle m, task::TaskActorHandle t,
                     CommandSender c) {
    return Started<transcription::TranscriptionActorHandle>(transcription::spawn_transcription_actor(
        std::move(x), std::move(s), std::move(m), std::move(t), std::move(c)));
  };
  deep_link = [](asio::any_io_executor x, CommandSender c) {
    return Started<deep_link::DeepLinkActorHandle>(deep_link::spawn_deep_link_actor(std::move(x), std::move(c)));
  };
  // The window handle is passed last, after the IPC manager and the command sender; no handle is
  // returned.
  external_command = [](asio::any_io_executor x, IpcManager i, CommandSender c, window::WindowActorHandle w) {
    external_command::spawn_external_command_actor(std::move(x), std::move(i), std::move(c), std::move(w));
    return Started<void>{};
  };
  account = [](asio::any_io_executor x, CommandSender c) {
    return Started<feedback_report::FeedbackReportActorHandle>(
        feedback_report::spawn_feedback_report_actor(std::move(x), std::move(c)));
  };
  // Follows the pattern of source_detect, token in the options and handle returned, but is not
  // given the store manager.
  audio_output_detect = [](asio::any_io_executor x, async::CancellationToken stop, IpcManager i, CommandSender c) {
    audio_output_detect::AudioOutputDetectActorOptions options;
    options.stop = std::move(stop);
    return Started<audio_output_detect::AudioOutputDetectActorHandle>(audio_output_detect::spawn_audio_output_detect_actor(
        std::move(x), std::move(i), std::move(c), std::move(options)));
  };
  update = [](asio::any_io_executor x, CommandSender c) {
    update::UpdateActorOptions options;
    // The site is looked up at the call, so the environment has to be set up before the runtime
    // reaches this entry.
    options.site = update::update_site_from_environment();
    return Started<update::UpdateActorHandle>(update::spawn_update_actor(std::move(x), std::move(c), std::move(options)));
  };
  wallpaper = [](asio::any_io_executor x, module::ModuleActorHandle m) {
    return Started<wallpaper::WallpaperActorHandle>(wallpaper::spawn_wallpaper_actor(std::move(x), std::move(m)));
  };
  clipboard = [](WindowHandle w, StoreManagerHandle s, CommandSender c) {
    return Started<clipboard::ClipboardActor>(clipboard::build_clipboard_actor(std::move(w), std::move(s), std::move(c)));
  };
  // The one entry that takes a single context instead of separate arguments; the context is moved
  // in whole.
  command = [](command::RuntimeContext context) {
    return Started<command::CommandActorHandle>(command::start_command_actor(std::move(context)));
  };
}

}  // namespace ostrel::app::runtime
