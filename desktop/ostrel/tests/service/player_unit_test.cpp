// The player's parts in this process: the audio chunker over a scripted decoder, the
// voice-enhancement settings, player times of offset media, the refusal of bad offsets, and an
// audio decoder worker on a real file seeking into it (its thread named after the medium).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/async/runtime.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/playback/channel.hpp"
#include "ostrel/test_support/spin_until.hpp"
#include "service/services/player/audio_decoder.hpp"
#include "service/services/player/service.hpp"
#include "service/services/player/session.hpp"

namespace ostrel::service::player {
namespace {

namespace wap = webrtc_audio_processing;

class PuBlock final : public sample::AudioSample {
 public:
  PuBlock(std::vector<float> v, uint32_t rate, sample::AudioChannelLayout layout)
      : v_(std::move(v)), rate_(rate), layout_(layout) {}
  uint32_t sample_rate() const override { return rate_; }
  sample::AudioChannelLayout channels() const override { return layout_; }
  time::Time time() const override { return {0, 48000}; }
  uint64_t frame_count() const override { return v_.size() / layout_.count(); }
  std::span<const float> data() const override { return v_; }

 private:
  std::vector<float> v_;
  uint32_t rate_;
  sample::AudioChannelLayout layout_;
};

// Gives its blocks in order, then the end.
class PuScriptedDecoder final : public decode::Decoder {
 public:
  explicit PuScriptedDecoder(std::vector<sample::AudioSamplePtr> blocks) : blocks_(std::move(blocks)) {}
  sample::MediaResult<void> seek(double) override { return {}; }
  sample::MediaResult<std::optional<decode::DecodedSample>> next_sample() override {
    if (next_ >= blocks_.size()) return std::optional<decode::DecodedSample>{};
    return std::optional<decode::DecodedSample>(decode::DecodedSample(blocks_[next_++]));
  }
  sample::MediaResult<double> duration() const override { return 0.0; }
  void log_diagnostics() const override {}

