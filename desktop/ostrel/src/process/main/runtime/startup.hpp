/*
 * Describes the wiring of the actors as data: a struct of std::function members whose signatures
 * spell out what each actor depends on. A start returns a handle or object, and the runtime passes
 * it to the later entries that name its type, so the declaration order is also a valid order of
 * dependencies. Entries that return Started<void> take part as consumers only. A
 * default-constructed table holds the real starts, and single members can then be overwritten.
 */
#pragma once
// The starts of phase 2, in the order in which the runtime makes them. Each entry is the start of
// one actor with what it is handed; the defaults are the actors' own start operations. Tests
// replace entries with recording fakes.
#include <expected>
#include <functional>

#include "ostrel/async/cancellation.hpp"
#include "process/main/runtime/actors/activity/activity_actor.hpp"
#include "process/main/runtime/actors/asset/asset_actor.hpp"
#include "process/main/runtime/actors/cache/cache_actor.hpp"
#include "process/main/runtime/actors/command/command_actor.hpp"
#include "process/main/runtime/actors/disk_stats/disk_stats_actor.hpp"
#include "process/main/runtime/actors/external_command/external_command_actor.hpp"
#include "process/main/runtime/actors/feedback_report/feedback_report_actor.hpp"
#include "process/main/runtime/actors/fonts/fonts_actor.hpp"
#include "process/main/runtime/actors/log/log_actor.hpp"
#include "process/main/runtime/actors/recovery/recovery_actor.hpp"
#include "process/main/runtime/actors/settings/settings_actor.hpp"
#include "process/main/runtime/actors/shared_pool/shared_pool_actor.hpp"
#include "process/main/runtime/actors/source_detect/source_detect_actor.hpp"
#include "process/main/runtime/actors/source_thumbnail/source_thumbnail_actor.hpp"
#include "process/main/runtime/actors/task/task_actor.hpp"
#include "process/main/runtime/actors/tour/tour_actor.hpp"
#include "process/main/runtime/actors/wizard/wizard_actor.hpp"
#include "process/main/runtime/framebuffer.hpp"
#include "util/error.hpp"

