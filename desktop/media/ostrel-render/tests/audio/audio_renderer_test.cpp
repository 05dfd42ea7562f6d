// The audio renderer over scripted clip chains: block boundaries, the cursor, ramps, the mix,
// the source cache and its collection on the virtual clock.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include "ostrel/async/testing.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/render/audio_renderer.hpp"
#include "ostrel/test_support/temp_dir.hpp"
#include "scripted_graph.hpp"

namespace ostrel::render::audio {
namespace {

using testing::BuilderScript;
using testing::scripted_builder;

// Renders scripted clips block by block and checks the samples, the cursor, the log and the chains
// asked for. A SegmentPlan carries just the settings a test cares about; timeline_of turns lists
// of plans, one list per track, into a timeline, and RendererFixture owns the renderer that plays
// it. A successful block moves the cursor, so the render calls of a test build on one another. The
// BuilderScript is shared with the renderer's graph builder, which copies its pattern into a chain
// when that chain is built: a later change of the pattern does not reach chains that already
// exist.
struct SegmentPlan {
  // Set by default, so a segment without a file has to say std::nullopt outright.
  std::optional<std::filesystem::path> path = "/media/clip.mp4";
  double start = 0;
  double end = 1;
  double media_start = 0;
  // Unset plays at normal speed, the same as 1.
  std::optional<float> speed;
  AudioSegmentFilters filters{};
};

Shared<AudioSegment> make_segment(const SegmentPlan& plan) {
  AudioSegment s;
  s.path = plan.path;
  s.segment_start_time = plan.start;
  s.segment_end_time = plan.end;
  s.media_start_time = plan.media_start;
  s.media_speed = plan.speed;
  s.filters = plan.filters;
  return std::make_shared<const AudioSegment>(s);
}

// Fills in the audio tracks alone and leaves the rest at the defaults. The length of the timeline
// is not stored here: it goes into every render call as `duration`, which may cut a segment short
// or run on past it.
RenderTimeline timeline_of(const std::vector<std::vector<SegmentPlan>>& tracks) {
  auto timeline = render_timeline_default();
  int n = 0;
  for (const auto& track : tracks) {
    AudioTrack t;
    t.id = "Track:" + std::to_string(n++);
    for (const auto& plan : track) t.segments.push_back(make_segment(plan));
    timeline.audio.push_back(std::make_shared<const AudioTrack>(std::move(t)));
  }
  return timeline;
}

struct RendererFixture {
  // Held by the graph builder as well, so requests and graphs made long after the constructor can
  // be read from here.
  std::shared_ptr<BuilderScript> builder = std::make_shared<BuilderScript>();
  // The options get a copy of this clock, and advancing this one has to move the renderer's time
  // too; the idle-source test depends on that.
  async::VirtualClock clock;
  std::unique_ptr<AudioRenderer> renderer;

