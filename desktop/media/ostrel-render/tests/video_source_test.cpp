#include "ostrel/render/video_source.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "ostrel/log/log.hpp"
#include "scripted_decoder.hpp"

namespace ostrel::render {
namespace {

using testing::DecoderScript;
using testing::run_until_done;
using testing::scripted_opener;
using testing::seconds_of;

sample::VideoSamplePtr frame_at_ms(int64_t ms) {
  std::vector<sample::OwnedVideoSample::Plane> planes;
  planes.push_back({std::vector<uint8_t>(16, 0), 8});
  return std::make_shared<sample::OwnedVideoSample>(2, 2, time::Time{ms, 1000}, sample::VideoPixelFormat::RGBA,
                                                    std::move(planes));
}

std::deque<sample::VideoSamplePtr> buffer_of(std::initializer_list<int64_t> ms) {
  std::deque<sample::VideoSamplePtr> out;
  for (auto m : ms) out.push_back(frame_at_ms(m));
  return out;
}

TEST(SampleLookup, RulesOfTheBufferedSamples) {
  using K = SampleLookup::Kind;
  struct Row {
    const char* rule;
    std::initializer_list<int64_t> buffered;
    bool eof;
    double time;
    bool ok;
    K kind;
    double sample_time;  // of the answered sample
    double distance;
  };
  const Row rows[] = {
      {"a time equal to a later sample answers that sample", {0, 100, 200}, false, 0.1, true, K::Found, 0.1, 0},
      {"a time just before a later sample, within 0.0001, answers that sample", {0, 33, 67, 100}, false, 0.06695,
       true, K::Found, 0.067, 0},
      {"a time just after a later sample, within 0.0001, answers that sample", {0, 33, 67, 100}, false, 0.03305,
       true, K::Found, 0.033, 0},
      {"a time 0.0001 before a later sample answers the one before it", {0, 100, 200}, false, 0.1999, true, K::Found,
       0.1, 0},
      {"between two samples answers the earlier", {0, 100, 200}, false, 0.15, true, K::Found, 0.1, 0},
      {"within 0.0001 of the first sample finds it", {500, 600}, false, 0.49995, true, K::Found, 0.5, 0},
      {"before a first sample below 0.0001 finds it", {0, 100}, false, 0.0, true, K::Found, 0.0, 0},
      {"before a later first sample is ahead", {500, 600}, false, 0.25, true, K::Ahead, 0.5, 0.25},
      {"at the last sample before the end is lagging by 0", {0, 100}, false, 0.1, true, K::Lagging, 0.1, 0},
      {"after the last sample before the end is lagging", {0, 100}, false, 0.35, true, K::Lagging, 0.1, 0.25},
      {"after the last sample at the end finds it", {0, 100}, true, 7.0, true, K::Found, 0.1, 0},
      {"a time that matches no pair is refused", {0, 300, 100, 400}, false, std::nan(""), false, K::Found, 0, 0},
      {"nothing buffered is refused", {}, false, 0.0, false, K::Found, 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.rule);
    auto found = find_sample_at_or_before(buffer_of(row.buffered), row.eof, row.time);
    ASSERT_EQ(found.has_value(), row.ok);
    if (!row.ok) {
      EXPECT_EQ(found.error().message, "Unable to find sample at or before requested time");
      continue;
    }
    EXPECT_EQ(found->kind, row.kind);
    EXPECT_DOUBLE_EQ(seconds_of(found->sample), row.sample_time);
    EXPECT_DOUBLE_EQ(found->distance, row.distance);
  }
}

TEST(SecondsText, PlainAndDebugForms) {
  EXPECT_EQ(seconds_plain_text(1.0), "1");
  EXPECT_EQ(seconds_plain_text(0.05), "0.05");
  EXPECT_EQ(seconds_plain_text(-1.0), "-1");
  EXPECT_EQ(seconds_debug_text(1.0), "1.0");
  EXPECT_EQ(seconds_debug_text(0.0), "0.0");
  EXPECT_EQ(seconds_debug_text(0.5), "0.5");
  EXPECT_EQ(seconds_debug_text(1e-5), "1e-5");
  EXPECT_EQ(seconds_debug_text(1.5e16), "1.5e16");
  EXPECT_EQ(seconds_debug_text(0.0001), "0.0001");
}

TEST(DecodeWorkerThread, NamedAfterTheFile) {
  EXPECT_EQ(decode_worker_thread_name("/media/take 1/screen.mp4"), "decode-worker-screen.mp4");
  EXPECT_EQ(decode_worker_thread_name(std::string("/m/a\xff.mp4")), "decode-worker-a\xEF\xBF\xBD.mp4");
  EXPECT_EQ(decode_worker_thread_name("/"), "decode-worker-");
}

TEST(DecoderOptionsOfAVideoSource, FollowTheSettings) {
  DecoderSettings settings;
  settings.target_width = 1280;
  settings.target_height = 720;
  auto plain = video_decoder_options("/m/a.mp4", settings);
  EXPECT_EQ(plain.streams, decode::DecodeStreams::Video);
  EXPECT_EQ(plain.backend, decode::DecoderBackend::Auto);
  EXPECT_FALSE(plain.video.max_dimension);
  EXPECT_FALSE(plain.video.max_frame_rate);
  EXPECT_EQ(plain.audio_sample_rate, 44100u);
  settings.limit_decode_size = true;
  settings.decode_rate_limit = 30;
  settings.hardware_decoding = false;
  auto limited = video_decoder_options("/m/a.mp4", settings);
  EXPECT_EQ(limited.video.max_dimension, 1280u);
  EXPECT_EQ(limited.video.max_frame_rate, 30u);
  EXPECT_EQ(limited.backend, decode::DecoderBackend::Ffmpeg);
  EXPECT_FALSE(limited.video.threads);
  settings.forward_only = true;
  const auto forward = video_decoder_options("/m/a.mp4", settings);
  EXPECT_EQ(forward.video.threads, kForwardDecodeThreads);
  EXPECT_EQ(forward.video.pixels_per_thread, kForwardDecodePixelsPerThread);
  EXPECT_FALSE(limited.video.pixels_per_thread);
}

// A video source over a scripted medium, on a test-owned io_context.
class ScriptedSource : public ::testing::Test {
 protected:
  void make(std::vector<double> times, std::optional<std::size_t> fail_at = std::nullopt, bool forward_only = false) {
    script = std::make_shared<DecoderScript>();
    script->times = std::move(times);
    script->fail_at = fail_at;  // before the worker starts decoding
    DecoderSettings settings;
    settings.forward_only = forward_only;
    settings.open_decoder = scripted_opener(script);
    auto made = VideoSource::video("/m/scripted.mp4", std::nullopt, false, settings);
    ASSERT_TRUE(made.has_value()) << made.error().chain();
    source = *made;
  }
  RenderResult<sample::VideoSamplePtr> frame(double time, double speed = 1.0) {
    return run_until_done(io, source->frame_at(time, speed));
  }
  void TearDown() override {
    if (!script) return;
    source.reset();
    // The worker ends once the source's sending end is gone; its decoder closes then.
    script->wait([&] { return script->closes == script->opens; });
  }

