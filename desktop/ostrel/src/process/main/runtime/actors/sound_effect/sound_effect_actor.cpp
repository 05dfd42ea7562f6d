#include "process/main/runtime/actors/sound_effect/sound_effect_actor.hpp"

namespace ostrel::app::actors::sound_effect {

SoundEffectActorHandle spawn_sound_effect_actor() {
  log_not_built(kActorName);
  return SoundEffectActorHandle{};
}

}  // namespace ostrel::app::actors::sound_effect
