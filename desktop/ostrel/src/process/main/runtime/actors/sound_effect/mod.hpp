#pragma once
// The sound effect actor: plays the short sounds of recording start and stop.
// It serves a bounded request queue of 8; its loop is not built yet, so its start-up step
// is skipped and every request fails with "Sound effect actor is not available".

#include "process/main/runtime/actors/handle.hpp"

namespace ostrel::app::actors::sound_effect {

inline constexpr std::string_view kActorName = "Sound effect";
inline constexpr size_t kRequestCapacity = 8;

// The requests of this actor; each carries its reply slot. They are declared with its loop.
struct SoundEffectActorRequest {};

struct SoundEffectActorHandle {
  RequestSender<SoundEffectActorRequest> requests{kActorName};

  bool available() const { return requests.available(); }
};

SoundEffectActorHandle spawn_sound_effect_actor();

}  // namespace ostrel::app::actors::sound_effect
