#pragma once
// The sound effect actor: plays the countdown sound before a recording and the preview heard
// when another countdown sound is chosen. It keeps the chosen sound (at first "Sticks") and never
// blocks: each countdown is a session on a thread of the blocking pool that opens the default
// audio output once and adds the clip to the stream's mix for every tick it is sent. Ticks that
// come faster than a clip lasts are heard over each other. A session ends when its tick senders
// are gone (one second later, so that the last clip is heard out) or at once on a failure to
// open the output, decode the clip or play it; a tick sent to an ended session fails.

#include <asio/any_io_executor.hpp>

#include <functional>
#include <optional>
#include <variant>

#include "ostrel/async/channel.hpp"
#include "ostrel/async/clock.hpp"
#include "ostrel/audio_host/host.hpp"
#include "ostrel/store/gen/types.hpp"

#include "process/main/runtime/actors/handle.hpp"

namespace ostrel::app::actors::sound_effect {

inline constexpr std::string_view kActorName = "Sound effect";
inline constexpr std::string_view kSoundEffectTarget = "ostrel::process::main::runtime::actors::sound_effect";
inline constexpr size_t kRequestCapacity = 8;

inline constexpr size_t kCountdownTickCapacity = 10;
// How long a session keeps its stream after its last tick sender has gone.
inline constexpr std::chrono::seconds kSessionLinger{1};

// Plays the countdown sound once per message on `ticks`; closes it when no sound is chosen.
struct CountdownSound {
  async::Receiver<std::monostate> ticks;
};

// Makes the value the countdown sound that the players play (none: silent).
struct SetCountdownSound {
  std::optional<store::CountdownSound> sound;
};

// The requests of this actor.
struct SoundEffectActorRequest {
  std::variant<CountdownSound, SetCountdownSound> value;
};

struct SoundEffectActorHandle {
  RequestSender<SoundEffectActorRequest> requests{kActorName};

  bool available() const { return requests.available(); }
};

struct SoundEffectActorOptions {
  // The audio output; the process's host when empty.
  audio_host::AudioHostPtr host;
  // Paces the pause at the end of a session.
  async::Clock clock;
  // Called on the session's thread once a tick's clip (of that many frames) is in the mix.
  std::function<void(size_t frames)> clip_mixed;
  // Called on the session's thread once its last ticker is gone and the final pause is set.
  std::function<void()> lingering;
};

SoundEffectActorHandle spawn_sound_effect_actor(asio::any_io_executor executor, SoundEffectActorOptions options = {});

}  // namespace ostrel::app::actors::sound_effect
