#include "ostrel/playback/audio.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <future>
#include <thread>

#include "../../ostrel-audio-stats/tests/audio_file.hpp"
#include "ostrel/async/testing.hpp"

namespace ostrel::playback {
namespace {

using AudioItem = PlaybackItem<AudioPayload>;

AudioPayload at(double seconds, size_t frames = 480, float value = 0.1f, uint32_t rate = 48000) {
  return std::make_shared<sample::OwnedAudioSample>(std::vector<float>(frames, value),
                                                    time::Time{int64_t(std::llround(seconds * 1e9)), 1000000000}, 1,
                                                    rate);
}

std::vector<float> tone(size_t frames, double hz = 440, uint32_t rate = 48000) {
  std::vector<float> v(frames);
  for (size_t i = 0; i < frames; ++i) v[i] = 0.5f * float(std::sin(2 * M_PI * hz * double(i) / rate));
  return v;
}

class AudioChannelTest : public async::testing::IoTest {
 protected:
  async::VirtualClock clock_;
  std::pair<PlaybackSender<AudioPayload>, PlaybackReceiver<AudioPayload>> ch_ =
      playback_channel<AudioPayload>(15);
  PlaybackSender<AudioPayload>& tx_ = ch_.first;
  std::shared_ptr<AudioChannel> channel_ = std::make_shared<AudioChannel>(std::move(ch_.second), 15, clock_);

  void set_clock(double time, double speed, bool playing) {
    async::testing::run_to_end(io, channel_->set_clock({clock_.now(), time, speed, playing}));
  }
  std::optional<double> next_time() {
    auto s = channel_->next_sample();
    EXPECT_TRUE(s.has_value());
    if (!s || !*s) return std::nullopt;
    return double((**s)->time().value) / 1e9;
  }
};

TEST_F(AudioChannelTest, DueWindowAtSpeedOneAndTwo) {
  struct Row {
    double speed, head;
    bool released, dropped;
  };
  const Row rows[] = {{1, 10.05, true, false}, {1, 10.09, false, false}, {1, 9.995, true, false},
                      {1, 9.98, false, true},  {2, 10.15, true, false},  {2, 10.17, false, false},
                      {2, 9.985, true, false}, {2, 9.97, false, true}};
  for (const auto& r : rows) {
    set_clock(10.0, r.speed, true);
    ASSERT_TRUE(tx_.send(AudioItem::sample(0, at(r.head))).has_value());
    auto got = next_time();
    EXPECT_EQ(got.has_value(), r.released) << r.speed << " " << r.head;
    EXPECT_NEAR(channel_->sync_delta(), r.head - 10.0, 1e-9);
    auto left = async::testing::run_to_end(io, channel_->needs_samples());
    EXPECT_TRUE(left);
    // An early sample stays at the head: clear it for the next row.
    auto drained = async::testing::run_to_end(io, channel_->seek(1));
    ASSERT_TRUE(drained.has_value());
    async::testing::run_to_end(io, channel_->seek(0));
    (void)r.dropped;
  }
}

TEST_F(AudioChannelTest, ElapsedClockTimeMovesTheWindow) {
  set_clock(10.0, 1, true);
  ASSERT_TRUE(tx_.send(AudioItem::sample(0, at(10.2))).has_value());
  EXPECT_FALSE(next_time().has_value());
  clock_.advance(std::chrono::milliseconds(150));  // now 10.15: 10.2 is inside the early limit
  EXPECT_EQ(next_time(), std::optional<double>(10.2));
}

TEST_F(AudioChannelTest, PausedClockReleasesAndDropsNothing) {
  set_clock(10.0, 1, false);
  ASSERT_TRUE(tx_.send(AudioItem::sample(0, at(9.0))).has_value());
  ASSERT_TRUE(tx_.send(AudioItem::sample(0, at(10.0))).has_value());
  EXPECT_FALSE(next_time().has_value());
  set_clock(10.0, 1, true);
  EXPECT_EQ(next_time(), std::optional<double>(10.0));  // 9.0 was late once playing
}

TEST_F(AudioChannelTest, NeedsSamplesCountsThePeekSlotAndEndsAtTheEnd) {
  set_clock(0.0, 1, true);
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(tx_.send(AudioItem::sample(0, at(1.0 + i))).has_value());
  EXPECT_FALSE(async::testing::run_to_end(io, channel_->needs_samples()));
  EXPECT_FALSE(next_time().has_value());  // early: the first item now sits in the peek slot
  EXPECT_FALSE(async::testing::run_to_end(io, channel_->needs_samples()));
  async::testing::run_to_end(io, channel_->seek(3));  // every item of generation 0 goes
  EXPECT_TRUE(async::testing::run_to_end(io, channel_->needs_samples()));
  ASSERT_TRUE(tx_.send(AudioItem::end(3)).has_value());
  EXPECT_FALSE(next_time().has_value());
  EXPECT_TRUE(async::testing::run_to_end(io, channel_->is_ended()));
  EXPECT_FALSE(async::testing::run_to_end(io, channel_->needs_samples()));
  async::testing::run_to_end(io, channel_->seek(4));
  EXPECT_FALSE(async::testing::run_to_end(io, channel_->is_ended()));
}

TEST(TempoStageText, FilterChains) {
  struct Row {
    float tempo;
    const char* text;
  };
  for (auto r : {Row{1.5f, "atempo=1.5"}, Row{2.0f, "atempo=2"}, Row{0.75f, "atempo=0.75"},
                 Row{0.25f, "atempo=0.5,atempo=0.5"}, Row{0.3f, "atempo=0.5,atempo=0.6"},
                 Row{0.1f, "atempo=0.5,atempo=0.5,atempo=0.5,atempo=0.8"}})
    EXPECT_EQ(tempo_filter_description(r.tempo), r.text) << r.tempo;
  auto args = audio_sink::AudioFilterGraph::source_args(48000, 1);
  ASSERT_TRUE(args.has_value());
  EXPECT_EQ(*args, "time_base=1/48000:sample_rate=48000:sample_fmt=flt:channel_layout=mono");
}

class TempoStageTest : public AudioChannelTest {
 protected:
  std::shared_ptr<TempoStage> tempo_ = std::make_shared<TempoStage>(channel_);

