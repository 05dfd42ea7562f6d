#pragma once
// The sound effect actor: plays the short sounds of recording start and stop.
// It serves a bounded request queue of 8; its loop is not built yet, so its start-up step
// is skipped and every request fails with "Sound effect actor is not available".

#include <optional>
#include <variant>

#include "ostrel/store/gen/types.hpp"

#include "process/main/runtime/actors/handle.hpp"

namespace ostrel::app::actors::sound_effect {

inline constexpr std::string_view kActorName = "Sound effect";
inline constexpr size_t kRequestCapacity = 8;

inline constexpr size_t kCountdownTickCapacity = 10;

// Plays the countdown sound once per message on `ticks`; closes it when no sound is chosen.
struct CountdownSound {
  async::Receiver<std::monostate> ticks;
};

// Makes the value the countdown sound that the players play (none: silent).
struct SetCountdownSound {
  std::optional<store::CountdownSound> sound;
};

// The requests of this actor; each carries its reply slot. The rest are declared with its loop.
struct SoundEffectActorRequest {
  std::variant<CountdownSound, SetCountdownSound> value;
};

struct SoundEffectActorHandle {
  RequestSender<SoundEffectActorRequest> requests{kActorName};

  bool available() const { return requests.available(); }
};

SoundEffectActorHandle spawn_sound_effect_actor();

}  // namespace ostrel::app::actors::sound_effect