  asio::io_context io;
  std::shared_ptr<DecoderScript> script;
  VideoSourcePtr source;
};

TEST_F(ScriptedSource, ForwardReadsCloseSmallLagsAndSeeksLargerOnes) {
  struct Row {
    const char* rule;
    double lag;  // after the last buffered sample, at 0.005 s
    double speed;
    std::size_t seeks;  // in total, the first request's included
  };
  const Row rows[] = {
      {"a lag of exactly 0.05 s at speed 1 reads forward", 0.05, 1.0, 1},
      {"a lag above 0.05 s at speed 1 seeks", 0.0501, 1.0, 2},
      {"a lag of 0.05 s at half speed reads forward", 0.05, 0.5, 1},
      {"a lag of 0.08 s at speed 2 reads forward", 0.08, 2.0, 1},
      {"a lag of 0.12 s at speed 2 seeks", 0.12, 2.0, 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.rule);
    make({0.0, 0.005, 1.0, 2.0});
    auto first = frame(0.001);
    ASSERT_TRUE(first.has_value()) << first.error().chain();
    EXPECT_DOUBLE_EQ(seconds_of(*first), 0.0);
    const double time = 0.005 + row.lag;
    ASSERT_EQ(time - 0.005, row.lag);  // the lag is exact in doubles
    auto next = frame(time, row.speed);
    ASSERT_TRUE(next.has_value()) << next.error().chain();
    EXPECT_DOUBLE_EQ(seconds_of(*next), 0.005);
    EXPECT_EQ(script->seeks_seen().size(), row.seeks);
    TearDown();
  }
}

TEST_F(ScriptedSource, PrefetchesSixSamplesAheadAndNoMore) {
  make({0.0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9});
  script->wait([&] { return script->next_calls >= 6; });
  // The dump is served after the worker stopped prefetching: it had decoded exactly six.
  source->file_source()->dump_debug_info("test", 0);
  script->wait([&] { return !script->calls_at_dump.empty(); });
  EXPECT_EQ(script->calls_at_dump.front(), 6u);
}

TEST_F(ScriptedSource, TakingFromAFullBufferSetsTheWorkerDecodingAheadAgain) {
  std::vector<double> times;
  for (int i = 0; i < 40; ++i) times.push_back(i / 30.0);
  make(times);
  ASSERT_TRUE(frame(0.0).has_value());  // reads 0.0 and the sample after it
  const std::size_t at_seek = [&] {
    std::lock_guard lock(script->mutex);
    return script->calls_at_seek.at(0);
  }();
  const auto hold_dumps = [&](bool on) {
    {
      std::lock_guard lock(script->mutex);
      script->hold_dump = on;
    }
    script->changed.notify_all();
  };
  // The worker has the two the source took and at least five ahead; a dump (a request) sets it
  // going should it have stopped, and it fills the buffer to six.
  script->wait([&] { return script->next_calls >= at_seek + 7; });
  source->file_source()->dump_debug_info("test", 0);
  script->wait([&] { return script->next_calls >= at_seek + 8; });
  // Held in a dump, the worker has six in the buffer and decodes nothing; the source takes one.
  hold_dumps(true);
  source->file_source()->dump_debug_info("test", 0);
  script->wait([&] { return script->in_dump; });
  auto next = frame(1 / 30.0);
  ASSERT_TRUE(next.has_value()) << next.error().chain();
  EXPECT_DOUBLE_EQ(seconds_of(*next), 0.033);
  source->file_source()->dump_debug_info("test", 0);
  hold_dumps(false);
  script->wait([&] { return script->calls_at_dump.size() == 3; });
  // The taken sample's place was filled before the last dump was served, without a read request.
  EXPECT_EQ(script->calls_at_dump[1], at_seek + 8);
  EXPECT_EQ(script->calls_at_dump[2], at_seek + 9);
}

TEST_F(ScriptedSource, AForwardOnlySourceKeepsNoFrameBeforeTheOneItShowedLast) {
  struct Row {
    bool forward_only;
    std::size_t most_buffered;  // after any of the forward requests
    std::size_t seeks;          // after the step back, the first request's included
  };
  const Row rows[] = {{false, 10, 1}, {true, 2, 2}};
  std::vector<double> times;
  for (int i = 0; i < 40; ++i) times.push_back(i / 30.0);
  std::vector<double> shown_by_mode[2];
  for (const auto& row : rows) {
    SCOPED_TRACE(row.forward_only ? "forward only" : "playback");
    make(times, std::nullopt, row.forward_only);
    auto& shown = shown_by_mode[row.forward_only];
    std::size_t most = 0;
    for (int k = 0; k < 15; ++k) {
      auto got = frame(k / 30.0);
      ASSERT_TRUE(got.has_value()) << got.error().chain();
      shown.push_back(seconds_of(*got));
      const auto& buffered = source->file_source()->buffered();
      most = std::max(most, buffered.size());
      if (row.forward_only) {
        EXPECT_EQ(buffered.front(), *got);
      }
    }
    EXPECT_EQ(most, row.most_buffered);
    // A step back is answered in either mode: from memory, or from a seek.
    auto back = frame(12 / 30.0);
    ASSERT_TRUE(back.has_value()) << back.error().chain();
    shown.push_back(seconds_of(*back));
    EXPECT_EQ(script->seeks_seen().size(), row.seeks);
    TearDown();
  }
  // The same frames either way.
  EXPECT_EQ(shown_by_mode[0], shown_by_mode[1]);
  ASSERT_EQ(shown_by_mode[1].size(), 16u);
  EXPECT_DOUBLE_EQ(shown_by_mode[1][14], 0.433);  // 0.467 is after 14 / 30
  EXPECT_DOUBLE_EQ(shown_by_mode[1][15], 0.4);
}

TEST_F(ScriptedSource, AForwardOnlySourcePrefetchesThreeAhead) {
  std::vector<double> times;
  for (int i = 0; i < 10; ++i) times.push_back(i / 10.0);
  make(times, std::nullopt, true);
  script->wait([&] { return script->next_calls >= 3; });
  // The dump is served after the worker stopped prefetching: it had decoded exactly three.
  source->file_source()->dump_debug_info("test", 0);
  script->wait([&] { return !script->calls_at_dump.empty(); });
  EXPECT_EQ(script->calls_at_dump.front(), 3u);
}

TEST_F(ScriptedSource, ItemsPrefetchedBeforeASeekAreNotTaken) {
  make({0.0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0, 1.1, 1.2, 1.3, 1.4, 1.5, 1.6});
  script->wait([&] { return script->next_calls >= 6; });  // generation 0 holds 0.0 .. 0.5
  auto frame_15 = frame(1.5);
  ASSERT_TRUE(frame_15.has_value()) << frame_15.error().chain();
  EXPECT_DOUBLE_EQ(seconds_of(*frame_15), 1.5);
  const auto& buffered = source->file_source()->buffered();
  ASSERT_FALSE(buffered.empty());
  EXPECT_DOUBLE_EQ(seconds_of(buffered.front()), 1.5);
  EXPECT_EQ(source->file_source()->generation(), 1u);
  // A step back within the buffer is answered from memory.
  auto again = frame(1.5);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(script->seeks_seen().size(), 1u);
}

TEST_F(ScriptedSource, TheEndOfTheMediumAnswersItsLastSampleWithoutDecoding) {
  make({0.0, 0.1, 0.2});
  log::Capture logs;
  auto late = frame(5.0);
  ASSERT_TRUE(late.has_value()) << late.error().chain();
  EXPECT_DOUBLE_EQ(seconds_of(*late), 0.2);
  EXPECT_TRUE(source->file_source()->eof());
  const auto seeks = script->seeks_seen().size();
  auto later = frame(6.0);
  ASSERT_TRUE(later.has_value());
  EXPECT_DOUBLE_EQ(seconds_of(*later), 0.2);
  EXPECT_EQ(script->seeks_seen().size(), seeks);
  EXPECT_FALSE(logs.contains(log::Level::Warn, "Unable to get frame"));
}

TEST_F(ScriptedSource, ATimeBeforeTheFirstSampleWarnsStillAhead) {
  make({1.0, 1.1, 1.2});
  log::Capture logs;
  auto early = frame(0.5);
  ASSERT_TRUE(early.has_value()) << early.error().chain();
  EXPECT_DOUBLE_EQ(seconds_of(*early), 1.0);
  EXPECT_TRUE(logs.contains(log::Level::Warn,
                            "Unable to get frame after ahead seek, still ahead: 1.0 (requested time: 0.5)"));
  EXPECT_TRUE(logs.contains(log::Level::Info, "Dumping information to debug failed `sample_at` request"));
}

// The file decoder drops the frames before a seek's time, so a time between two frames (a clip
// whose start offset puts its first render a little after the medium's first frame, or the
// first render after a cut) finds the later frame first: the source seeks a little earlier and
// shows the earlier frame, the one on screen at that time, not the next one.
TEST_F(ScriptedSource, ATimeBetweenTwoFramesShowsTheEarlierOneThoughTheSeekDropsIt) {
  struct Row {
    std::optional<double> before;  // a time shown first
    double time;
    double shown;
  };
  const Row rows[] = {{std::nullopt, 0.00002, 0.0}, {std::nullopt, 0.3, 0.25}, {std::nullopt, 0.008, 0.008},
                      {std::nullopt, 1.2, 0.95},    {0.008, 1.2, 0.95}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.time);
    SCOPED_TRACE(row.before ? "after " + std::to_string(*row.before) : "first");
    make({0.0, 0.008, 0.017, 0.25, 0.95, 1.5});
    {
      std::lock_guard lock(script->mutex);
      script->drops_before_target = true;
    }
    log::Capture logs;
    if (row.before) {
      ASSERT_TRUE(frame(*row.before).has_value());
    }
    auto shown = frame(row.time);
    ASSERT_TRUE(shown.has_value()) << shown.error().chain();
    EXPECT_DOUBLE_EQ(seconds_of(*shown), row.shown);
    EXPECT_FALSE(logs.contains(log::Level::Warn, "Unable to get frame"));
    TearDown();
  }
}

TEST_F(ScriptedSource, ANegativeTimeWarnsAndAnswersTimeZero) {
  make({0.0, 0.1});
  log::Capture logs;
  auto frame_0 = frame(-2.0);
  ASSERT_TRUE(frame_0.has_value());
  EXPECT_DOUBLE_EQ(seconds_of(*frame_0), 0.0);
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Time must be >= 0 for video source, but received -2"));
  EXPECT_EQ(script->seeks_seen(), std::vector<double>{0.0});
}

TEST_F(ScriptedSource, AReadAcrossMoreThanTenSamplesKeepsTheLastTen) {
  make({0.0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0, 1.1, 1.2, 1.3, 1.4, 1.5, 1.6, 1.7});
  ASSERT_TRUE(frame(0.05).has_value());
  log::Capture logs;
  // At speed 100 a lag of 1.45 s is read forward, sample after sample.
  auto far = frame(1.55, 100.0);
  ASSERT_TRUE(far.has_value());
  EXPECT_DOUBLE_EQ(seconds_of(*far), 1.5);
  const auto& buffered = source->file_source()->buffered();
  ASSERT_EQ(buffered.size(), 10u);
  EXPECT_DOUBLE_EQ(seconds_of(buffered.front()), 0.7);
  EXPECT_EQ(script->seeks_seen().size(), 1u);
  EXPECT_EQ(logs.count(log::Level::Trace, "Dropped video sample in renderer source due to buffer overflow"), 7u);
  EXPECT_TRUE(logs.contains(log::Level::Trace, "Frame time: Some(0.0)"));
}

TEST_F(ScriptedSource, AMediumWithoutVideoFailsTheRequest) {
  make({});
  auto none = frame(0.0);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "Unable to find sample at or before requested time for frame_at");
  ASSERT_EQ(none.error().causes.size(), 1u);
  EXPECT_EQ(none.error().causes[0], "Unable to find sample at or before requested time");
}

