// The clip audio chain: its build rules, the settings a seek hands on, the decoder node, and the
// whole audio half on a real tone made with the ffmpeg tool.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <variant>
#include <vector>

#include "ostrel/render/audio_renderer.hpp"
#include "ostrel/test_support/temp_dir.hpp"

namespace ostrel::render::audio {
namespace {

// The two explicit modes give the same model whether or not the graph runs in real time; only Auto
// looks at the flag, taking RecurrentNetwork in real time and DeepFilterNet otherwise. A change to
// that choice has to be made in this table as well.
TEST(ClipAudioGraph, NoiseCancellingModelOfEachMode) {
  struct Case {
    NoiseCancellingMode mode;
    bool realtime;
    audio_filters::NoiseCancellingModel model;
  };
  using M = audio_filters::NoiseCancellingModel;
  const Case cases[] = {
      {NoiseCancellingMode::Quality, true, M::DeepFilterNet},  {NoiseCancellingMode::Quality, false, M::DeepFilterNet},
      {NoiseCancellingMode::Speed, true, M::RecurrentNetwork}, {NoiseCancellingMode::Speed, false, M::RecurrentNetwork},
      {NoiseCancellingMode::Auto, true, M::RecurrentNetwork},  {NoiseCancellingMode::Auto, false, M::DeepFilterNet},
  };
  for (const auto& c : cases) EXPECT_EQ(noise_cancelling_model_for(c.mode, c.realtime), c.model);
}

TEST(ClipAudioGraph, OnlyFortyEightKilohertz) {
  ClipGraphRequest request;
  request.path = "/nonexistent/clip.mp4";
  request.sample_rate = 44100;
  // The path does not exist either, so getting the sample rate message back shows that the rate is
  // checked before the file is opened. Swapping those two checks in the build would fail this
  // test.
  auto graph = build_clip_audio_graph(request);
  ASSERT_FALSE(graph.has_value());
  EXPECT_EQ(graph.error().message, kGraphSampleRateError);
  // At 48 kHz the file is opened, and a missing one fails the build.
  request.sample_rate = 48000;
  EXPECT_FALSE(build_clip_audio_graph(request).has_value());
}

// A decoder handing out a fixed list of samples.
class ListDecoder final : public decode::Decoder {
 public:
  explicit ListDecoder(std::vector<decode::DecodedSample> samples) : samples_(std::move(samples)) {}
  // Rewinds to the first sample whatever time is asked for, and records the time. After a seek the
  // list therefore replays from its start, which lets a test tell a fresh read from leftover data.
  sample::MediaResult<void> seek(double seconds) override {
    seeks.push_back(seconds);
    next_ = 0;
    return {};
  }
  // The end of the list is a successful result holding an empty optional, not an error, and it
  // repeats on further calls until a seek rewinds the list.
  sample::MediaResult<std::optional<decode::DecodedSample>> next_sample() override {
    if (next_ >= samples_.size()) return std::optional<decode::DecodedSample>{};
    return std::optional<decode::DecodedSample>{samples_[next_++]};
  }
  sample::MediaResult<double> duration() const override { return 1.0; }
  void log_diagnostics() const override {}
  // Public so that a test can check the seconds the node worked out from its frame position.
  std::vector<double> seeks;