  // The pattern must be in place before the first render, because a chain takes its copy of it
  // when it is built.
  explicit RendererFixture(std::function<float(int64_t)> value = nullptr) {
    if (value) builder->pattern.value = std::move(value);
    AudioRendererOptions options;
    options.clock = clock;
    options.build_graph = scripted_builder(builder);
    auto made = AudioRenderer::create(std::move(options));
    // EXPECT rather than ASSERT: the ASSERT macros return without a value, which a constructor
    // does not allow.
    EXPECT_TRUE(made.has_value());
    renderer = std::move(*made);
  }
  RenderResult<std::optional<RenderedAudioSamplePtr>> render(const RenderTimeline& timeline, double duration,
                                                             std::optional<double> requested = std::nullopt) {
    return audio_renderer_render(*renderer, timeline, duration, requested);
  }
  // Every block up to the end, laid end to end.
  std::vector<float> render_all(const RenderTimeline& timeline, double duration) {
    std::vector<float> out;
    for (;;) {
      auto block = render(timeline, duration);
      EXPECT_TRUE(block.has_value()) << block.error().chain();
      // Stops on an error as well as at the end. A failed block leaves the cursor where it was, so
      // going on would ask for the same block for ever.
      if (!block || !*block) return out;
      const auto data = (**block)->data();
      out.insert(out.end(), data.begin(), data.end());
    }
  }
};

TEST(AudioRendererBlocks, BlocksOfSilenceUpToTheDurationThenNone) {
  RendererFixture f;
  const auto timeline = timeline_of({});
  const double duration = 2400.0 / 48000.0;  // two whole blocks and 352 frames
  // Start frame and length of each block. The last one is cut to what remains, 2400 - 2048 = 352
  // frames, and not padded to 1024.
  const std::vector<std::pair<int64_t, uint64_t>> expected{{0, 1024}, {1024, 1024}, {2048, 352}};
  for (const auto& [start, frames] : expected) {
    auto block = f.render(timeline, duration);
    ASSERT_TRUE(block.has_value());
    ASSERT_TRUE(block->has_value());
    // Three steps down: the result, the optional block in it, and the pointer to the sample.
    const auto& sample = ***block;
    EXPECT_EQ(sample.time(), (time::Time{start, 48000}));
    EXPECT_EQ(sample.frame_count(), frames);
    EXPECT_EQ(sample.sample_rate(), 48000u);
    EXPECT_EQ(sample.channels(), sample::AudioChannelLayout::mono());
    for (float v : sample.data()) ASSERT_EQ(v, 0.0F);
  }
  // Asked twice, since the first request past the end must not disturb the second; the cursor then
  // still stands at frame 2400.
  for (int i = 0; i < 2; ++i) {
    auto after = f.render(timeline, duration);
    ASSERT_TRUE(after.has_value());
    EXPECT_FALSE(after->has_value());
  }
  EXPECT_EQ(f.renderer->cursor(), (time::Time{2400, 48000}));
}

TEST(AudioRendererBlocks, RequestedTimesAndSeeks) {
  struct Case {
    const char* name;
    double cursor;
    std::optional<double> requested;
    int64_t block_start;
    bool warning;
  };
  // The cursor at 1.0 s is frame 48000. A request ahead moves the block to its own frame, 1.05 *
  // 48000 = 50400 or 1.5 * 48000 = 72000, and the larger jump also warns. A request behind changes
  // nothing, so playback never steps back this way; that takes a seek.
  const Case cases[] = {
      {"slightly ahead: jump without a warning", 1.0, 1.05, 50400, false},
      {"far ahead: warning and jump", 1.0, 1.5, 72000, true},
      {"behind: ignored", 1.0, 0.5, 48000, false},
      {"none", 1.0, std::nullopt, 48000, false},
  };
  const auto timeline = timeline_of({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RendererFixture f;
    audio_renderer_seek(*f.renderer, c.cursor);
    // Starts after the seek, so the only records it can hold come from the render call.
    log::Capture capture;
    auto block = f.render(timeline, 10.0, c.requested);
    ASSERT_TRUE(block.has_value() && block->has_value());
    EXPECT_EQ((**block)->time().value, c.block_start);
    EXPECT_EQ(capture.contains(log::Level::Warn, "Requested audio samples after time"), c.warning);
  }
  RendererFixture f;
  log::Capture capture;
  f.renderer->seek(-1.0);
  EXPECT_TRUE(capture.contains(log::Level::Warn, "Time must be >= 0 for audio decoding, but received -1"));
  EXPECT_EQ(f.renderer->cursor().value, 0);
  f.renderer->seek(2.5);
  // The position is the cursor in seconds: frame 120000 over 48000. With a duration of 2.5 the
  // cursor stands exactly on the end, which is exclusive.
  EXPECT_DOUBLE_EQ(f.renderer->position(), 2.5);
  // At the end there is no block, whatever is requested.
  auto at_end = f.render(timeline, 2.5);
  ASSERT_TRUE(at_end.has_value());
  EXPECT_FALSE(at_end->has_value());
}

// A segment at 0.5 that starts 10 ms into the first block and ends at 100 ms: silence, a 20 ms
// rise, the level, a 20 ms fall, silence.
TEST(AudioRendererMix, SegmentRampsUpAndDownAtItsOwnPosition) {
  RendererFixture f([](int64_t) { return 0.5F; });
  // At 48000 Hz the segment covers frames 480 to 4799 of the 5760 rendered, and each 20 ms ramp is
  // 960 frames long.
  const auto timeline = timeline_of({{SegmentPlan{.start = 0.01, .end = 0.1}}});
  const auto out = f.render_all(timeline, 0.12);
  ASSERT_EQ(out.size(), 5760u);
  for (size_t i = 0; i < out.size(); ++i) {
    double expected = 0;
    if (i >= 480 && i < 4800) {
      // The smallest of full level, rise and fall. Frame 480 gives 0, frame 960 gives 0.5 * 480 /
      // 960 = 0.25, frames 1440 to 3840 give 0.5, and frame 4320 is back at 0.25.
      expected = 0.5 * std::min({1.0, (double(i) - 480) / 960, (4800 - double(i)) / 960});
    }
    ASSERT_NEAR(out[i], expected, 1e-4) << "frame " << i;
  }
  // The source was asked for the segment's own frames from the media start: one seek at 0.
  ASSERT_EQ(f.builder->graphs.size(), 1u);
  EXPECT_EQ(f.builder->graphs[0]->seek_positions(), (std::vector<int64_t>{0}));
}

// Neighbours are not cross-faded: each segment ramps by its own edges, so the level dips to zero
// at frame 2400 even when both play the same file. Each is 2400 frames long, more than its two
// ramps of 960, so the middles at 1200 and 3600 reach the full 0.5.
TEST(AudioRendererMix, TouchingSegmentsBothFallToSilenceAtTheSeam) {
  RendererFixture f([](int64_t) { return 0.5F; });
  const auto timeline = timeline_of({{SegmentPlan{.start = 0, .end = 0.05}, SegmentPlan{.start = 0.05, .end = 0.1}}});
  const auto out = f.render_all(timeline, 0.1);
  ASSERT_EQ(out.size(), 4800u);
  EXPECT_NEAR(out[2400], 0.0F, 1e-6);        // the second segment's first frame
  EXPECT_NEAR(out[2401], 0.5F / 960, 1e-4);
  EXPECT_NEAR(out[2399], 0.5F / 960, 1e-4);  // the first segment's last frame
  EXPECT_NEAR(out[1200], 0.5F, 1e-6);
  EXPECT_NEAR(out[3600], 0.5F, 1e-6);
}

// A segment starting between two frames: its first frame, a fraction of a frame early, is
// silent rather than at full level.
TEST(AudioRendererMix, StartBetweenTwoFramesRisesFromSilence) {
  RendererFixture f([](int64_t) { return 0.5F; });
  // The start lies at frame 480.5. Frame 480 would have a gain of -0.5 / 960 and is held at 0,
  // frame 481 is half a frame in, and frame 1440 is 959.5 frames in, just short of full level.
  const auto timeline = timeline_of({{SegmentPlan{.start = 480.5 / 48000, .end = 0.1}}});
  const auto out = f.render_all(timeline, 0.05);
  EXPECT_EQ(out[479], 0.0F);
  EXPECT_EQ(out[480], 0.0F);
  EXPECT_NEAR(out[481], 0.5 * 0.5 / 960, 1e-5);
  EXPECT_NEAR(out[1440], 0.5 * 959.5 / 960, 1e-5);
}

TEST(AudioRendererMix, MediaOffsetAndSpeedChooseTheStreamFrames) {
  struct Case {
    std::optional<float> speed;
    float built_speed;
    int64_t offset;  // stream frame of the segment's start
  };
  // The offset is 2.0 s * 48000 / speed, rounded down: speed 2 gives 48000 and speed 0.5 gives
  // 192000. Zero and negative speeds count as 1. For the last case 96000 / 1.00000012 is about
  // 95999.99, which becomes 95999.
  const Case cases[] = {
      {std::nullopt, 1.0F, 96000}, {1.0F, 1.0F, 96000}, {0.0F, 1.0F, 96000}, {-2.0F, 1.0F, 96000},
      {2.0F, 2.0F, 48000},         {0.5F, 0.5F, 192000},
      // One step above 1 in single precision is a speed of its own (its chain runs no retimer).
      {1.0000001F, 1.0000001F, 95999},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.speed ? *c.speed : -100.0F);
    // Multiples of 1/8192 are exact in a float, so samples can be compared with ASSERT_EQ, and a
    // sample that is off by one frame shows a different value.
    RendererFixture f([](int64_t frame) { return float(frame % 4096) / 8192.0F; });
    const auto timeline = timeline_of({{SegmentPlan{.start = 0, .end = 1, .media_start = 2.0, .speed = c.speed}}});
    for (int i = 0; i < 3; ++i) {
      auto block = f.render(timeline, 1.0);
      ASSERT_TRUE(block.has_value() && block->has_value());
      if (i == 2) {  // past the 20 ms rise: the stream itself
        const auto data = (**block)->data();
        for (size_t k = 0; k < data.size(); ++k) {
          ASSERT_EQ(data[k], float((c.offset + 2048 + int64_t(k)) % 4096) / 8192.0F) << k;
        }
      }
    }
    ASSERT_EQ(f.builder->requests.size(), 1u);
    EXPECT_EQ(f.builder->requests[0].speed, c.built_speed);
    EXPECT_EQ(f.builder->requests[0].sample_rate, 48000u);
    // The seek lands 2000 frames before the first frame needed, 94000 for an offset of 96000. A
    // single entry also shows that the three blocks were read without repositioning.
    EXPECT_EQ(f.builder->graphs[0]->seek_positions(), (std::vector<int64_t>{c.offset - 2000}));
  }
}

// The pattern is 0.5 throughout, so anything read from a chain would be heard. The empty request
// list shows that the silence is decided before a chain is built.
TEST(AudioRendererMix, SilentSegmentsWithoutAPathOrFasterThanFourTimes) {
  struct Case {
    std::optional<std::filesystem::path> path;
    std::optional<float> speed;
  };
  for (const auto& c : {Case{std::nullopt, std::nullopt}, Case{"/media/clip.mp4", 5.0F}}) {
    RendererFixture f([](int64_t) { return 0.5F; });
    const auto timeline = timeline_of({{SegmentPlan{.path = c.path, .start = 0, .end = 1, .speed = c.speed}}});
    const auto out = f.render_all(timeline, 0.1);
    ASSERT_EQ(out.size(), 4800u);
    for (float v : out) ASSERT_EQ(v, 0.0F);
    EXPECT_TRUE(f.builder->requests.empty());
  }
}

// Full-scale tracks add up beyond 1; the mix leaves the renderer clamped to [-1, 1].
TEST(AudioRendererMix, TracksAddAndTheSumIsClampedToFullScale) {
  struct Case {
    float level;
    int tracks;
    float expected;
  };
  // Two tracks of 0.8 add to 1.6 and come out as 1, three of -0.8 add to -2.4 and come out as -1.
  // A sum inside the range, 0.6, and one exactly on its edge pass unchanged.
  const Case cases[] = {{0.3F, 2, 0.6F}, {0.8F, 2, 1.0F}, {-0.8F, 3, -1.0F}, {1.0F, 1, 1.0F}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.level << " x " << c.tracks);
    RendererFixture f([level = c.level](int64_t) { return level; });
    std::vector<std::vector<SegmentPlan>> tracks;
    for (int i = 0; i < c.tracks; ++i) tracks.push_back({SegmentPlan{.start = 0, .end = 1}});
    const auto out = f.render_all(timeline_of(tracks), 0.2);
    ASSERT_EQ(out.size(), 9600u);
    // Frame 4800 lies past the 960-frame rise and far from the fall at the end of the one-second
    // segment, so the level here is the bare sum.
    EXPECT_FLOAT_EQ(out[4800], c.expected);
    for (float v : out) ASSERT_LE(std::fabs(v), 1.0F);
  }
  // A NaN from a chain never leaves the renderer.
  RendererFixture f([](int64_t) { return std::nanf(""); });
  // Comparisons with NaN are false, so a plain clamp can let it through; it has to come out as
  // exact silence.
  for (float v : f.render_all(timeline_of({{SegmentPlan{.start = 0, .end = 1}}}), 0.05)) ASSERT_EQ(v, 0.0F);
}

TEST(AudioRendererSources, SameFileAndSpeedShareOneSource) {
  RendererFixture f([](int64_t) { return 0.25F; });
  const auto timeline = timeline_of({
      {SegmentPlan{.path = "/media/a.mp4", .start = 0, .end = 1}},
      {SegmentPlan{.path = "/media/a.mp4", .start = 0, .end = 1}},
      {SegmentPlan{.path = "/media/a.mp4", .start = 0, .end = 1, .speed = 2.0F}},
      {SegmentPlan{.path = "/media/b.mp4", .start = 0, .end = 1}},
  });
  ASSERT_TRUE(f.render(timeline, 1.0).has_value());
  // Four tracks but three chains: the first two share file and speed, the third differs in speed
  // and the fourth in file.
  ASSERT_EQ(f.builder->requests.size(), 3u);
  EXPECT_EQ(f.renderer->source_manager().source_count(), 3u);
  EXPECT_FALSE(f.builder->requests[0].realtime);
  // The noise models are made once and every chain shares them.
  EXPECT_EQ(f.builder->requests[0].noise_models.recurrent.slot, f.builder->requests[2].noise_models.recurrent.slot);
  // Two null slots would compare equal as well, so the check above needs this one.
  EXPECT_NE(f.builder->requests[0].noise_models.recurrent.slot, nullptr);
}

TEST(AudioRendererSources, IdleSourcesAreFreedAfterThirtySecondsAndRebuilt) {
  struct Case {
    std::chrono::seconds idle;
    size_t builds;
  };
  // The idle time has to exceed 30 s: at exactly 30 the source is still there and is used again.
  for (const auto& c : {Case{std::chrono::seconds(29), 1}, Case{std::chrono::seconds(30), 1},
                        Case{std::chrono::seconds(31), 2}}) {
    SCOPED_TRACE(c.idle.count());
    RendererFixture f;
    const auto timeline = timeline_of({{SegmentPlan{.path = "/media/a.mp4", .start = 0, .end = 100, .speed = 1.5F}}});
    ASSERT_TRUE(f.render(timeline, 100.0).has_value());
    f.clock.advance(c.idle);
    // Starts after the clock has moved, so the freeing message has to come from the second render.
    // That call drops the old source before it looks one up, hence two builds but a single source
    // at the end.
    log::Capture capture;
    ASSERT_TRUE(f.render(timeline, 100.0).has_value());
    EXPECT_EQ(f.builder->requests.size(), c.builds);
    EXPECT_EQ(capture.contains(log::Level::Info, "[AudioSourceManager GC] Freed source after timeout: /media/a.mp4 @1.5x"),
              c.builds == 2);
    EXPECT_EQ(f.renderer->source_manager().source_count(), 1u);
  }
}

TEST(AudioRendererErrors, FailuresAreWrappedAndTheBlockCanBeAskedAgain) {
  RendererFixture f;
  f.builder->fail = "No such file";
  const auto timeline = timeline_of({{SegmentPlan{.start = 0, .end = 1}}});
  auto failed = f.render(timeline, 1.0);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().chain(), "Failed to render audio frame: No such file");
  // The cursor stays on the failed block, so the next call asks for the same frames again.
  EXPECT_EQ(f.renderer->cursor().value, 0);