TEST_F(ScriptedSource, AWorkerWhoseDecoderFailedIsStartedAgain) {
  log::Capture logs;  // the worker may fail at once
  make({0.0, 0.1, 0.2, 0.3}, 0);  // the first decoder's first decode fails
  auto frame_0 = frame(0.0);
  ASSERT_TRUE(frame_0.has_value()) << frame_0.error().chain();
  EXPECT_DOUBLE_EQ(seconds_of(*frame_0), 0.0);
  EXPECT_EQ(source->file_source()->worker_restarts(), 1u);
  EXPECT_TRUE(logs.wait_for(log::Level::Error, "Decode worker error: scripted decoding failure"));
  EXPECT_TRUE(logs.contains(log::Level::Warn, "starting it again"));
}

TEST_F(ScriptedSource, AnAbandonedRequestEndsTheWorkerAndTheNextRequestStartsAnother) {
  make({0.0, 0.1, 0.2});
  script->set_hold(true);
  // A request whose reply cannot come while decoding is held, cancelled while it waits.
  asio::cancellation_signal cancel;
  bool abandoned = false;
  asio::co_spawn(io, source->frame_at(0.0, 1.0),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, RenderResult<sample::VideoSamplePtr>) {
                   abandoned = e != nullptr;
                 }));
  io.poll();
  cancel.emit(asio::cancellation_type::terminal);
  io.restart();
  while (!abandoned) io.run_one();
  script->set_hold(false);
  // The worker finds nobody waiting for its reply and ends.
  script->wait([&] { return script->closes == 1; });
  log::Capture logs;
  auto frame_0 = frame(0.0);
  ASSERT_TRUE(frame_0.has_value()) << frame_0.error().chain();
  EXPECT_DOUBLE_EQ(seconds_of(*frame_0), 0.0);
  EXPECT_EQ(source->file_source()->worker_restarts(), 1u);
  // Its seek found the worker gone.
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Failed to seek to time 0: Decode worker seek request error: channel closed"));
}