 private:
  std::vector<decode::DecodedSample> samples_;
  size_t next_ = 0;
};

// The start counts in units of the timescale, while the sample rate stays 48000 whatever is
// passed. Giving 44100 thus makes a block whose clock alone disagrees with the graph. The value
// 0.25 is exact in binary, so tests can compare it with plain equality.
sample::AudioSamplePtr tone_block(int64_t start, size_t frames, int32_t timescale = 48000) {
  std::vector<float> values(frames, 0.25F);
  return std::make_shared<sample::OwnedAudioSample>(std::move(values), time::Time{start, timescale}, 1, 48000);
}

TEST(ClipAudioGraph, DecoderNodeSkipsVideoAndDeliversOneSamplePerRead) {
  // A picture without planes, timed in 30ths of a second. The timescale rule that holds for audio
  // samples does not stop it: the node passes over it and returns the next audio block.
  auto video = std::make_shared<sample::OwnedVideoSample>(2, 2, time::Time{0, 30}, sample::VideoPixelFormat::RGBA,
                                                          std::vector<sample::OwnedVideoSample::Plane>{});
  // The audio blocks join without gaps: 480 + 480 = 960 and 960 + 1024 = 1984. The last one, with
  // 9000 frames, is longer than the 8192-frame buffer used below, so it has to be split.
  auto decoder = std::make_unique<ListDecoder>(std::vector<decode::DecodedSample>{
      sample::VideoSamplePtr(video), tone_block(480, 480), sample::VideoSamplePtr(video), tone_block(960, 1024),
      tone_block(1984, 9000)});
  // Taken before the move, because the unique_ptr is empty afterwards. The raw pointer is good
  // only while the source keeps the decoder alive.
  auto* list = decoder.get();
  GraphDecoderSource source(std::move(decoder), 48000);
  // The node seeks in frames and the decoder in seconds: 24000 / 48000 = 0.5.
  ASSERT_TRUE(source.seek(24000).has_value());
  EXPECT_EQ(list->seeks, (std::vector<double>{0.5}));
  // Filled with -1 so that frames the node did not write stay visible. After the first read, index
  // 479 holds the tone and index 480 still holds -1.
  std::vector<float> buffer(8192, -1.0F);
  auto first = source.read(1, buffer);
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ(**first, (audio_filters::AudioSpan{480, 480}));
  EXPECT_EQ(buffer[479], 0.25F);
  EXPECT_EQ(buffer[480], -1.0F);
  auto second = source.read(1, buffer);
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ(**second, (audio_filters::AudioSpan{960, 1024}));
  // A sample larger than the buffer comes in two reads, positions following on.
  auto big_first = source.read(1, buffer);
  ASSERT_TRUE(big_first.has_value() && big_first->has_value());
  EXPECT_EQ(**big_first, (audio_filters::AudioSpan{1984, 8192}));
  // The remainder is 9000 - 8192 = 808 frames and starts at 1984 + 8192 = 10176, with no new
  // sample taken from the decoder.
  auto big_rest = source.read(1, buffer);
  ASSERT_TRUE(big_rest.has_value() && big_rest->has_value());
  EXPECT_EQ(**big_rest, (audio_filters::AudioSpan{1984 + 8192, 9000 - 8192}));
  EXPECT_EQ(buffer[9000 - 8192 - 1], 0.25F);
  auto end = source.read(1, buffer);
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
  // A seek drops what was left of a large sample.
  ASSERT_TRUE(source.seek(0).has_value());
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(source.read(1, buffer).has_value());
  ASSERT_TRUE(source.read(1, buffer).has_value());  // the first part of the large one
  // At this point 808 frames of the large block are still waiting. If the seek kept them, the next
  // read would report position 10176 instead of 480.
  ASSERT_TRUE(source.seek(0).has_value());
  auto restarted = source.read(1, buffer);
  ASSERT_TRUE(restarted.has_value() && restarted->has_value());
  EXPECT_EQ(**restarted, (audio_filters::AudioSpan{480, 480}));
}

TEST(ClipAudioGraphDeath, SampleAtAnotherTimescaleIsAFaultOfTheProgram) {
  GraphDecoderSource source(std::make_unique<ListDecoder>(std::vector<decode::DecodedSample>{tone_block(0, 10, 44100)}),
                            48000);
  std::vector<float> buffer(8192);
  // The mismatch ends the process rather than coming back as an error result, so the read runs in
  // a death test's child process and the message is matched against its stderr.
  EXPECT_DEATH((void)source.read(1, buffer), "Received sample with unexpected timescale. Received: 44100, expected: 48000");
}

// A 440 Hz tone at amplitude 0.5, 48 kHz mono, 4 s, made with the ffmpeg tool.
class ToneFile : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so the tests share one file and must not change it. It needs
  // ffmpeg on the PATH. Float PCM keeps the samples from being rounded to integers, which would
  // blur the level measured later.
  static void SetUpTestSuite() {
    dir_ = new test_support::TempDir("ostrel-render-audio");
    const std::string command = "ffmpeg -v error -y -f lavfi -i 'aevalsrc=0.5*sin(2*PI*440*t):s=48000:d=4' -ac 1 "
                                "-c:a pcm_f32le " + (*dir_ / "tone.wav").string();
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Valid only between suite set-up and tear-down, since it dereferences the shared directory
  // pointer.
  static std::filesystem::path tone() { return *dir_ / "tone.wav"; }
  static test_support::TempDir* dir_;
};
test_support::TempDir* ToneFile::dir_ = nullptr;

TEST_F(ToneFile, BuildChoosesTheRetimerFromTheSpeed) {
  struct Case {
    float speed;
    bool retimer;
  };
  // 1.0000001F is the next float above 1, not 1 itself, so the second case shows that a speed this
  // close to normal still builds without a retimer.
  for (const auto& c : {Case{1.0F, false}, Case{1.0000001F, false}, Case{1.5F, true}, Case{0.5F, true}}) {
    SCOPED_TRACE(c.speed);
    ClipGraphRequest request;
    request.path = tone();
    request.speed = c.speed;
    request.noise_models = audio_filters::noise_cancelling_models_load(std::nullopt, std::nullopt);
    auto graph = build_clip_audio_graph(request);
    ASSERT_TRUE(graph.has_value()) << graph.error().chain();
    EXPECT_EQ((*graph)->retimer != nullptr, c.retimer);
    if (c.retimer) {
      EXPECT_EQ((*graph)->retimer->rate(), c.speed);
    }
    EXPECT_EQ((*graph)->head, (*graph)->volume);
    // Nothing is recorded as applied by the build itself; settings reach the graph through a seek.
    EXPECT_FALSE((*graph)->applied.enter()->has_value());
  }
}

TEST_F(ToneFile, SeeksHandOnTheSettingsAndReportTheWarmUp) {
  ClipGraphRequest request;
  request.path = tone();
  request.noise_models = audio_filters::noise_cancelling_models_load(std::nullopt, std::nullopt);
  auto built = build_clip_audio_graph(request);
  ASSERT_TRUE(built.has_value()) << built.error().chain();
  auto& graph = **built;

  struct Step {
    AudioSegmentFilters filters;
    float gain;
    float strength;
    std::optional<std::chrono::milliseconds> warm_up;
  };
  // The steps run in order on one graph, so each starts from the settings the one before left. The
  // gain is 10^(volume / 10): 10 gives 10 and -10 gives 0.1. Only the third step, whose last flag
  // is true, reports a warm-up; the fourth keeps strength 0.25 with the flag off and reports none.
  const Step steps[] = {
      {{0.0F, NoiseCancellingMode::Auto, 0.0F, false}, 1.0F, 0.0F, std::nullopt},
      {{10.0F, NoiseCancellingMode::Auto, 0.0F, false}, 10.0F, 0.0F, std::nullopt},
      {{10.0F, NoiseCancellingMode::Speed, 0.25F, true}, 10.0F, 0.25F, std::chrono::milliseconds(3000)},
      {{-10.0F, NoiseCancellingMode::Speed, 0.25F, false}, 0.1F, 0.25F, std::nullopt},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.filters.volume);
    auto warm = seek_clip_audio_graph(graph, 0, step.filters);
    ASSERT_TRUE(warm.has_value()) << warm.error().chain();
    EXPECT_FLOAT_EQ(graph.volume->gain(), step.gain);
    EXPECT_FLOAT_EQ(graph.noise_cancelling->strength(), step.strength);
    EXPECT_EQ(warm->has_value(), step.warm_up.has_value());
    // Both sides are tested because the expectation above does not stop the test, and an empty
    // warm-up must not be dereferenced.
    if (step.warm_up && *warm) {
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(**warm), *step.warm_up);
    }
  }
  // A setting the node has since lost is not handed on again while the segment's value is the
  // same: the graph hands on changes only.
  graph.volume->set_gain(0.0F);
  // The volume is -10 again, as in the last step. Handing it on would bring the gain back to 0.1;
  // the expected 1 is what set_gain(0) left, 10^0.
  ASSERT_TRUE(seek_clip_audio_graph(graph, 0, steps[3].filters).has_value());
  EXPECT_FLOAT_EQ(graph.volume->gain(), 1.0F);
}

