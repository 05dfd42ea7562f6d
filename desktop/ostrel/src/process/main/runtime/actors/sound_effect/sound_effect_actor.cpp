#include "process/main/runtime/actors/sound_effect/sound_effect_actor.hpp"

#include <algorithm>
#include <list>
#include <memory>
#include <mutex>

#include "ostrel/async/blocking.hpp"
#include "ostrel/async/spawn.hpp"
#include "ostrel/audio_sink/sink.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/sample/audio.hpp"
#include "process/main/runtime/actors/sound_effect/tick_sounds.hpp"

namespace ostrel::app::actors::sound_effect {

namespace {

constexpr size_t kMixFrames = 1024;

// The mix that the output stream pulls from: every clip added plays from the moment it was
// added, summed with the clips still playing. Nothing is due while no clip plays.
class ClipMixer final : public audio_sink::AudioSampleSource {
 public:
  ClipMixer(uint16_t channels, uint32_t rate) : channels_(channels), rate_(rate) {}

  void add(std::shared_ptr<const std::vector<float>> clip) {
    std::lock_guard lock(mutex_);
    playing_.push_back({std::move(clip), 0});
  }

  // Nothing plays: what the output still holds is played out.
  bool at_end() override {
    std::lock_guard lock(mutex_);
    return playing_.empty();
  }

  sample::MediaResult<std::optional<sample::AudioSamplePtr>> next_sample() override {
    std::lock_guard lock(mutex_);
    if (playing_.empty()) return std::optional<sample::AudioSamplePtr>();
    // Whole blocks, the last one filled up with silence: the output's re-chunking would
    // otherwise hold a partial block back until more came.
    std::vector<float> mixed(kMixFrames * channels_, 0.0f);
    for (auto& p : playing_) {
      const size_t n = std::min(mixed.size(), p.clip->size() - p.at);
      for (size_t i = 0; i < n; ++i) mixed[i] += (*p.clip)[p.at + i];
      p.at += n;
    }
    playing_.remove_if([](const Playing& p) { return p.at >= p.clip->size(); });
    const time::Time at{int64_t(played_frames_), int32_t(rate_)};
    played_frames_ += mixed.size() / channels_;
    return std::optional<sample::AudioSamplePtr>(
        std::make_shared<sample::OwnedAudioSample>(std::move(mixed), at, channels_, rate_));
  }

 private:
  struct Playing {
    std::shared_ptr<const std::vector<float>> clip;
    size_t at;
  };
  std::mutex mutex_;
  std::list<Playing> playing_;
  uint16_t channels_;
  uint32_t rate_;
  uint64_t played_frames_ = 0;
};

// Blocks the calling thread (not a runtime worker) until `deadline` on `clock`.
void blocking_sleep_until(const async::Clock& clock, async::TimePoint deadline) {
  auto waker = async::detail::Waker::create();
  while (clock.now() < deadline) {
    auto registration = clock.source()->watch(deadline, waker, {});
    if (clock.now() >= deadline) break;
    waker->wait_blocking();
  }
}

void play_countdown_sound_session(async::Receiver<std::monostate> ticks, store::CountdownSound sound,
                                  const SoundEffectActorOptions& options) {
  const std::span<const uint8_t> file = countdown_clip(sound);
  // The clip's own format decides the mix's; the output converts it to the device's.
  auto first = decode_float_wave(file);
  if (!first) {
    { auto gone = std::move(ticks); }
    log::error(kSoundEffectTarget, "Failed to decode sound effect: {}", first.error());
    return;
  }
  auto mixer = std::make_shared<ClipMixer>(first->channels, first->sample_rate);
  audio_sink::AudioSinkConfig config;
  config.source = mixer;
  config.host = options.host;
  auto stream = audio_sink::audio_sink_new(std::move(config));
  if (!stream) {
    // The tick channel closes before the line is written: a tick after it fails.
    { auto gone = std::move(ticks); }
    log::error(kSoundEffectTarget, "Failed to create audio stream: {}", stream.error().message);
    return;
  }
  while (ticks.blocking_recv()) {
    // A fresh decoder for each tick, as the clip's bytes may be shared by several sessions.
    auto clip = decode_float_wave(file);
    if (!clip) {
      { auto gone = std::move(ticks); }
      log::error(kSoundEffectTarget, "Failed to decode sound effect: {}", clip.error());
      return;
    }
    const size_t frames = clip->values.size() / clip->channels;
    mixer->add(std::make_shared<const std::vector<float>>(std::move(clip->values)));
    if (options.clip_mixed) options.clip_mixed(frames);
  }
  // Every ticker is gone: let the last clip be heard out, then close the stream.
  const auto deadline = options.clock.now() + kSessionLinger;
  if (options.lingering) options.lingering();
  blocking_sleep_until(options.clock, deadline);
}

asio::awaitable<void> sound_effect_actor_loop(async::Receiver<SoundEffectActorRequest> requests,
                                              std::shared_ptr<const SoundEffectActorOptions> options) {
  std::optional<store::CountdownSound> selection = store::CountdownSound::Sticks;
  while (true) {
    auto request = co_await requests.recv();
    if (!request) {
      log::debug(kSoundEffectTarget, "Sound effect actor request channel closed");
      co_return;
    }
    if (auto* set = std::get_if<SetCountdownSound>(&request->value)) {
      log::info(kSoundEffectTarget, "Updating countdown sound to {}",
                !set->sound ? std::string("None")
                            : *set->sound == store::CountdownSound::Beep ? std::string("Some(Beep)")
                                                                         : std::string("Some(Sticks)"));
      selection = set->sound;
      continue;
    }
    auto& start = std::get<CountdownSound>(request->value);
    if (!selection) {
      log::debug(kSoundEffectTarget, "No countdown sound selected, skipping");
      continue;  // the request and its tick receiver are dropped here
    }
    auto session = [ticks = std::move(start.ticks), sound = *selection, options]() mutable {
      play_countdown_sound_session(std::move(ticks), sound, *options);
    };
    // Not awaited: the session runs on while the actor serves the next request.
    (void)async::spawn_blocking(std::move(session));
  }
}

}  // namespace

SoundEffectActorHandle spawn_sound_effect_actor(asio::any_io_executor executor, SoundEffectActorOptions options) {
  auto [sender, receiver] = async::Channel<SoundEffectActorRequest>(kRequestCapacity);
  auto shared = std::make_shared<const SoundEffectActorOptions>(std::move(options));
  async::spawn_detached(executor, sound_effect_actor_loop(std::move(receiver), std::move(shared)));
  SoundEffectActorHandle handle;
  handle.requests = RequestSender<SoundEffectActorRequest>(kActorName, std::move(sender));
  return handle;
}

}  // namespace ostrel::app::actors::sound_effect