TEST(StillSources, SamePixelsAtAnyTime) {
  asio::io_context io;
  auto black = VideoSource::black(2, 1);
  ASSERT_TRUE(black.has_value());
  auto a = run_until_done(io, (*black)->frame_at(0.0, 1.0));
  auto b = run_until_done(io, (*black)->frame_at(42.0, 3.0));
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->get(), b->get());
  auto la = (*a)->lock();
  auto lb = (*b)->lock();
  EXPECT_EQ(la.planes[0].data.data(), lb.planes[0].data.data());  // one pixel buffer, shared
  EXPECT_EQ(la.format, sample::VideoPixelFormat::RGBA);
  EXPECT_EQ(la.planes[0].bytes_per_row, 8u);
  EXPECT_EQ(std::vector<uint8_t>(la.planes[0].data.begin(), la.planes[0].data.end()), std::vector<uint8_t>(8, 0));
  EXPECT_EQ((*b)->time(), (time::Time{0, 1000000000}));
  EXPECT_FALSE((*a)->shared_descriptor());
}

TEST(StillSources, OutsizedOrMalformedPicturesAreRefused) {
  struct Row {
    const char* rule;
    uint32_t width, height;
    std::size_t bytes;
    const char* error;  // empty: accepted
  };
  const Row rows[] = {
      {"a picture of 16384 a side within the pool's size is accepted", 16384, 1, 16384 * 4, ""},
      {"a side above 16384 is refused", 16385, 1, 16385 * 4, "Image dimensions 16385x1 exceed the limit of 16384"},
      {"an empty picture is refused", 0, 5, 0, "Image dimensions 0x5 exceed the limit of 16384"},
      {"more pixels than a frame buffer holds are refused", 16384, 8192, 0, "does not fit a frame buffer"},
      {"pixels that do not match the size are refused", 2, 2, 15, "Image pixels do not match its size 2x2"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.rule);
    StillPicture picture{std::make_shared<const std::vector<uint8_t>>(row.bytes, uint8_t(1)), row.width, row.height};
    auto made = VideoSource::still(VideoSource::Kind::Image, picture);
    if (std::string(row.error).empty()) {
      EXPECT_TRUE(made.has_value());
    } else {
      ASSERT_FALSE(made.has_value());
      EXPECT_NE(made.error().message.find(row.error), std::string::npos) << made.error().message;
    }
  }
  EXPECT_FALSE(VideoSource::black(65536, 16384).has_value());
}

