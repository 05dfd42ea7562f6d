// The sound effect actor through the null audio host on the virtual clock: the built-in clips,
// the mix that reaches the device, the sessions' ends and the selection.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "ostrel/async/testing.hpp"
#include "ostrel/audio_host/null_host.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/test_support/spin_until.hpp"
#include "process/main/runtime/actors/sound_effect/sound_effect_actor.hpp"
#include "process/main/runtime/actors/sound_effect/tick_sounds.hpp"

namespace ostrel::app::actors::sound_effect {
namespace {

using namespace std::chrono_literals;
using audio_host::NullHost;
using audio_host::SampleFormat;

using test_support::spin_until;

// The expected samples come from the same decoder the clip tests check, so the playback tests
// compare the mixing alone.
std::vector<float> clip_values(store::CountdownSound sound) { return decode_float_wave(countdown_clip(sound)).value().values; }

// Runs the actor against one mono device at the clips' own sample rate, so recorded samples can be
// compared with clip samples one to one. The actor runs when the test calls run(), device time
// moves only with the virtual clock, and the sessions work on threads of their own, whose progress
// is awaited through the hooks.
class SoundEffects : public async::testing::IoTest {
 protected:
  void SetUp() override {
    SoundEffectActorOptions options;
    options.host = host;
    options.clock = clock;
    // The hooks run on the sessions' blocking threads, which may outlive the test: they hold the
    // record they write to, not the fixture.
    options.clip_mixed = [seen = seen](size_t frames) {
      std::lock_guard lock(seen->mutex);
      seen->mixed.push_back(frames);
      seen->changed.notify_all();
    };
    options.lingering = [seen = seen] {
      std::lock_guard lock(seen->mutex);
      ++seen->lingering;
      seen->changed.notify_all();
    };
    handle = spawn_sound_effect_actor(io.get_executor(), options);
  }
  // Runs the executor after sending, so the actor has taken the request when this returns and the
  // next line can rely on its effect.
  void send(SoundEffectActorRequest request) {
    ASSERT_TRUE(handle.requests.try_send(std::move(request)).has_value());
    run();
  }
  // The receiving end moves into the request and the test keeps the sending end. Dropping the
  // returned sender is what tells the session that its ticker is gone.
  async::Sender<std::monostate> start_session() {
    auto [ticks, played] = async::Channel<std::monostate>(kCountdownTickCapacity);
    send(SoundEffectActorRequest{CountdownSound{std::move(played)}});
    return ticks;
  }
  // The number is the total since the start of the test. Mixing happens on a session's thread in
  // real time, so the 60 s are only an upper limit.
  void wait_mixed(size_t n) {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return mixed.size() >= n; }));
  }
  // Runs the device for `d` in 10 ms periods.
  void play_for(std::chrono::milliseconds d) {
    // Waits for the device after each 10 ms step, its own period, so that no period is skipped
    // when the clock moves on.
    for (auto t = 0ms; t < d; t += 10ms) {
      clock.advance(10ms);
      ASSERT_TRUE(host->wait_caught_up("Mono"));
    }
  }

  async::VirtualClock clock;
  std::shared_ptr<NullHost> host = NullHost::create(
      {{"Mono", {{1, kClipSampleRate, kClipSampleRate, {}, SampleFormat::F32, 10ms}}, true, false}}, "Mono", clock, 441);
  SoundEffectActorHandle handle;
  // What the sessions report.
  struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<size_t> mixed;
    int lingering = 0;
  };
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  // These names refer into the shared record, so they must be declared after it.
  std::mutex& mutex = seen->mutex;
  std::condition_variable& changed = seen->changed;
  std::vector<size_t>& mixed = seen->mixed;
  int& lingering = seen->lingering;
};

TEST(CountdownClips, MonoFloatWavesWithTheirExtraChunksAndLengths) {
  struct Row {
    store::CountdownSound sound;
    size_t samples;
  };
  for (const Row& row : {Row{store::CountdownSound::Beep, kBeepSamples}, Row{store::CountdownSound::Sticks, kSticksSamples}}) {
    const auto file = countdown_clip(row.sound);
    const std::string bytes(file.begin(), file.end());
    for (const char* chunk : {"fmt ", "fact", "PEAK", "data", "LIST", "id3 "})
      EXPECT_NE(bytes.find(chunk), std::string::npos) << chunk;
    // Four bytes for each sample and 324 bytes for everything else. For the beep that is (19812 -
    // 324) / 4 = 4872 samples.
    EXPECT_EQ(bytes.size(), row.samples * 4 + 324);
    auto clip = decode_float_wave(file);
    ASSERT_TRUE(clip.has_value()) << clip.error();
    EXPECT_EQ(clip->channels, 1);
    EXPECT_EQ(clip->sample_rate, 44100u);
    ASSERT_EQ(clip->values.size(), row.samples);
    float peak = 0;
    for (float v : clip->values) peak = std::max(peak, std::fabs(v));
    EXPECT_GT(peak, 0.2f);  // audible
    EXPECT_LE(peak, 1.0f);  // never clipping
  }
  EXPECT_EQ(countdown_clip(store::CountdownSound::Beep).size(), 19812u);
}