struct ToneMeasure {
  double rms = 0;
  double frequency = 0;
};

// Level and pitch of frames [from, to): root mean square, and upward zero crossings per second.
ToneMeasure measure_tone(const std::vector<float>& samples, size_t from, size_t to) {
  double sum = 0;
  size_t crossings = 0;
  for (size_t i = from; i < to; ++i) {
    sum += double(samples[i]) * samples[i];
    // A cycle counts once, also when a sample is exactly 0, because only the step from below zero
    // to zero or above matches. For 440 Hz over 168000 frames (3.5 s) that is about 1540
    // crossings, so one more or less at the edges moves the result by under 0.3 Hz.
    if (i > from && samples[i - 1] < 0 && samples[i] >= 0) ++crossings;
  }
  return {std::sqrt(sum / double(to - from)), double(crossings) / (double(to - from) / 48000.0)};
}

TEST_F(ToneFile, RendererPlaysTheToneAtItsPitchAndLevel) {
  struct Case {
    const char* name;
    std::optional<float> speed;
    float volume;
    double segment_end;  // seconds of timeline for the 4 s of media
    double rms;
  };
  // The end time is 4 s divided by the speed, so the whole tone fits the segment exactly. Retiming
  // leaves the level at 0.5 / sqrt(2), about 0.354, while volume -3.0103 gives a gain of
  // 10^-0.30103 = 0.5.
  const Case cases[] = {
      {"as recorded", std::nullopt, 0.0F, 4.0, 0.5 / std::sqrt(2.0)},
      {"twice as fast keeps the pitch", 2.0F, 0.0F, 2.0, 0.5 / std::sqrt(2.0)},
      {"half speed keeps the pitch", 0.5F, 0.0F, 8.0, 0.5 / std::sqrt(2.0)},
      {"volume -3.0103 halves the amplitude", std::nullopt, -3.0103F, 4.0, 0.25 / std::sqrt(2.0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = AudioRenderer::create(AudioRendererOptions{});
    ASSERT_TRUE(made.has_value());
    auto& renderer = **made;
    AudioSegment segment;
    segment.path = tone();
    segment.segment_start_time = 0;
    segment.segment_end_time = c.segment_end;
    segment.media_speed = c.speed;
    segment.filters.volume = c.volume;
    auto timeline = render_timeline_default();
    timeline.audio.push_back(std::make_shared<const AudioTrack>(
        AudioTrack{"Microphone:0", {std::make_shared<const AudioSegment>(segment)}}));
    std::vector<float> out;
    // Blocks are joined until the renderer returns an empty one, which marks the end of the
    // timeline; an error ends the test instead.
    for (;;) {
      auto block = audio_renderer_render(renderer, timeline, c.segment_end, std::nullopt);
      ASSERT_TRUE(block.has_value()) << block.error().chain();
      if (!*block) break;
      const auto data = (**block)->data();
      out.insert(out.end(), data.begin(), data.end());
    }
    // One value per frame, and exact: 4 s must give 192000, with neither a missing tail nor
    // padding from the last block.
    ASSERT_EQ(out.size(), size_t(std::llround(c.segment_end * 48000)));
    // Away from the ramps and the retimer's settling at both ends.
    const auto m = measure_tone(out, 12000, out.size() - 12000);
    EXPECT_NEAR(m.frequency, 440.0, 3.0);
    EXPECT_NEAR(m.rms, c.rms, c.rms * 0.03);
    // One segment leaves one source, however many blocks were rendered from it.
    EXPECT_EQ(renderer.source_manager().source_count(), 1u);
  }
}

}  // namespace
}  // namespace ostrel::render::audio
