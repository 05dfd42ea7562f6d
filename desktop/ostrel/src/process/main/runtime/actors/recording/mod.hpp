#pragma once
// The recording actor: drives a recording through countdown, pause, resume and stop.
// It serves a bounded request queue of 32; its loop is not built yet, so its start-up step
// is skipped and every request fails with "Recording actor is not available".

#include "process/main/runtime/actors/handle.hpp"
#include "process/main/runtime/types.hpp"
#include "process/main/runtime/actors/local_capture/mod.hpp"
#include "process/main/runtime/actors/dialog/mod.hpp"
#include "process/main/runtime/actors/recovery/mod.hpp"
#include "process/main/runtime/actors/sound_effect/mod.hpp"

namespace ostrel::app::actors::recording {

inline constexpr std::string_view kActorName = "Recording";
inline constexpr size_t kRequestCapacity = 32;

// The requests of this actor; each carries its reply slot. They are declared with its loop.
struct RecordingActorRequest {};

struct RecordingActorHandle {
  RequestSender<RecordingActorRequest> requests{kActorName};

  bool available() const { return requests.available(); }
};

RecordingActorHandle spawn_recording_actor(runtime::CommandSender command_sender, local_capture::LocalCaptureActorHandle local_capture, dialog::DialogActorHandle dialog, runtime::StoreManagerHandle store_manager, recovery::RecoveryActorHandle recovery, sound_effect::SoundEffectActorHandle sound_effect);

}  // namespace ostrel::app::actors::recording