 private:
  std::vector<sample::AudioSamplePtr> blocks_;
  size_t next_ = 0;
};

std::vector<float> pu_ramp(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = float(i + 1);
  return v;
}

TEST(PlayerAudioDecoder, CutsDecodedSamplesIntoChunksOf1024) {
  auto mono = sample::AudioChannelLayout::mono();
  std::vector<sample::AudioSamplePtr> blocks{std::make_shared<PuBlock>(pu_ramp(1000), 48000, mono),
                                             std::make_shared<PuBlock>(std::vector<float>(500, 7.0F), 48000, mono)};
  PlayerAudioDecoder decoder(std::make_unique<PuScriptedDecoder>(blocks), std::nullopt);
  decoder.set_next_position(0);
  auto first = decoder.next_chunk();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((**first)->time(), (time::Time{0, 48000}));
  ASSERT_EQ((**first)->frame_count(), 1024U);
  EXPECT_EQ((**first)->data()[0], 1.0F);
  EXPECT_EQ((**first)->data()[999], 1000.0F);
  EXPECT_EQ((**first)->data()[1000], 7.0F);
  auto second = decoder.next_chunk();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((**second)->time(), (time::Time{1024, 48000}));
  const auto data = (**second)->data();
  ASSERT_EQ(data.size(), 1024U);
  for (size_t i = 0; i < 476; ++i) ASSERT_EQ(data[i], 7.0F) << i;
  for (size_t i = 476; i < 1024; ++i) ASSERT_EQ(data[i], 0.0F) << i;
  auto end = decoder.next_chunk();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
  // A reset starts counting again from the position given.
  decoder.reset(96000);
  EXPECT_TRUE(decoder.next_chunk().has_value());
}

TEST(PlayerAudioDecoder, RefusesSamplesThatAreNot48kHzMono) {
  struct Row {
    uint32_t rate;
    sample::AudioChannelLayout layout;
    const char* error;
  };
  for (const Row& row : {Row{44100, sample::AudioChannelLayout::mono(), "Unsupported sample rate: 44100"},
                         Row{48000, sample::AudioChannelLayout::stereo(), "Unsupported channel layout: Stereo"},
                         Row{48000, sample::AudioChannelLayout::custom(6), "Unsupported channel layout: Custom(6)"}}) {
    std::vector<sample::AudioSamplePtr> blocks{std::make_shared<PuBlock>(std::vector<float>(960, 0.5F), row.rate, row.layout)};
    PlayerAudioDecoder decoder(std::make_unique<PuScriptedDecoder>(blocks), std::nullopt);
    auto chunk = decoder.next_chunk();
    ASSERT_FALSE(chunk);
    EXPECT_EQ(chunk.error().message, row.error);
  }
}

TEST(PlayerAudioSettings, GainAndNoiseSuppressionFromTheStatistics) {
  struct Row {
    double lufs;
    std::optional<double> snr;
    float gain;
    bool suppression;
    wap::VoiceEnhancementLevel level;
  };
  using L = wap::VoiceEnhancementLevel;
  for (const Row& row : {Row{-30, 25, 12, true, L::High}, Row{-30, 35, 12, true, L::Moderate},
                         Row{-30, 22, 12, true, L::High},  // noise exactly -40
                         Row{-30, 21, 12, true, L::VeryHigh}, Row{-30, 42, 12, false, L::Low},  // exactly -60: off
                         Row{-30, 41, 12, true, L::Low}, Row{-70, std::nullopt, 40, false, L::Low},
                         Row{30, std::nullopt, -40, false, L::Low}}) {
    store::MediaAudioStats stats{row.lufs, 0.9, -10, row.snr};
    const auto s = player_audio_settings(stats);
    EXPECT_EQ(s.gain_db, row.gain) << row.lufs;
    EXPECT_EQ(s.noise_suppression, row.suppression) << row.lufs << " " << row.snr.value_or(0);
    EXPECT_EQ(s.level, row.level) << row.lufs << " " << row.snr.value_or(0);
    EXPECT_EQ(s.noise_level_db.has_value(), row.snr.has_value());
    const auto config = player_audio_processor_config(s);
    EXPECT_TRUE(config.gain_controller2);
    EXPECT_FALSE(config.gain_controller1);
    EXPECT_EQ(config.fixed_gain_db, row.gain);
  }
}

TEST(PlayerTimes, OffsetShiftsMediaTimes) {
  EXPECT_EQ(player_time_of({2000, 1000}, 1.5).value(), (time::Time{500, 1000}));
  EXPECT_EQ(player_time_of({1000, 1000}, 1.5).value(), (time::Time{-500, 1000}));
  // Truncated to the timescale: 0.0015 s is one tick of a millisecond clock.
  EXPECT_EQ(player_time_of({10, 1000}, 0.0015).value(), (time::Time{9, 1000}));
  EXPECT_FALSE(player_time_of({0, 1'000'000'000}, 1e12));
  EXPECT_EQ(player_sample_position(1.5), 72000);
  EXPECT_EQ(player_sample_position(std::nan("")), 0);
  EXPECT_EQ(player_sample_position(1e300), std::numeric_limits<int64_t>::max());
}

TEST(PlayerArgsCheck, RefusesOffsetsThatAreNotFiniteOrNegative) {
  for (double bad : {std::nan(""), -0.5, double(INFINITY)}) {
    PlayerArgs args;
    args.medias.push_back({"m", store::PlayerMediaKind::Video, bad});
    auto checked = check_player_args(args);
    ASSERT_FALSE(checked) << bad;
    EXPECT_EQ(checked.error().message.rfind("Invalid start offset for media m: ", 0), 0U);
  }
  PlayerArgs good;
  good.medias.push_back({"m", store::PlayerMediaKind::Video, std::nullopt});
  good.medias.push_back({"m", store::PlayerMediaKind::Audio, 2.0});
  EXPECT_TRUE(check_player_args(good));
}

TEST(PlayerDecoderThreads, NamedAfterTheMediumAndTheStream) {
  struct Row {
    const char* media_id;
    bool is_audio;
    const char* name;
  };
  for (const Row& row : {Row{"m", false, "decoder-m-Video"}, Row{"m", true, "decoder-m-Audio"},
                         Row{"camera 2", false, "decoder-camera 2-Video"}, Row{"", true, "decoder--Audio"}}) {
    EXPECT_EQ(player_decoder_thread_name(row.media_id, row.is_audio), row.name) << row.media_id;
  }
}

// A released worker's thread goes on until its next read: the end of the service waits for it
// (the thread's last channel operations may wake tasks of the service's runtime).
TEST(PlayerDecoderThreads, TheEndWaitsForTheThreadOfAReleasedWorker) {
  PlayerWorkerOptions options;
  options.media_id = "m";
  auto worker = player_decoder_worker_new(options);
  ASSERT_TRUE(worker);
  // Its thread waits for a request.
  EXPECT_FALSE(player_decoder_threads_wait_ended(std::chrono::milliseconds(0)));
  worker->reset();
  EXPECT_TRUE(player_decoder_threads_wait_ended(std::chrono::minutes(1)));
}

// The kernel's names of this process's threads.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  return names;
}

// A real file: one second of silence, then a tone. The worker seeks to 1.0 s: the first chunk
// is at 1.0 s and already carries the tone; the chunks before the seek were silent.
TEST(PlayerAudioWorker, AfterASeekChunksStartAtTheNewPosition) {
  char pattern[] = "/tmp/ostrel-player-XXXXXX";
  const std::string dir = ::mkdtemp(pattern);
  const std::string file = dir + "/tone.wav";
  const std::string command = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i sine=frequency=440:sample_rate=48000:"
                              "duration=2 -af \"volume=enable='lt(t,1)':volume=0\" -ac 1 " + file;
  ASSERT_EQ(std::system(command.c_str()), 0);
  auto runtime = async::Runtime::create({.worker_threads = 1});
  ASSERT_TRUE(runtime);
  PlayerWorkerOptions options;
  options.media_id = "m";
  options.is_audio = true;
  auto worker = player_decoder_worker_new(options);
  ASSERT_TRUE(worker);
  auto [tx, rx] = ostrel::playback::playback_channel<ostrel::playback::AudioPayload>(15);
  auto& w = **worker;
  ASSERT_TRUE((*runtime)->block_on(w.start_audio(std::move(tx))));
  // The worker's thread names itself first thing (15 bytes: the whole name here); the start may
  // be answered before the thread has run at all, so the name is awaited.
  EXPECT_TRUE(test_support::spin_until([] {
    const auto names = thread_names();
    return std::find(names.begin(), names.end(), "decoder-m-Audio") != names.end();
  }));
  ASSERT_TRUE((*runtime)->block_on(player_decoder_worker_open(w, file, std::nullopt, false)));
  const auto rms = [](const sample::AudioSample& s) {
    double sum = 0;
    for (float v : s.data()) sum += double(v) * v;
    return std::sqrt(sum / double(s.data().size()));
  };
  const auto next = [&]() {
    for (;;) {
      auto item = rx.take();
      if (item && *item) return std::move(**item);
    }
  };
  // The worker decodes ahead until one slot is left, then waits for a request; as the session
  // does before a seek, the test takes everything queued once the worker has stopped.
  while (rx.len() < 14) std::this_thread::yield();
  auto opened = next();
  ASSERT_FALSE(opened.is_end());
  EXPECT_EQ(opened.generation, 0U);
  EXPECT_EQ((*opened.payload)->time(), (time::Time{0, 48000}));
  EXPECT_LT(rms(**opened.payload), 1e-4);
  ASSERT_TRUE(rx.drain());
  ASSERT_TRUE((*runtime)->block_on(w.seek(ostrel::playback::PlaybackSourceKind::Audio, 1.0, 1)));
  // The worker's decoding ahead can go on a moment after the count above saw the channel full:
  // it may then take the seek with the channel nearly full again, and decode nothing more until
  // it is asked. As the session does when it has taken what was queued, the test asks for more
  // whenever the channel is empty.
  for (bool asked = false;;) {
    auto taken = rx.take();
    ASSERT_TRUE(taken);
    if (!*taken) {
      if (!asked) {
        ASSERT_TRUE((*runtime)->block_on(w.request_buffer(ostrel::playback::PlaybackSourceKind::Audio, 1.0)));
      }
      asked = true;
      std::this_thread::yield();
      continue;
    }
    asked = false;
    auto item = std::move(**taken);
    if (item.generation != 1) continue;
    ASSERT_FALSE(item.is_end());
    EXPECT_EQ((*item.payload)->time(), (time::Time{48000, 48000}));
    EXPECT_GT(rms(**item.payload), 0.05);  // the tone: amplitude 1/8, rms 0.088
    break;
  }
  worker->reset();
  (*runtime)->shutdown(std::chrono::seconds(10));
  std::filesystem::remove_all(dir);
}

// The lines a decoder worker writes as it ends or refuses a request, in a captured log: each
// names the medium as "(media_id=" + id + ")".
TEST(PlayerDecoderWorkerLog, EndsAndRefusalsNameTheMedium) {
  char pattern[] = "/tmp/ostrel-player-XXXXXX";
  const std::string dir = ::mkdtemp(pattern);
  const std::string file = dir + "/frames.mp4";
  const std::string command = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=64x48:rate=10:duration=2 "
                              "-pix_fmt yuv420p " + file;
  ASSERT_EQ(std::system(command.c_str()), 0);
  auto runtime = async::Runtime::create({.worker_threads = 1});
  ASSERT_TRUE(runtime);
  enum class End { Terminate, Release, ReceiverGone };
  struct Row {
    const char* label;
    bool audio;
    End end;
    std::vector<std::pair<log::Level, std::string>> lines;
  };
  const std::vector<Row> rows = {
      {"video, terminated", false, End::Terminate,
       {{log::Level::Warn, "Video source already registered, ignoring new registration (media_id=m)"},
        {log::Level::Debug, "Decoder termination request received, terminating video decoder (media_id=m)"}}},
      // Released: its drop asks it to end.
      {"audio, released", true, End::Release,
       {{log::Level::Warn, "Audio source already registered, ignoring new registration (media_id=m)"},
        {log::Level::Debug, "Decoder termination request received, terminating audio decoder (media_id=m)"}}},
      {"video, its receiver gone", false, End::ReceiverGone,
       {{log::Level::Info, "Video source channel closed, terminating decoder worker (media_id=m)"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    log::Capture logs;
    PlayerWorkerOptions options;
    options.media_id = "m";
    options.is_audio = row.audio;
    auto worker = player_decoder_worker_new(options);
    ASSERT_TRUE(worker);
    auto& w = **worker;
    if (row.audio) {
      auto [tx, rx] = ostrel::playback::playback_channel<ostrel::playback::AudioPayload>(15);
      auto [tx2, rx2] = ostrel::playback::playback_channel<ostrel::playback::AudioPayload>(15);
      ASSERT_TRUE((*runtime)->block_on(w.start_audio(std::move(tx))));
      ASSERT_TRUE((*runtime)->block_on(w.start_audio(std::move(tx2))));
      ASSERT_TRUE(logs.wait_for(row.lines[0].first, row.lines[0].second));
      worker->reset();
    } else {
      auto [tx, rx] = ostrel::playback::playback_channel<ostrel::playback::VideoPayload>(15);
      auto [urgent, urgent_rx] = ostrel::playback::playback_channel<ostrel::playback::VideoPayload>(1);
      ASSERT_TRUE((*runtime)->block_on(w.start_video(std::move(tx), std::move(urgent))));
      if (row.end == End::ReceiverGone) {
        { auto gone = std::move(rx); }
        ASSERT_TRUE((*runtime)->block_on(player_decoder_worker_open(w, file, std::nullopt, false)));
      } else {
        auto [tx2, rx2] = ostrel::playback::playback_channel<ostrel::playback::VideoPayload>(15);
        auto [urgent2, urgent_rx2] = ostrel::playback::playback_channel<ostrel::playback::VideoPayload>(1);
        ASSERT_TRUE((*runtime)->block_on(w.start_video(std::move(tx2), std::move(urgent2))));
        ASSERT_TRUE(logs.wait_for(row.lines[0].first, row.lines[0].second));
        ASSERT_TRUE((*runtime)->block_on(w.send(PlayerDecoderRequest{PlayerDecoderRequest::Terminate{}})));
      }
    }
    for (const auto& [level, text] : row.lines) EXPECT_TRUE(logs.wait_for(level, text)) << text;
    worker->reset();
    EXPECT_TRUE(player_decoder_threads_wait_ended(std::chrono::minutes(1)));
  }
  (*runtime)->shutdown(std::chrono::seconds(10));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ostrel::service::player