  f.builder->fail.reset();
  // Takes effect because the failed build left no chain behind: the next render builds one and
  // copies the pattern with this read error in it.
  f.builder->pattern.fail_read = "bad packet";
  auto unread = f.render(timeline, 1.0);
  ASSERT_FALSE(unread.has_value());
  EXPECT_EQ(unread.error().chain(),
            "Failed to render audio frame: Failed to get audio frame in range: Failed to read frame when finding "
            "frames in range: bad packet");
  EXPECT_EQ(f.renderer->cursor().value, 0);
}

// With a shared-memory pool the blocks live in its slots; a reused slot holds the previous block
// until the renderer clears it, so silence after audio must still come out silent.
TEST(AudioRendererBlocks, PoolBlocksStartSilentInAReusedSlot) {
  test_support::TempDir runtime("ostrel-render-audio-pool");
  ::setenv("XDG_RUNTIME_DIR", runtime.string().c_str(), 1);
  shared_pool::SharedPoolConfig config;
  // The process id keeps test processes that run at the same time out of each other's pools.
  config.scope = "renderaudiotest-" + std::to_string(::getpid());
  // Without a delay the slot can be taken again as soon as the loud block is released.
  config.reuse_delay_ms = 0;
  auto pool = shared_pool::shared_pool_producer_new(config);
  auto builder = std::make_shared<BuilderScript>();
  builder->pattern.value = [](int64_t) { return 0.5F; };
  AudioRendererOptions options;
  options.pool = pool;
  options.build_graph = scripted_builder(builder);
  auto renderer = AudioRenderer::create(std::move(options));
  ASSERT_TRUE(renderer.has_value());
  const auto timeline = timeline_of({{SegmentPlan{.start = 0, .end = 1024.0 / 48000}}});
  {
    // The sample lives in this inner scope so that its slot is free before the quiet block is
    // rendered.
    auto loud = audio_renderer_render(**renderer, timeline, 1.0, std::nullopt);
    ASSERT_TRUE(loud.has_value() && loud->has_value()) << (loud ? "" : loud.error().chain());
    EXPECT_TRUE((**loud)->frame().data.is_pool());
    // The segment is shorter than its two ramps and never reaches 0.5: at frame 500 the gain is
    // 500 / 960, which gives about 0.26.
    EXPECT_GT((**loud)->data()[500], 0.1F);  // between the two ramps of the short segment
  }
  auto quiet = audio_renderer_render(**renderer, timeline, 1.0, std::nullopt);
  ASSERT_TRUE(quiet.has_value() && quiet->has_value());
  EXPECT_TRUE((**quiet)->frame().data.is_pool());
  EXPECT_EQ(pool->slot_count(1024 * sizeof(float)), 1u);  // the first block's slot, again
  for (float v : (**quiet)->data()) ASSERT_EQ(v, 0.0F);
}

