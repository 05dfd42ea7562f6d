#pragma once
// The command actor: receives every `GenericCommand` of the process from the command queue,
// applies it to the store with history and runs its effects. It is started last, with the
// `RuntimeContext` that carries the handles of all the other actors.
//
// Its loop is not built yet: its start-up step is skipped, and until it exists the queue's
// receiving end is kept in its handle, so that commands wait in the queue (never served)
// instead of being refused.
#include <memory>

#include "process/main/runtime/actors/account/mod.hpp"
#include "process/main/runtime/actors/audio_output_detect/mod.hpp"
#include "process/main/runtime/actors/clipboard/mod.hpp"
#include "process/main/runtime/actors/deep_link/mod.hpp"
#include "process/main/runtime/actors/dialog/mod.hpp"
#include "process/main/runtime/actors/export/mod.hpp"
#include "process/main/runtime/actors/handle.hpp"
#include "process/main/runtime/actors/import/mod.hpp"
#include "process/main/runtime/actors/local_capture/mod.hpp"
#include "process/main/runtime/actors/media/mod.hpp"
#include "process/main/runtime/actors/menu/mod.hpp"
#include "process/main/runtime/actors/module/mod.hpp"
#include "process/main/runtime/actors/permission/mod.hpp"
#include "process/main/runtime/actors/playback/mod.hpp"
#include "process/main/runtime/actors/player/mod.hpp"
#include "process/main/runtime/actors/project/mod.hpp"
#include "process/main/runtime/actors/recording/mod.hpp"
#include "process/main/runtime/actors/sound_effect/mod.hpp"
#include "process/main/runtime/actors/source_preview/mod.hpp"
#include "process/main/runtime/actors/transcription/mod.hpp"
#include "process/main/runtime/actors/update/mod.hpp"
#include "process/main/runtime/actors/wallpaper/mod.hpp"
#include "process/main/runtime/actors/window/mod.hpp"
#include "process/main/runtime/types.hpp"

namespace ostrel::app::actors::command {

inline constexpr std::string_view kActorName = "Command";

// What the command actor is started with: copies of the handles it serves commands through, and
// the receiving end of the command queue.
struct RuntimeContext {
  runtime::StoreManagerHandle store_manager;
  runtime::StoreView store_view;
  runtime::CommandSender command_sender;
  runtime::CommandSender command_sender_for_tasks;
  runtime::CommandReceiver command_receiver;
  sound_effect::SoundEffectActorHandle sound_effect;
  window::WindowActorHandle window;
  local_capture::LocalCaptureActorHandle local_capture;
  source_preview::SourcePreviewActorHandle source_preview;
  dialog::DialogActorHandle dialog;
  recording::RecordingActorHandle recording;
  playback::PlaybackActorHandle playback;
  player::PlayerActorHandle player;
  project::ProjectActorHandle project;
  permission::PermissionActorHandle permission;
  export_::ExportActorHandle export_;
  media::MediaActorHandle media;
  menu::MenuActorHandle menu;
  import_::ImportActor import_;
  module::ModuleActorHandle module;
  transcription::TranscriptionActorHandle transcription;
  deep_link::DeepLinkActorHandle deep_link;
  account::AccountActorHandle account;
  audio_output_detect::AudioOutputDetectActorHandle audio_output_detect;
  update::UpdateActorHandle update;
  wallpaper::WallpaperActorHandle wallpaper;
  clipboard::ClipboardActor clipboard;
};

struct CommandActorHandle {
  ShutdownSignal shutdown = ShutdownSignal::stopped();
  // Holds the command queue open while the loop is not built.
  std::shared_ptr<runtime::CommandReceiver> held_queue;

  bool available() const { return false; }
};

// Takes the record; returns the actor's handle.
CommandActorHandle start_command_actor(RuntimeContext context);

}  // namespace ostrel::app::actors::command