TEST(CountdownClips, DamagedWavesAreRefused) {
  const auto good = countdown_clip(store::CountdownSound::Beep);
  // Decodes a copy of the good clip with n bytes overwritten at the given offset, so each case
  // below has a single fault.
  auto with = [&](size_t at, const char* bytes, size_t n) {
    std::vector<uint8_t> copy(good.begin(), good.end());
    std::memcpy(copy.data() + at, bytes, n);
    return decode_float_wave(copy);
  };
  EXPECT_EQ(with(0, "RIFX", 4).error(), "not a RIFF WAVE file");
  EXPECT_EQ(with(20, "\x01\x00", 2).error(), "not 32-bit IEEE float samples");  // PCM format code
  EXPECT_EQ(with(12, "junk", 4).error(), "data chunk before the format chunk");
  // Sets a chunk's little-endian length to 2147483647, far more than the 19812 bytes of the file.
  EXPECT_EQ(with(74 + 4, "\xff\xff\xff\x7f", 4).error(), "chunk runs past the end of the file");
  EXPECT_FALSE(decode_float_wave(good.first(40)).has_value());
}

TEST_F(SoundEffects, TicksFasterThanTheClipAreMixedAndTheStreamClosesAfterTheLastTicker) {
  send(SoundEffectActorRequest{SetCountdownSound{store::CountdownSound::Beep}});
  auto ticks = start_session();
  // The stream must be open and have played a period before the ticks are sent, so the clips are
  // mixed into a running stream.
  ASSERT_TRUE(spin_until([&] { return host->live_streams("Mono") == 1; }));
  ASSERT_TRUE(host->wait_for_periods("Mono", 1));
  // The clock stands still between the two ticks, so both beeps start at the same sample and each
  // recorded value is twice the clip's.
  ASSERT_TRUE(ticks.try_send({}).has_value());
  ASSERT_TRUE(ticks.try_send({}).has_value());
  wait_mixed(2);
  EXPECT_EQ(mixed, (std::vector<size_t>{kBeepSamples, kBeepSamples}));
  // Drops the silence recorded so far. The clock has not moved since the ticks, so the first
  // sample recorded from here is the first of the mix.
  host->clear_recording("Mono");
  // At 44100 samples a second this plays 6615 samples, enough for the 4872 of the beep and the
  // silence checked after it.
  play_for(150ms);
  const auto beep = clip_values(store::CountdownSound::Beep);
  const auto played = host->recording("Mono").values;
  ASSERT_GE(played.size(), beep.size() + 100);
  for (size_t i = 0; i < beep.size(); ++i) ASSERT_NEAR(played[i], 2 * beep[i], 1e-6f) << i;
  for (size_t i = beep.size(); i < played.size(); ++i) ASSERT_EQ(played[i], 0.0f) << i;

  // The ticker goes: the stream stays for one more second, then closes.
  { auto gone = std::move(ticks); }
  {
    // The clock may move only after the pause has begun; otherwise its second would be counted
    // from a later time and the checks below would miss its end.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return lingering == 1; }));  // the pause began
  }
  // Stops 10 ms short of the full second to show the stream still open; the next step completes
  // it. Closing happens on the session's thread, hence the final wait.
  play_for(990ms);
  EXPECT_EQ(host->live_streams("Mono"), 1u);
  play_for(10ms);
  EXPECT_TRUE(spin_until([&] { return host->live_streams("Mono") == 0; }));
}

// A session takes its sound when it starts, not when a tick arrives. The first tick is sent after
// the change to Beep and still plays Sticks, while the second session plays Beep.
TEST_F(SoundEffects, AStartedSessionKeepsItsSoundWhenTheSelectionChanges) {
  auto first = start_session();  // the initial selection: Sticks
  send(SoundEffectActorRequest{SetCountdownSound{store::CountdownSound::Beep}});
  ASSERT_TRUE(first.try_send({}).has_value());
  wait_mixed(1);
  auto second = start_session();
  ASSERT_TRUE(second.try_send({}).has_value());
  wait_mixed(2);
  EXPECT_EQ(mixed, (std::vector<size_t>{kSticksSamples, kBeepSamples}));
}

TEST_F(SoundEffects, WithoutASoundOrAnOutputTheSessionEndsAndItsTicksFail) {
  ::ostrel::log::Capture capture;
  send(SoundEffectActorRequest{SetCountdownSound{std::nullopt}});
  EXPECT_TRUE(capture.contains(::ostrel::log::Level::Info, "Updating countdown sound to None"));
  auto silent = start_session();
  auto refused = silent.try_send({});
  ASSERT_FALSE(refused.has_value());
  // The tick must fail because the session has given up its receiver, not because the queue is
  // full.
  EXPECT_FALSE(refused.error().is_full());

  send(SoundEffectActorRequest{SetCountdownSound{store::CountdownSound::Sticks}});
  // A sound is selected again, so the missing device is now the only reason for the session to
  // end.
  host->set_default(std::nullopt);
  auto no_output = start_session();
  ASSERT_TRUE(capture.wait_for(::ostrel::log::Level::Error,
                               "Failed to create audio stream: Default output device is not available"));
  // Checked only after the error was logged, since the session finds the missing output on its own
  // thread.
  EXPECT_FALSE(no_output.try_send({}).has_value());
  EXPECT_TRUE(mixed.empty());
}

TEST_F(SoundEffects, TheActorEndsWithItsLastHandle) {
  ::ostrel::log::set_max_level(::ostrel::log::Level::Debug);
  ::ostrel::log::Capture capture;
  // Replaces the handle with an empty one, which drops the fixture's request sender. run() then
  // lets the actor see the closed channel and finish.
  handle = SoundEffectActorHandle{};
  run();
  EXPECT_TRUE(capture.contains(::ostrel::log::Level::Debug, "Sound effect actor request channel closed"));
}

}  // namespace
}  // namespace ostrel::app::actors::sound_effect