TEST(AudioRendererOptionsTest, DefaultsAreTheRateTheChainsAcceptAndMonoOnly) {
  EXPECT_EQ(RendererOptions{}.sample_rate, 48000u);
  EXPECT_EQ(AudioRendererOptions{}.sample_rate, 48000u);
  AudioRendererOptions stereo;
  stereo.channels = sample::AudioChannelLayout::stereo();
  auto refused = AudioRenderer::create(stereo);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "AudioRenderer only supports mono audio at the moment");
}

// The renderer drives this audio half through its factory.
TEST(AudioRendererOptionsTest, RendererMakesTheAudioHalfFromItsFactory) {
  auto builder = std::make_shared<BuilderScript>();
  builder->pattern.value = [](int64_t) { return 0.5F; };
  RendererOptions options;
  options.render_mode = RenderMode::AudioOnly;
  options.audio = audio_renderer_factory(scripted_builder(builder));
  auto renderer = Renderer::create(std::move(options));
  ASSERT_TRUE(renderer.has_value()) << renderer.error().chain();
  (*renderer)->set_timeline(std::make_shared<const RenderTimeline>(timeline_of({{SegmentPlan{.start = 0, .end = 1}}})));
  asio::io_context io;
  auto block = async::testing::run_to_end(io, (*renderer)->render_audio(0.5));
  ASSERT_TRUE(block.has_value()) << block.error().chain();
  ASSERT_TRUE(block->has_value());
  // The jump from 0 to the requested 0.5 s lands on frame 24000. That is past the rise of the
  // segment, so the first sample already has the full level.
  EXPECT_EQ((**block)->time(), (time::Time{24000, 48000}));
  EXPECT_FLOAT_EQ((**block)->data()[0], 0.5F);
  ASSERT_EQ(builder->requests.size(), 1u);
  EXPECT_EQ(builder->requests[0].sample_rate, 48000u);
}

}  // namespace
}  // namespace ostrel::render::audio