TEST(VideoSourceCursorData, AnUnreadableCursorFileLeavesTheVideoWithoutCursor) {
  auto script = std::make_shared<DecoderScript>();
  script->times = {0.0, 0.1};
  DecoderSettings settings;
  settings.open_decoder = scripted_opener(script);
  log::Capture logs;
  auto made = VideoSource::video("/m/screen.mp4", std::filesystem::path("/nonexistent/screen.cursor"), true, settings);
  ASSERT_TRUE(made.has_value()) << made.error().chain();
  EXPECT_FALSE((*made)->cursor_analysis());
  EXPECT_TRUE((*made)->requires_synthetic_cursor());
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Unable to read cursor data /nonexistent/screen.cursor"));
  asio::io_context io;
  EXPECT_TRUE(run_until_done(io, (*made)->frame_at(0.0, 1.0)).has_value());
  made->reset();
  script->wait([&] { return script->closes == 1; });
}

// The real decoder, wrapped so the test sees when its worker has closed it.
class ClosingDecoder final : public decode::Decoder {
 public:
  ClosingDecoder(decode::DecoderPtr inner, std::shared_ptr<DecoderScript> script)
      : inner_(std::move(inner)), script_(std::move(script)) {}
  ~ClosingDecoder() override {
    inner_.reset();
    {
      std::lock_guard lock(script_->mutex);
      script_->closes += 1;
    }
    script_->changed.notify_all();
  }
  sample::MediaResult<void> seek(double seconds) override { return inner_->seek(seconds); }
  sample::MediaResult<std::optional<decode::DecodedSample>> next_sample() override { return inner_->next_sample(); }
  sample::MediaResult<double> duration() const override { return inner_->duration(); }
  void log_diagnostics() const override { inner_->log_diagnostics(); }