  // Queues `seconds` of tone in 0.1 s samples and then the end; reads everything out.
  std::vector<float> play_through(double seconds) {
    set_clock(0.0, 1, true);
    const size_t per = 4800;
    std::vector<float> all = tone(size_t(seconds * 48000));
    std::vector<float> out;
    size_t sent = 0;
    bool ended = false;
    for (int guard = 0; guard < 100000; ++guard) {
      while (sent < all.size() && tx_.send(AudioItem::sample(0, std::make_shared<sample::OwnedAudioSample>(
                                                                    std::vector<float>(all.begin() + long(sent),
                                                                                       all.begin() + long(sent + per)),
                                                                    time::Time{int64_t(sent), 48000}, 1, 48000)))
                                      .has_value())
        sent += per;
      if (sent >= all.size() && !ended) ended = tx_.send(AudioItem::end(0)).has_value();
      // The clock moves 10 ms a read, so every sample passes through its due window.
      set_clock(guard * 0.01, 1, true);
      auto s = tempo_->next_sample();
      EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().chain());
      if (!s) break;
      if (!*s) {
        if (ended && channel_->at_end()) break;
        continue;
      }
      auto v = (**s)->data();
      out.insert(out.end(), v.begin(), v.end());
    }
    // One more read after the end: nothing is left.
    auto after = tempo_->next_sample();
    EXPECT_TRUE(after.has_value() && !*after);
    return out;
  }
};

TEST_F(TempoStageTest, SnappingAndNoChangeRules) {
  tempo_->set_tempo_blocking(1.5f);
  EXPECT_EQ(tempo_->tempo_blocking(), 1.5f);
  tempo_->set_tempo_blocking(0.99999994f);
  EXPECT_EQ(tempo_->tempo_blocking(), 1.0f);
  tempo_->set_tempo_blocking(1.0000001f);
  EXPECT_EQ(tempo_->tempo_blocking(), 1.0f);
  tempo_->set_tempo_blocking(std::nanf(""));
  EXPECT_EQ(tempo_->tempo_blocking(), 1.0f);
}

TEST_F(TempoStageTest, SpeedOnePassesSamplesThrough) {
  set_clock(0.0, 1, true);
  auto s = at(0.0);
  ASSERT_TRUE(tx_.send(AudioItem::sample(0, s)).has_value());
  auto got = tempo_->next_sample();
  ASSERT_TRUE(got.has_value() && *got);
  EXPECT_EQ(**got, s);
}

struct TempoRow {
  float tempo;
};
class TempoPitch : public TempoStageTest, public ::testing::WithParamInterface<float> {};

TEST_P(TempoPitch, KeepsThePitchChangesTheLengthAndPlaysTheRemainderAtTheEnd) {
  const float t = GetParam();
  tempo_->set_tempo_blocking(t);
  auto out = play_through(1.0);
  // All of the second of input comes out (the remainder flushed at the end), within a block.
  EXPECT_NEAR(double(out.size()), 48000.0 / t, 48000.0 / t * 0.03) << t;
  std::vector<float> middle(out.begin() + long(out.size() / 4), out.begin() + long(out.size() * 3 / 4));
  EXPECT_NEAR(media_test::tone_frequency(middle, 48000), 440.0, 4.0) << t;
}

INSTANTIATE_TEST_SUITE_P(Speeds, TempoPitch, ::testing::Values(1.5f, 2.0f, 0.75f, 0.25f));

TEST_F(TempoStageTest, ResetDropsTheGraphAndRaisesTheEpoch) {
  tempo_->set_tempo_blocking(1.5f);
  set_clock(0.0, 1, true);
  ASSERT_TRUE(tx_.send(AudioItem::sample(0, at(0.0, 4800))).has_value());
  (void)tempo_->next_sample();
  EXPECT_TRUE(tempo_->has_graph_blocking());
  const auto before = tempo_->reset_epoch();
  async::testing::run_to_end(io, tempo_->reset());
  EXPECT_FALSE(tempo_->has_graph_blocking());
  EXPECT_EQ(tempo_->reset_epoch(), before + 1);
  EXPECT_EQ(tempo_->tempo_blocking(), 1.5f);
}

// A source whose first read waits inside until the test lets it go: the output thread is then
// inside a read of the tempo stage, holding it. Later reads give nothing at once.
class HeldSource final : public audio_sink::AudioSampleSource {
 public:
  sample::MediaResult<std::optional<sample::AudioSamplePtr>> next_sample() override {
    if (reads_++ == 0) {
      entered_.set_value();
      release_.get_future().wait();
    }
    return std::optional<sample::AudioSamplePtr>{};
  }
  std::promise<void> entered_;
  std::promise<void> release_;