namespace ostrel::app::runtime {

// The outcome of one start: the handle or object, or the error that kept the actor from coming up.
// With void as T, success carries no value and only the error case has content.
template <class T>
using Started = std::expected<T, ContextError>;

namespace a = actors;
using WindowHandle = ::ostrel::window::WindowHandle;

// Each handle type among the parameters is the result of an entry declared further up. Keep this
// when adding or moving an entry: task, for example, needs cache, recovery needs task, and
// recording needs recovery, so these four can run only in that order. Calling a member that was
// set to an empty function throws std::bad_function_call, so a test should replace an entry with a
// fake instead of clearing it.
struct ActorStarts {
  // Has no dependencies but the executor; recording is the entry further down that takes its
  // handle.
  std::function<Started<a::sound_effect::SoundEffectActorHandle>(asio::any_io_executor)> sound_effect;
  // Yields no handle: local_capture, playback and player are given a consumer reference directly
  // and do not go through this actor.
  std::function<Started<void>(asio::any_io_executor, async::CancellationToken, SharedPoolConsumerRef)> shared_pool;
  // The handle goes on to source_preview, menu and external_command, and its shutdown signal is
  // used again when the runtime ends.
  std::function<Started<a::window::WindowActorHandle>(asio::any_io_executor, WindowHandle, CommandSender,
                                                      StoreManagerHandle, MainUITarget)>
      window;
  // Has to precede task, which takes the cache handle.
  std::function<Started<a::cache::CacheActorHandle>(asio::any_io_executor, StoreView)> cache;
  // The token is the runtime's termination request: it stops the actor, which ends its child.
  std::function<Started<a::source_detect::SourceDetectActorHandle>(asio::any_io_executor, async::CancellationToken,
                                                                   IpcManager, CommandSender, StoreManagerHandle)>
      source_detect;
  // Feeds source_preview and recording, and is among the four actors whose end the shutdown
  // awaits.
  std::function<Started<a::local_capture::LocalCaptureActorHandle>(asio::any_io_executor, IpcManager,
                                                                   SharedPoolConsumerRef, CommandSender,
                                                                   StoreManagerHandle)>
      local_capture;
  // Combines two handles, local capture and window, with the framebuffer registry from phase 1.
  std::function<Started<a::source_preview::SourcePreviewActorHandle>(
      asio::any_io_executor, a::local_capture::LocalCaptureActorHandle, a::window::WindowActorHandle,
      FramebufferRegistry)>
      source_preview;
  // The handle with the widest use: twelve later entries take it, from recovery down to
  // transcription. A failure here therefore leaves most of the table without its inputs.
  std::function<Started<a::task::TaskActorHandle>(asio::any_io_executor, IpcManager, a::cache::CacheActorHandle, CommandSender)>
      task;
  // Takes no executor; it must exist before recording, which is handed its handle.
  std::function<Started<a::dialog::DialogActorHandle>(StoreView, WindowHandle)> dialog;
  // Sits between task, which it needs, and recording and media, which need it.
  std::function<Started<a::recovery::RecoveryActorHandle>(asio::any_io_executor, StoreManagerHandle,
                                                          a::task::TaskActorHandle, CommandSender)>
      recovery;
  // Joins four earlier results: local capture, dialog, recovery and sound effect. All four have to
  // be up before this start.
  std::function<Started<a::recording::RecordingActorHandle>(
      asio::any_io_executor, CommandSender, a::local_capture::LocalCaptureActorHandle, a::dialog::DialogActorHandle, StoreManagerHandle,
      a::recovery::RecoveryActorHandle, a::sound_effect::SoundEffectActorHandle)>
      recording;
  // Returns no handle, so no later entry can be wired to this actor.
  std::function<Started<void>(asio::any_io_executor, StoreManagerHandle, CommandSender, a::task::TaskActorHandle)> settings;
  // Comes before project, which takes both the playback and the player handle.
  std::function<Started<a::playback::PlaybackActorHandle>(asio::any_io_executor, FramebufferRegistry, IpcManager,
                                                          SharedPoolConsumerRef, StoreManagerHandle, CommandSender,
                                                          a::task::TaskActorHandle)>
      playback;
  // Unlike playback, it takes no task handle. The shutdown stops this actor through its handle,
  // last of the four.
  std::function<Started<a::player::PlayerActorHandle>(asio::any_io_executor, FramebufferRegistry, IpcManager,
                                                      SharedPoolConsumerRef, CommandSender, StoreManagerHandle)>
      player;
  // The token ends the project actor's loop when the runtime itself ends.
  std::function<Started<a::project::ProjectActorHandle>(asio::any_io_executor, async::CancellationToken, CommandSender,
                                                        StoreManagerHandle, StoreView, a::task::TaskActorHandle,
                                                        a::player::PlayerActorHandle, a::playback::PlaybackActorHandle)>
      project;
  // The token is the runtime's termination request: it ends the actor.
  std::function<Started<a::permission::PermissionActorHandle>(asio::any_io_executor, async::CancellationToken,
                                                              a::task::TaskActorHandle, CommandSender,
                                                              a::source_detect::SourceDetectActorHandle,
                                                              StoreManagerHandle)>
      permission;
  // The token is the runtime's termination request: it ends the actor.
  std::function<Started<a::disk_stats::DiskStatsActorHandle>(asio::any_io_executor, async::CancellationToken,
                                                              a::task::TaskActorHandle, StoreView, CommandSender)>
      disk_stats;
  // Given neither a token nor a way to return a handle; it works from the store manager and the
  // command sender.
  std::function<Started<void>(asio::any_io_executor, StoreManagerHandle, CommandSender)> activity;
  // The token is the runtime's termination request.
  std::function<Started<void>(asio::any_io_executor, async::CancellationToken, StoreManagerHandle, CommandSender)>
      wizard;
  // Has no executor parameter, so a fake receives just the store manager, the task handle and the
  // command sender.
  std::function<Started<a::export_::ExportActorHandle>(StoreManagerHandle, a::task::TaskActorHandle, CommandSender)>
      export_;
  // Takes the recovery handle as well as the task handle, so it depends on cache too by way of
  // task.
  std::function<Started<a::media::MediaActorHandle>(asio::any_io_executor, StoreManagerHandle,
                                                    a::task::TaskActorHandle, a::recovery::RecoveryActorHandle,
                                                    CommandSender)>
      media;
  // Without parameters; the returned object is built from nothing that the runtime owns.
  std::function<Started<a::asset::AssetActor>()> asset;
  // Returns the actor object itself, not a handle type, as do asset, fonts, log, import_ and
  // clipboard.
  std::function<Started<a::source_thumbnail::SourceThumbnailActor>(a::task::TaskActorHandle)> source_thumbnail;
  std::function<Started<a::fonts::FontsActor>(a::task::TaskActorHandle)> fonts;
  std::function<Started<a::log::LogActor>()> log;
  // Needs the window handle, so a window start that fails leaves it without an input.
  std::function<Started<a::menu::MenuActorHandle>(asio::any_io_executor, StoreManagerHandle,
                                                  a::window::WindowActorHandle, CommandSender)>
      menu;
  // Depends on project and thereby on player, playback and task: one of the longest chains in the
  // table.
  std::function<Started<a::import_::ImportActor>(a::task::TaskActorHandle, a::project::ProjectActorHandle,
                                                 CommandSender)>
      import_;
  // Has the same signature as wizard, so a fake written for one fits the other and the compiler
  // will not notice the two being swapped.
  std::function<Started<void>(asio::any_io_executor, async::CancellationToken, StoreManagerHandle, CommandSender)> tour;
  // Must stay ahead of transcription and wallpaper, which take its handle.
  std::function<Started<a::module::ModuleActorHandle>(asio::any_io_executor)> module;
  // Needs both the module and the task handle.
  std::function<Started<a::transcription::TranscriptionActorHandle>(asio::any_io_executor, StoreManagerHandle,
                                                                    a::module::ModuleActorHandle,
                                                                    a::task::TaskActorHandle, CommandSender)>
      transcription;
  std::function<Started<a::deep_link::DeepLinkActorHandle>(asio::any_io_executor, CommandSender)> deep_link;
  // Consumes the window handle and returns none.
  std::function<Started<void>(asio::any_io_executor, IpcManager, CommandSender, a::window::WindowActorHandle)> external_command;
  // The account actor is the feedback report actor.
  std::function<Started<a::feedback_report::FeedbackReportActorHandle>(asio::any_io_executor, CommandSender)> account;
  // The token is the runtime's termination request: it stops the actor, which ends its child.
  std::function<Started<a::audio_output_detect::AudioOutputDetectActorHandle>(
      asio::any_io_executor, async::CancellationToken, IpcManager, CommandSender)>
      audio_output_detect;
  // The update site is not a parameter; the default start reads it from the environment, so a fake
  // sees only the executor and the sender.
  std::function<Started<a::update::UpdateActorHandle>(asio::any_io_executor, CommandSender)> update;
  std::function<Started<a::wallpaper::WallpaperActorHandle>(asio::any_io_executor, a::module::ModuleActorHandle)>
      wallpaper;
  // Takes the plain window handle of the runtime's inputs, not the window actor's handle.
  std::function<Started<a::clipboard::ClipboardActor>(WindowHandle, StoreManagerHandle, CommandSender)> clipboard;
  // Called after all the others, because its context is filled with what they returned; the handle
  // is needed again for the shutdown.
  std::function<Started<a::command::CommandActorHandle>(a::command::RuntimeContext)> command;

  // Every start the actor's own.
  ActorStarts();
};

}  // namespace ostrel::app::runtime