 private:
  decode::DecoderPtr inner_;
  std::shared_ptr<DecoderScript> script_;
};

// The real decoder on a medium made with the ffmpeg tool: 10 frames a second for one second.
TEST(VideoSourceOverFfmpeg, FramesOfARealMedium) {
  char pattern[] = "/tmp/ostrel-render-source-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path dir = pattern;
  const auto file = dir / "ten.mp4";
  const std::string command = "ffmpeg -v error -y -f lavfi -i testsrc=size=64x48:rate=10 -t 1 -c:v libx264 -g 5 "
                              "-pix_fmt yuv420p " + file.string();
  ASSERT_EQ(std::system(command.c_str()), 0);
  // The io_context outlives the worker: its last reply may still be waking the context.
  asio::io_context io;
  auto closed = std::make_shared<DecoderScript>();
  {
    DecoderSettings settings;
    settings.open_decoder = [closed](decode::DecoderOptions options) -> sample::MediaResult<decode::DecoderPtr> {
      auto inner = decode::open_decoder(std::move(options));
      if (!inner) return std::unexpected(inner.error());
      return decode::DecoderPtr(std::make_unique<ClosingDecoder>(std::move(*inner), closed));
    };
    auto made = VideoSource::video(file, std::nullopt, false, settings);
    ASSERT_TRUE(made.has_value()) << made.error().chain();
    struct Step {
      double time;
      double frame_time;
    };
    // The decoder's seek lands on the first frame at or after its time, so requests between two
    // frames are made after a request on a frame has buffered both.
    for (const Step step : {Step{0.0, 0.0}, Step{0.3, 0.3}, Step{0.35, 0.3}, Step{0.42, 0.4}, Step{0.9, 0.9},
                            Step{0.2, 0.2}}) {
      SCOPED_TRACE(step.time);
      auto frame = run_until_done(io, (*made)->frame_at(step.time, 1.0));
      ASSERT_TRUE(frame.has_value()) << frame.error().chain();
      EXPECT_NEAR(seconds_of(*frame), step.frame_time, 1e-6);
      EXPECT_EQ((*frame)->width(), 64u);
      EXPECT_EQ((*frame)->height(), 48u);
    }
  }
  closed->wait([&] { return closed->closes == 1; });
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ostrel::render