 private:
  int reads_ = 0;  // the output thread's alone
};

// The output thread reads on while the loop runs nothing, whatever the session task asked of the
// tempo stage meanwhile: a sink is closed on the session's loop, and its output thread has to end
// its period for that. The task asks for the stage while the output thread is inside a read; the
// read ends and the output thread reads again, the loop still not running: that read ends too, and
// the task's request is done once the loop runs again. Were the stage handed to the waiting task
// at the end of the first read, it would stay taken until the loop resumed the task, and the
// second read, like the loop joining the output thread, would wait for good.
TEST_F(AudioChannelTest, TheOutputThreadNeverWaitsForTheSessionTask) {
  struct Row {
    const char* label;
    std::function<asio::awaitable<void>(TempoStage&)> request;
    float tempo_after;
  };
  const std::vector<Row> rows = {
      {"a tempo change", [](TempoStage& t) { return t.set_tempo(1.5f); }, 1.5f},
      {"a reset by a seek", [](TempoStage& t) { return t.reset(); }, 1.0f},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    auto source = std::make_shared<HeldSource>();
    auto stage = std::make_shared<TempoStage>(source);
    std::promise<void> second_read;
    auto reads_ended = second_read.get_future();
    std::thread output([&] {
      (void)stage->next_sample();  // waits inside, holding the stage
      (void)stage->next_sample();
      second_read.set_value();
    });
    source->entered_.get_future().wait();
    auto asked = async::testing::start(io, row.request(*stage));
    io.restart();
    io.poll_one();  // the task asks for the stage, which the output thread holds
    EXPECT_FALSE(asked->done);
    source->release_.set_value();
    // A guard only: the second read needs nothing from this thread.
    const bool read_on = reads_ended.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(read_on) << "the output thread waits for the session task";
    while (!asked->done) {
      io.restart();
      io.poll();
    }
    output.join();
    EXPECT_EQ(stage->tempo_blocking(), row.tempo_after);
  }
}

}  // namespace
}  // namespace ostrel::playback
